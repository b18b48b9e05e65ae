// Reading attached files. Goals: a 50-page text PDF in at most 1 s (pages/s and MB/s reported);
// a 15,000-page PDF of 19 MB answered by `chat_read_file` in under 2 s of CPU (the app's and the
// helper's); a 190 MB attachment of a refused type or size refused in under 0.5 s; the
// extraction helper from start to exit in at most 20 ms (median of the runs); a 10 MB Word
// document part at 30 MB/s or more; a 1,000,000-cell spreadsheet in at most 2 s; the cleaning
// of text at 100 MB/s or more.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat/arquivos/office.hpp"
#include "chat/arquivos/pdf.hpp"
#include "chat/arquivos/protocol.hpp"
#include "chat/attachments.hpp"
#include "lib/base64.hpp"
#include "platform/subprocess.hpp"
#include "support/pdf_builder.hpp"
#include "support/test_app.hpp"
#include "support/zip_builder.hpp"

#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace zub::chat::arquivos;

void BM_pdf_50_pages(benchmark::State& state) {
    std::vector<std::string> pages;
    for (int i = 0; i < 50; ++i) {
        std::string line = "Pagina " + std::to_string(i);
        for (int w = 0; w < 60; ++w) line += " texto";
        pages.push_back(line);
    }
    auto pdf = zub::test::build_pdf(pages);
    for (auto _ : state) benchmark::DoNotOptimize(pdf_document_text(pdf).value());
    state.counters["pages/s"] = benchmark::Counter(50.0 * state.iterations(), benchmark::Counter::kIsRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(pdf.size()) * state.iterations());
}
BENCHMARK(BM_pdf_50_pages)->Unit(benchmark::kMillisecond);

std::string helper_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zub-extract";
}

// 15,000 pages of 15 lines of 60 characters: a 19 MB file, under the 20 MiB limit.
const std::string& pdf_15000_pages() {
    static const std::string pdf = [] {
        std::vector<std::string> pages;
        pages.reserve(15'000);
        for (int p = 1; p <= 15'000; ++p) {
            std::string page;
            for (int l = 1; l <= 15; ++l) {
                std::string line = "Pagina " + std::to_string(p) + " linha " + std::to_string(l);
                while (line.size() < 60) line += " relatorio";
                page += line.substr(0, 60) + (l < 15 ? "\n" : "");
            }
            pages.push_back(std::move(page));
        }
        return zub::test::build_pdf(pages);
    }();
    return pdf;
}

double children_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The first reader alone, in this process: it stops once the kept text is read.
void BM_pdf_15000_pages_reader(benchmark::State& state) {
    const auto& pdf = pdf_15000_pages();
    for (auto _ : state) benchmark::DoNotOptimize(pdf_document_text(pdf).value());
    state.counters["MB"] = static_cast<double>(pdf.size()) / 1e6;
}
BENCHMARK(BM_pdf_15000_pages_reader)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// The whole command: Base64 decoding, the helper (its CPU is the counter helper_cpu_ms), the
// cleaning. The figure to hold against 2 s is cpu + helper_cpu_ms.
void BM_pdf_15000_pages_read_file(benchmark::State& state) {
    const auto& pdf = pdf_15000_pages();
    const auto data = zub::base64::encode(pdf);
    zub::test::TestAppOptions options;
    options.settings.extract_helper = helper_path();
    zub::test::TestApp t(std::move(options));
    double helper_cpu = 0;
    for (auto _ : state) {
        state.PauseTiming();
        nlohmann::json args{{"name", "relatorio.pdf"}, {"data", data}};
        double before = children_cpu_seconds();
        state.ResumeTiming();
        auto r = t.invoke("chat_read_file", std::move(args));
        state.PauseTiming();
        helper_cpu += children_cpu_seconds() - before;
        if (!r || !(*r)["cut"].get<bool>()) state.SkipWithError(r ? "not cut" : r.error().code.c_str());
        state.ResumeTiming();
    }
    state.counters["helper_cpu_ms"] = 1000 * helper_cpu / static_cast<double>(state.iterations());
    state.counters["MB"] = static_cast<double>(pdf.size()) / 1e6;
}
BENCHMARK(BM_pdf_15000_pages_read_file)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

// A 190 MB attachment refused: by its type (a video) and by its size (a PDF). Only the command
// is timed, not the making of its 253 MB argument.
void BM_refuse_190mb_attachment(benchmark::State& state) {
    static const std::string data(253'333'336, 'A');  // 190,000,002 bytes once decoded
    const std::string name = state.range(0) == 0 ? "gravacao.mp4" : "manual.pdf";
    const std::string want = state.range(0) == 0 ? "arquivo_tipo" : "arquivo_grande";
    state.SetLabel(want);
    zub::test::TestApp t;
    for (auto _ : state) {
        state.PauseTiming();
        nlohmann::json args{{"name", name}, {"data", data}};
        state.ResumeTiming();
        auto r = t.invoke("chat_read_file", std::move(args));
        if (r || r.error().code != want) state.SkipWithError("not refused as expected");
    }
}
BENCHMARK(BM_refuse_190mb_attachment)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Start, hand over a small DOCX, read the reply, reap: the fixed cost of every Office or PDF file.
void BM_helper_start_to_exit(benchmark::State& state) {
    auto docx = zub::test::build_zip({{"word/document.xml",
                                       "<w:document xmlns:w=\"w\"><w:body><w:p><w:r><w:t>ola"
                                       "</w:t></w:r></w:p></w:body></w:document>"}});
    const std::vector<std::string> args{"word", std::to_string(1ull << 30), "20", std::to_string(::getpid())};
    for (auto _ : state) {
        auto child = zub::platform::Subprocess::spawn(helper_path(), args).value();
        if (::write(child.input(), docx.data(), docx.size()) != static_cast<ssize_t>(docx.size()))
            state.SkipWithError("write");
        ::close(child.release_input());
        char buffer[4096];
        while (::read(child.output(), buffer, sizeof buffer) > 0) {
        }
        benchmark::DoNotOptimize(child.wait());
    }
}
BENCHMARK(BM_helper_start_to_exit)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_word_10mb_part(benchmark::State& state) {
    std::string body;
    while (body.size() < 10'000'000)
        body += "<w:p><w:r><w:t>Uma frase comum de um relatorio de vendas trimestral.</w:t></w:r></w:p>";
    auto part = "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>";
    auto docx = zub::test::build_zip({{"word/document.xml", part}});
    for (auto _ : state) benchmark::DoNotOptimize(texto_do_word(docx).value());
    state.SetBytesProcessed(static_cast<std::int64_t>(part.size()) * state.iterations());
}
BENCHMARK(BM_word_10mb_part)->Unit(benchmark::kMillisecond);

void BM_sheet_1m_cells(benchmark::State& state) {
    std::string rows;
    for (int r = 1; r <= 100'000; ++r) {
        rows += "<row r=\"" + std::to_string(r) + "\">";
        for (int c = 0; c < 10; ++c)
            rows += "<c r=\"" + std::string(1, static_cast<char>('A' + c)) + std::to_string(r) + "\"><v>" +
                    std::to_string(r * 10 + c) + "</v></c>";
        rows += "</row>";
    }
    auto xlsx = zub::test::build_zip(
        {{"xl/workbook.xml", "<workbook xmlns:r=\"r\"><sheet name=\"A\" r:id=\"rId1\"/></workbook>"},
         {"xl/_rels/workbook.xml.rels",
          "<Relationships><Relationship Id=\"rId1\" Target=\"worksheets/a.xml\"/></Relationships>"},
         {"xl/worksheets/a.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}});
    for (auto _ : state) benchmark::DoNotOptimize(texto_da_planilha(xlsx).value());
}
BENCHMARK(BM_sheet_1m_cells)->Unit(benchmark::kMillisecond);

void BM_normalizar_texto(benchmark::State& state) {
    std::string text;
    while (text.size() < 8'000'000) text += "  Uma linha de texto com acentuação, números 123 e espaços.   \r\n\n\n";
    for (auto _ : state) benchmark::DoNotOptimize(zub::chat::normalizar_texto(text).value());
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_normalizar_texto)->Unit(benchmark::kMillisecond);

}  // namespace

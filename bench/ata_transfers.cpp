// Minutes transfers: the generation stream's splitter over 10 MB in 100,000 pieces (goal: under
// 20 ms, linear; with the bare cost of the values it hands on), SHA-256 and the multipart body of a 20 MiB document
// (goal: under 60 ms), and strict base64 decoding of a 20 MiB document (goal: under 40 ms).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ata/geracao.hpp"
#include "lib/base64.hpp"
#include "lib/http/multipart.hpp"
#include "lib/sha256.hpp"

namespace {

std::string generation_stream(std::size_t bytes) {
    std::string out;
    const std::string block =
        "event: progresso\ndata: {\"fase\":\"escrevendo\",\"texto\":\"A reunião decidiu que a "
        "próxima etapa começa na segunda-feira\",\"pct\":42}\n\n";
    while (out.size() < bytes) out += block;
    return out;
}

void BM_GenerationSplitter(benchmark::State& state) {
    const auto stream = generation_stream(static_cast<std::size_t>(state.range(0)));
    const std::size_t piece = stream.size() / 100'000 + 1;
    std::vector<nlohmann::json> values;
    for (auto _ : state) {
        zub::ata::GenerationSplitter splitter;
        std::size_t count = 0;
        for (std::size_t at = 0; at < stream.size(); at += piece) {
            values.clear();
            splitter.feed(std::string_view(stream).substr(at, piece), values);
            count += values.size();
        }
        benchmark::DoNotOptimize(count);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_GenerationSplitter)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// Bare baselines for the splitter's figure, over the same number of values as its stream holds:
// the values built by hand (no reading at all: the least any splitter that hands the event sink
// JSON values can cost), and each value's text read by the JSON library's own (lenient) reader.
std::size_t blocks_in(std::size_t bytes) {
    const auto stream = generation_stream(bytes);
    std::size_t count = 0;
    for (auto at = stream.find("\n\n"); at != std::string::npos; at = stream.find("\n\n", at + 2)) ++count;
    return count;
}

void BM_GenerationValues_bare_built(benchmark::State& state) {
    const auto count = blocks_in(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            nlohmann::json value = nlohmann::json::object();
            value["fase"] = "escrevendo";
            value["texto"] = "A reunião decidiu que a próxima etapa começa na segunda-feira";
            value["pct"] = 42;
            benchmark::DoNotOptimize(value);
        }
    }
}
BENCHMARK(BM_GenerationValues_bare_built)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_GenerationValues_bare_library_reader(benchmark::State& state) {
    const auto count = blocks_in(static_cast<std::size_t>(state.range(0)));
    const std::string text =
        "{\"fase\":\"escrevendo\",\"texto\":\"A reunião decidiu que a próxima etapa começa na "
        "segunda-feira\",\"pct\":42}";
    for (auto _ : state) {
        for (std::size_t i = 0; i < count; ++i) {
            auto value = nlohmann::json::parse(text);
            benchmark::DoNotOptimize(value);
        }
    }
}
BENCHMARK(BM_GenerationValues_bare_library_reader)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

std::string document(std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<char>((i * 2654435761u) >> 13);
    return out;
}

// As the re-upload does it: the document read from disk (a fresh copy here, outside the timing)
// is hashed and handed over to the form, which copies it once into the body.
void BM_HashAndMultipart20MiB(benchmark::State& state) {
    const auto doc = document(20u << 20);
    for (auto _ : state) {
        state.PauseTiming();
        std::string read = doc;
        state.ResumeTiming();
        auto hash = zub::sha256_hex(read);
        auto form = zub::http::multipart(
            {zub::http::FormPart::text("baseHash", hash),
             zub::http::FormPart::file("file", std::move(read), "modelo.docx",
                                       "application/vnd.openxmlformats-officedocument.wordprocessingml.document")});
        benchmark::DoNotOptimize(form.body.data());
    }
}
BENCHMARK(BM_HashAndMultipart20MiB)->Unit(benchmark::kMillisecond);

// The bare work under the figure above: OpenSSL's SHA-256 of the document and one copy of it
// into a fresh buffer of its size (the body must hold the document once).
void BM_HashAndOneCopy20MiB_bare(benchmark::State& state) {
    const auto doc = document(20u << 20);
    for (auto _ : state) {
        auto hash = zub::sha256_hex(doc);
        std::string body;
        body.reserve(doc.size() + 512);
        body.append(doc);
        benchmark::DoNotOptimize(hash.data());
        benchmark::DoNotOptimize(body.data());
    }
}
BENCHMARK(BM_HashAndOneCopy20MiB_bare)->Unit(benchmark::kMillisecond);

void BM_StrictBase64Decode20MiB(benchmark::State& state) {
    const auto text = zub::base64::encode(document(20u << 20));
    for (auto _ : state) {
        auto bytes = zub::base64::decode(text);
        if (!bytes) state.SkipWithError("not decoded");
        benchmark::DoNotOptimize(bytes->data());
    }
}
BENCHMARK(BM_StrictBase64Decode20MiB)->Unit(benchmark::kMillisecond);

}  // namespace

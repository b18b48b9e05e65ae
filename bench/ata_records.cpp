// Minutes records: a template list of 1,000 templates (about 400 KB) read strictly and written
// back as the interface's array (goal: under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "ata/records.hpp"
#include "lib/json/strict.hpp"

namespace {

using namespace zub::ata;

// The shape of one template: as the backend sends a template library (one in ten being edited,
// about 400 bytes each), or every template with a lease holder and an extra key the reader skips.
enum class Shape { typical, rich };

std::string template_list(int count, Shape shape) {
    std::string body = R"({"templates":[)";
    for (int i = 0; i < count; ++i) {
        if (i) body += ",";
        const bool rich = shape == Shape::rich;
        const bool edited = rich || i % 10 == 0;
        body +=
            R"({"id":"7d1c2e4a-9b1f-4c55-8a0e-)" + std::to_string(100000000000 + i) +
            R"(","meetingTypeId":"0b3a9c1e-55d2-4f8e-9a1b-2c3d4e5f6a7b",)"
            R"("name":"Ata da diretoria )" +
            std::to_string(i) + R"(",)" +
            (rich ? R"("description":"Modelo padrão de ata usado pelas reuniões mensais da diretoria executiva",)"
                  : R"("description":"Modelo padrão",)") +
            R"("contentHash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
            R"("sizeBytes":184320,"version":17,"pronto":true,)" +
            (edited ? R"("editando":{"email":"ana.souza@orvane.com.br","name":"Ana Souza"},)" : R"("editando":null,)") +
            R"("createdBy":"ana.souza@orvane.com.br","createdAt":"2026-03-14T12:30:45Z",)"
            R"("updatedAt":"2026-11-02T09:15:00Z")" +
            (rich ? R"(,"tags":["extra","chave"]})" : "}");
    }
    body += "]}";
    return body;
}

// As the command and the bridge do it: the answer read (straight from the text), the interface's
// array built from the records, and its text written.
void read_and_write(benchmark::State& state, Shape shape) {
    const auto body = template_list(1000, shape);
    state.counters["bytes"] = static_cast<double>(body.size());
    for (auto _ : state) {
        auto list = read_answer<Lista<Modelo>>(body);
        if (!list) state.SkipWithError("unreadable");
        auto text = zub::json::compact(serialize_modelos(list->items));
        benchmark::DoNotOptimize(text);
    }
}

// The general way, for comparison in the same run: the strict reader's tree, the records read
// from it by RecordReader, each template's answer copied from its record.
void read_and_write_through_trees(benchmark::State& state, Shape shape) {
    const auto body = template_list(1000, shape);
    state.counters["bytes"] = static_cast<double>(body.size());
    for (auto _ : state) {
        auto value = zub::json::parse_strict(body);
        auto list = Lista<Modelo>::from_json(*value);
        if (!list) state.SkipWithError("unreadable");
        auto out = nlohmann::ordered_json::array();
        for (const auto& m : list->items) out.push_back(serialize_modelo(m));
        auto text = zub::json::compact(out);
        benchmark::DoNotOptimize(text);
    }
}

// The issue's list: 1,000 templates, about 400 KB.
void BM_TemplateListReadAndWrite(benchmark::State& state) {
    read_and_write(state, Shape::typical);
}
BENCHMARK(BM_TemplateListReadAndWrite)->Unit(benchmark::kMillisecond);

// 1,000 templates every one of which carries a lease holder, a long description and an extra key
// (about 550 KB).
void BM_TemplateListReadAndWrite_rich(benchmark::State& state) {
    read_and_write(state, Shape::rich);
}
BENCHMARK(BM_TemplateListReadAndWrite_rich)->Unit(benchmark::kMillisecond);

void BM_TemplateListReadAndWrite_through_trees(benchmark::State& state) {
    read_and_write_through_trees(state, Shape::typical);
}
BENCHMARK(BM_TemplateListReadAndWrite_through_trees)->Unit(benchmark::kMillisecond);

// The parts of the direct path alone, and the floor: copying the answer's text once.
void BM_TemplateList_read_directly(benchmark::State& state) {
    const auto body = template_list(1000, Shape::typical);
    for (auto _ : state) {
        auto list = read_template_list_directly(body);
        if (!list) state.SkipWithError("unreadable");
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_TemplateList_read_directly)->Unit(benchmark::kMillisecond);

void BM_TemplateList_bare_copy(benchmark::State& state) {
    const auto body = template_list(1000, Shape::typical);
    for (auto _ : state) {
        std::string copy = body;
        benchmark::DoNotOptimize(copy);
    }
}
BENCHMARK(BM_TemplateList_bare_copy)->Unit(benchmark::kMillisecond);

}  // namespace

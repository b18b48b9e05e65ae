// Minutes records: a template list of 1,000 templates (about 400 KB) read strictly and written
// back as the interface's array (goal: under 5 ms).
#include <benchmark/benchmark.h>

#include <string>

#include "ata/records.hpp"

namespace {

using namespace zub::ata;

std::string template_list(int count) {
    std::string body = R"({"templates":[)";
    for (int i = 0; i < count; ++i) {
        if (i) body += ",";
        body += R"({"id":"tmpl-)" + std::to_string(i) +
                R"(-7d1c2e4a-9b1f-4c55-8a0e-3f6d2b9c1e77","meetingTypeId":"mt-0b3a9c1e-55d2-4f8e-9a1b-2c3d4e5f6a7b",)"
                R"("name":"Ata de reunião de diretoria número )" +
                std::to_string(i) +
                R"(","description":"Modelo padrão de ata usado pelas reuniões mensais da diretoria executiva",)"
                R"("contentHash":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",)"
                R"("sizeBytes":184320,"version":17,"pronto":true,)"
                R"("editando":{"email":"ana.souza@orvane.com.br","name":"Ana Souza"},)"
                R"("createdBy":"ana.souza@orvane.com.br","createdAt":"2026-03-14T12:30:45.123Z",)"
                R"("updatedAt":"2026-11-02T09:15:00.000Z","tags":["extra","chave"]})";
    }
    body += "]}";
    return body;
}

void BM_TemplateListReadAndWrite(benchmark::State& state) {
    const auto body = template_list(1000);
    state.counters["bytes"] = static_cast<double>(body.size());
    for (auto _ : state) {
        auto list = read_answer<Lista<Modelo>>(body);
        if (!list) state.SkipWithError("unreadable");
        auto out = nlohmann::ordered_json::array();
        for (const auto& m : list->items) out.push_back(serialize_modelo(m));
        auto text = out.dump();
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_TemplateListReadAndWrite)->Unit(benchmark::kMillisecond);

}  // namespace

// The enhanced-notes relay: 10,000 deltas of 100 bytes cut from the stream's bytes, each relayed
// to the interface as "enhance:delta" (goal: under 50 ms of processor time for the whole answer,
// growing linearly, and each delta emitted within 1 ms of its block's arrival at the 99th
// percentile, reported as the counter p99_us); and the reading of a recap answer of 1 MiB (goal:
// under 5 ms).
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/ai_client.hpp"
#include "enhance/melhoria.hpp"
#include "recap/recap.hpp"
#include "support/test_app.hpp"

namespace {

using namespace zub;

// One "data:" block per delta, each delta text 100 bytes.
std::vector<std::string> delta_blocks(std::size_t count) {
    std::vector<std::string> blocks;
    blocks.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string text = "Na reunião decidimos revisar o cronograma; ação " + std::to_string(i) + " ";
        text.resize(100, 'x');
        blocks.push_back("data: " + nlohmann::json{{"type", "delta"}, {"text", text}}.dump() + "\n\n");
    }
    return blocks;
}

void BM_enhance_relay(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const auto blocks = delta_blocks(count);
    test::TestApp t;
    std::vector<double> latencies_us;
    latencies_us.reserve(count);
    for (auto _ : state) {
        state.PauseTiming();
        t.events().clear();
        latencies_us.clear();
        state.ResumeTiming();
        agents::AiStream stream;
        enhance::Melhoria melhoria(t.app(), "m");
        for (const auto& block : blocks) {
            const auto arrived = std::chrono::steady_clock::now();
            agents::take_chunk(stream, block);
            auto& pending = stream.decoder.pending();
            while (!pending.empty()) {
                if (!melhoria.take(pending.front())) state.SkipWithError("answer past the cap");
                pending.pop_front();
            }
            latencies_us.push_back(
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - arrived).count());
        }
        benchmark::DoNotOptimize(melhoria.finish(stream));
    }
    std::sort(latencies_us.begin(), latencies_us.end());
    state.counters["p99_us"] = latencies_us[latencies_us.size() * 99 / 100];
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_enhance_relay)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void BM_json_do_recap_1mib(benchmark::State& state) {
    nlohmann::json pending = nlohmann::json::array();
    std::string summary(1u << 19, 'r');
    // About 48 bytes an entry: half of the answer.
    for (std::size_t i = 0; i < (1u << 19) / 48; ++i)
        pending.push_back({{"text", "Enviar a proposta revisada"}, {"owner", "Ana"}});
    const std::string answer =
        "Segue o resumo:\n" + nlohmann::json{{"summary", summary}, {"pending", pending}}.dump() + "\nAbraço.";
    for (auto _ : state) benchmark::DoNotOptimize(recap::json_do_recap(answer));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_json_do_recap_1mib)->Unit(benchmark::kMillisecond);

}  // namespace

// Decoding of an AI route's event stream: bytes cut into blocks at blank lines, each block
// decoded as UTF-8 and then as one event (goal: over 100 MB/s).
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/ai_client.hpp"

namespace {

// Builds one in-memory stream of 20,003 blocks, a status, 20,000 deltas, then usage and done, and
// replays it in pieces of a fixed size. The body is made before the timed loop, so only decoding
// is measured. Each pass feeds a new stream object and drains its pending events after every
// piece.
std::string sample_stream(std::size_t events) {
    std::string body = "data: {\"type\":\"status\",\"phase\":\"pensando\"}\n\n";
    for (std::size_t i = 0; i < events; ++i) {
        nlohmann::json delta = {{"type", "delta"},
                                {"text", "Na reunião de ontem decidimos revisar o cronograma e a ação " +
                                             std::to_string(i) + " — prazo até sexta-feira."}};
        body += "data: " + delta.dump() + "\n\n";
    }
    body += "data: {\"type\":\"usage\",\"costUsd\":0.0123}\n\ndata: {\"type\":\"done\",\"text\":\"\"}\n\n";
    return body;
}

void BM_sse_decoding(benchmark::State& state) {
    const std::string body = sample_stream(20'000);
    const std::size_t chunk = static_cast<std::size_t>(state.range(0));
    std::size_t events = 0;
    for (auto _ : state) {
        zub::agents::AiStream stream;
        for (std::size_t i = 0; i < body.size(); i += chunk) {
            // The stream must carry partial input between calls: with a chunk of 1, the two bytes
            // of "ã" and the two newlines ending a block arrive separately. The last piece may be
            // shorter, as substr clamps the count.
            zub::agents::take_chunk(stream, std::string_view(body).substr(i, chunk));
            events += stream.decoder.pending().size();
            // Without this, events already counted would be added again after the next piece.
            stream.decoder.pending().clear();
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    // The total spans all passes; kIsRate divides it by the elapsed time.
    state.counters["events"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_sse_decoding)->Arg(1)->Arg(64)->Arg(16 * 1024)->Unit(benchmark::kMillisecond);

}  // namespace

// A plugin AI answer relayed to the page: the route's server-sent events read from a loopback
// connection, decoded, and each delta emitted as an "ia.texto" event (goal: at least 20 MB/s of
// stream on one core). Beside it, the bare work on the same bytes: the event decoder alone, and
// the decoder plus one event per delta written straight to the sink.
#include <chrono>
#include <string>
#include <thread>
#include <variant>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "agents/ai_client.hpp"
#include "agents/answer_text.hpp"
#include "plugins/ia/ia.hpp"
#include "plugins/ia/pedido.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace {

using namespace zub;
using namespace std::chrono_literals;
using nlohmann::json;

// The whole answer stays under the answer's cap (a longer one is refused as a bad stream before
// its last deltas are relayed): ~3.8 MB of text, ~5 MB of stream.
constexpr std::size_t kDeltaBytes = 100;
constexpr std::size_t kDeltas = agents::kAnswerTextCap * 9 / 10 / kDeltaBytes;
static_assert(kDeltas * kDeltaBytes < agents::kAnswerTextCap);

// One delta of ~100 bytes of text per event, then the usage and the end.
std::string answer_stream() {
    std::string body;
    for (std::size_t i = 0; i < kDeltas; ++i) {
        std::string text = "Na reunião decidimos revisar o cronograma; ação " + std::to_string(i) + " ";
        text.resize(kDeltaBytes, 'x');
        body += "data: " + json{{"type", "delta"}, {"text", text}}.dump() + "\n\n";
    }
    body += "data: {\"type\":\"usage\",\"costUsd\":0.01}\n\ndata: {\"type\":\"done\",\"text\":\"\"}\n\n";
    return body;
}

const std::string& stream_bytes() {
    static const std::string body = answer_stream();
    return body;
}

void BM_plugin_ia_relay(benchmark::State& state) {
    test::FakeBackend server;
    auto reply = test::Reply::sse({});
    reply.body = stream_bytes();
    server.reply("POST", "/api/v1/plugins/crm/ia", reply);
    test::TestApp t(test::backend_options(server));
    test::sign_in_directly(t, server.identity(), 3600s);
    const auto pedido = plugins::ia::ler_pedido(json{{"agente", "vendas"}, {"mensagem", "oi"}}).value();
    for (auto _ : state) {
        state.PauseTiming();
        t.events().clear();
        state.ResumeTiming();
        const auto before = t.events().emitted();
        auto canal = plugins::ia::abrir_ia_do_plugin(t.app(), "crm", "p1", pedido);
        if (!canal) {
            state.SkipWithError("refused");
            break;
        }
        // The request leaves the table before its last event ("ia.fim", the whole answer) is
        // built and emitted: the answer is in when that event is.
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        auto relayed = [&] {
            return t.events().emitted() - before >= kDeltas + 1 &&
                   t.events().named(plugins::ia::kPluginIaEvent).size() >= kDeltas + 1;
        };
        while (!relayed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200us);
    }
    auto texts = t.events().named(plugins::ia::kPluginIaEvent).size();
    if (texts != kDeltas + 1) state.SkipWithError("not every delta became an event");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_bytes().size()));
}
BENCHMARK(BM_plugin_ia_relay)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// Bare: the decoder alone over the same bytes, in the pieces a loopback read gives (16 KiB).
void BM_bare_sse_decoding(benchmark::State& state) {
    const auto& body = stream_bytes();
    std::size_t events = 0;
    for (auto _ : state) {
        agents::AiStream stream;
        for (std::size_t i = 0; i < body.size(); i += 16 * 1024) {
            agents::take_chunk(stream, std::string_view(body).substr(i, 16 * 1024));
            events += stream.decoder.pending().size();
            stream.decoder.pending().clear();
        }
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_bare_sse_decoding)->Unit(benchmark::kMillisecond);

// Bare: the decoder plus one event per delta emitted on the same recording sink, no connection,
// no task, no table.
void BM_bare_decode_and_emit(benchmark::State& state) {
    const auto& body = stream_bytes();
    test::TestApp t;
    for (auto _ : state) {
        state.PauseTiming();
        t.events().clear();
        state.ResumeTiming();
        agents::AiStream stream;
        for (std::size_t i = 0; i < body.size(); i += 16 * 1024) {
            agents::take_chunk(stream, std::string_view(body).substr(i, 16 * 1024));
            for (const auto& event : stream.decoder.pending())
                if (const auto* delta = std::get_if<agents::AiDelta>(&event))
                    t.app().events().emit(plugins::ia::kPluginIaEvent,
                                          json{{"dono", "p1"},
                                               {"evento", "ia.texto"},
                                               {"dados", {{"canal", "c"}, {"texto", delta->text}}}});
            stream.decoder.pending().clear();
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_bare_decode_and_emit)->Unit(benchmark::kMillisecond);

}  // namespace

// How long a room segment takes from the room to the interface: a fake room on 127.0.0.1 sends
// segments in bursts of 200 over the real room socket; the recording's run loop decodes, stores
// (one SQLite transaction per segment) and emits "transcription:segment", which an event sink
// timestamps. Goal: p99 under 5 ms. Counters (milliseconds): median and p99 of send → emitted,
// and, for the split, median and p99 of the storing call alone (gravar_trecho_da_sala: the
// transaction, its commit and the emit) on the same database. The send time is taken before the
// fake room queues the frame, so its own writing is part of the figure.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/startup.hpp"
#include "context/app.hpp"
#include "lib/event_sink.hpp"
#include "live/room_socket.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "transcription/run_loop.hpp"
#include "transcription/trecho.hpp"

namespace {

using namespace zub;
using Clock = std::chrono::steady_clock;

constexpr int kBurst = 200;

// Timestamps every "transcription:segment" by its text.
class StampingSink final : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override {
        if (event != transcription::kTranscriptionSegment) return;
        auto now = Clock::now();
        std::lock_guard lock(mutex_);
        stamps_[payload.value("text", std::string())] = now;
        changed_.notify_all();
    }
    void emit_to(std::string_view, std::string_view event, const nlohmann::json& payload) override {
        emit(event, payload);
    }
    /// Waits until `count` segments were stamped (at most 30 s); false on the limit.
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return stamps_.size() >= count; });
    }
    std::map<std::string, Clock::time_point> stamps() {
        std::lock_guard lock(mutex_);
        return stamps_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, Clock::time_point> stamps_;
};

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

struct Rig {
    test::TempDir dir;
    std::shared_ptr<StampingSink> sink = std::make_shared<StampingSink>();
    std::unique_ptr<App> app;

    Rig() {
        App::Parts parts;
        parts.settings.data_dir = dir.path();
        parts.settings.allow_loopback_http = true;
        parts.events = sink;
        app = std::make_unique<App>(std::move(parts));
        app->manage(open_store(dir.path()).value());
        register_states_after_store(*app);
        Meeting m;
        m.id = "m";
        m.startedAtMs = 1;
        insert_meeting(*app->state<Store>(), m).value();
    }
    ~Rig() { app->shutdown(); }
};

void BM_room_segment_to_event(benchmark::State& state) {
    Rig rig;
    test::FakeBackend room;
    room.route_room("/sala", "t", test::WsReply::room(16000));
    auto address = "ws://127.0.0.1:" + std::to_string(room.port()) + "/sala";
    auto conn = test::co_run(rig.app->runtime().get_executor(),
                             live::connect_room_socket(*rig.app, address, "t", /*rate_required=*/true));
    if (!conn) {
        state.SkipWithError("the room did not open");
        return;
    }
    auto session = room.next_ws_session();
    // The audio sender stays here: dropping it would end the connection.
    auto audio = conn->audio;
    transcription::LoopContext context;
    context.app = rig.app.get();
    context.events = std::move(conn->events);
    context.meeting_id = "m";
    context.clock_origin_ms = rig.app->clock().system_now_ms();
    context.hints_text = R"({"type":"hints"})";
    context.route = std::make_shared<transcription::RotaDaSala>();
    context.number = 1;
    context.rate = conn->sampleRate;
    boost::asio::co_spawn(rig.app->runtime(), transcription::run_live_transcription(std::move(context)),
                          boost::asio::detached);

    std::map<std::string, Clock::time_point> sent;
    std::int64_t seq = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            ++seq;
            std::string text = "trecho " + std::to_string(seq) + " da conversa na sala";
            sent[text] = Clock::now();
            session->send_json({{"type", "segment"}, {"text", text}, {"seq", seq}, {"speaker", "A"}});
        }
        if (!rig.sink->wait_for(sent.size())) {
            state.SkipWithError("segments missing after 30 s");
            return;
        }
    }
    auto stamps = rig.sink->stamps();
    std::vector<double> latencies;
    latencies.reserve(sent.size());
    for (const auto& [text, at] : sent) latencies.push_back(ms_between(at, stamps.at(text)));
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    state.SetItemsProcessed(seq);
}
BENCHMARK(BM_room_segment_to_event)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The split: the storing call alone, on a database of the same shape.
void BM_store_and_emit_segment(benchmark::State& state) {
    Rig rig;
    std::vector<double> calls;
    std::int64_t seq = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            ++seq;
            std::string text = "trecho " + std::to_string(seq) + " da conversa na sala";
            auto started = Clock::now();
            bool stored = transcription::gravar_trecho_da_sala(*rig.app, "m", seq, text, std::string("A"), std::nullopt,
                                                               false, seq * 1000);
            calls.push_back(ms_between(started, Clock::now()));
            if (!stored) {
                state.SkipWithError("not stored");
                return;
            }
        }
    }
    state.counters["median_ms"] = percentile(calls, 0.5);
    state.counters["p99_ms"] = percentile(calls, 0.99);
    state.SetItemsProcessed(seq);
}
BENCHMARK(BM_store_and_emit_segment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

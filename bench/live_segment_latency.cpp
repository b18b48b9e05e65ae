// How long a room segment takes from the room to the interface: a fake room on 127.0.0.1 sends
// segments in bursts of 200 over the real room socket; the recording's run loop decodes, stores
// (one SQLite transaction per segment) and emits "transcription:segment", which an event sink
// timestamps. Goal: p99 under 5 ms. Counters (milliseconds): median, p99 and max of send →
// emitted, for bursts of 200 and for one segment at a time (the road without queueing), and, for
// the split, median and p99 of the storing call alone (gravar_trecho_da_sala: the transaction,
// its commit and the emit, one segment) on the same database. The loop stores the segments that
// are queued together in one transaction, so within a burst a segment waits for the batch it
// joins and for the batches before it. The send time is taken before the fake room queues the frame, so the fake's own
// writing is part of the figure.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>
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
#include "transcription/gravar_trecho_da_sala.hpp"
#include "transcription/run_loop.hpp"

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

// A recording's run loop on a room connection to a fake room, as the start of a recording
// leaves it (the route without audio: only the events matter here).
struct LiveRoom {
    Rig rig;
    test::FakeBackend room;
    std::shared_ptr<test::FakeWsSession> session;
    std::optional<async::Sender<live::AudioBlock>> audio;  // dropping it would end the connection

    // An orderly end, as a stop does: the writer closes the socket, the reader and the loop end,
    // and only then is the runtime taken down.
    ~LiveRoom() {
        audio.reset();
        if (session) session->wait_ended(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    bool open() {
        room.route_room("/sala", "t", test::WsReply::room(16000));
        auto address = "ws://127.0.0.1:" + std::to_string(room.port()) + "/sala";
        auto conn = test::co_run(rig.app->runtime().get_executor(),
                                 live::connect_room_socket(*rig.app, address, "t", /*rate_required=*/true));
        if (!conn) return false;
        session = room.next_ws_session();
        audio = conn->audio;
        transcription::LoopContext context;
        context.app = rig.app.get();
        context.events = std::move(conn->events);
        context.meeting_id = "m";
        context.live_meeting_id = "sala-1";
        context.clock_origin_ms = rig.app->clock().system_now_ms();
        context.hints_text = R"({"type":"hints"})";
        context.route = std::make_shared<transcription::RotaDaSala>();
        context.number = 1;
        context.rate = conn->sampleRate;
        boost::asio::co_spawn(rig.app->runtime(), transcription::run_live_transcription(std::move(context)),
                              boost::asio::detached);
        return session != nullptr;
    }
};

// Sends `count` segments from `seq` + 1 on, at once, and waits until all were emitted.
bool send_segments(LiveRoom& live, std::map<std::string, Clock::time_point>& sent, std::int64_t& seq, int count) {
    for (int i = 0; i < count; ++i) {
        ++seq;
        std::string text = "trecho " + std::to_string(seq) + " da conversa na sala";
        sent[text] = Clock::now();
        live.session->send_json({{"type", "segment"}, {"text", text}, {"seq", seq}, {"speaker", "A"}});
    }
    return live.rig.sink->wait_for(sent.size());
}

void report(benchmark::State& state, LiveRoom& live, const std::map<std::string, Clock::time_point>& sent) {
    auto stamps = live.rig.sink->stamps();
    std::vector<double> latencies;
    latencies.reserve(sent.size());
    for (const auto& [text, at] : sent) latencies.push_back(ms_between(at, stamps.at(text)));
    state.counters["median_ms"] = percentile(latencies, 0.5);
    state.counters["p99_ms"] = percentile(latencies, 0.99);
    state.counters["max_ms"] = percentile(latencies, 1.0);
    state.SetItemsProcessed(static_cast<std::int64_t>(sent.size()));
}

// Bursts of 200: a segment's figure includes its wait behind the earlier ones of its burst.
void BM_room_segment_to_event_burst(benchmark::State& state) {
    LiveRoom live;
    if (!live.open()) {
        state.SkipWithError("the room did not open");
        return;
    }
    std::map<std::string, Clock::time_point> sent;
    std::int64_t seq = 0;
    for (auto _ : state) {
        if (!send_segments(live, sent, seq, kBurst)) {
            state.SkipWithError("segments missing after 30 s");
            return;
        }
    }
    report(state, live, sent);
}
BENCHMARK(BM_room_segment_to_event_burst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// One segment at a time: the road itself, without queueing.
void BM_room_segment_to_event_single(benchmark::State& state) {
    LiveRoom live;
    if (!live.open()) {
        state.SkipWithError("the room did not open");
        return;
    }
    std::map<std::string, Clock::time_point> sent;
    std::int64_t seq = 0;
    for (auto _ : state) {
        if (!send_segments(live, sent, seq, 1)) {
            state.SkipWithError("segment missing after 30 s");
            return;
        }
    }
    report(state, live, sent);
}
BENCHMARK(BM_room_segment_to_event_single)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1000);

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

// The bare baseline: one plain SQLite connection in WAL mode with the same durability (synchronous
// FULL), one row of a segment's size per transaction, nothing else. Argument 1: SQLite's own
// checkpoint after a commit (the plain way, its tail is the checkpoint's fsyncs); 0: no checkpoint
// at all (the floor: the log's own fsync only).
void BM_bare_commit(benchmark::State& state) {
    test::TempDir dir;
    sqlite3* db = nullptr;
    if (sqlite3_open((dir.path() / "bare.db").c_str(), &db) != SQLITE_OK) {
        state.SkipWithError("no database");
        return;
    }
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL;", nullptr, nullptr, nullptr);
    if (state.range(0) == 0) sqlite3_wal_autocheckpoint(db, 0);
    sqlite3_exec(db,
                 "CREATE TABLE s(id INTEGER PRIMARY KEY, meeting TEXT, seq INTEGER, text TEXT, speaker TEXT);"
                 "CREATE INDEX s_m ON s(meeting, seq);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO s(meeting, seq, text, speaker) VALUES ('m', ?1, ?2, 'A')", -1, &insert,
                       nullptr);
    std::vector<double> calls;
    std::int64_t seq = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            ++seq;
            std::string text = "trecho " + std::to_string(seq) + " da conversa na sala";
            auto started = Clock::now();
            sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
            sqlite3_bind_int64(insert, 1, seq);
            sqlite3_bind_text(insert, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
            sqlite3_step(insert);
            sqlite3_reset(insert);
            sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
            calls.push_back(ms_between(started, Clock::now()));
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(db);
    state.counters["median_ms"] = percentile(calls, 0.5);
    state.counters["p99_ms"] = percentile(calls, 0.99);
    state.SetItemsProcessed(seq);
}
BENCHMARK(BM_bare_commit)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

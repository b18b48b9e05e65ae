// Storing room segments into a meeting that already holds 100,000 segments, compared with a bare
// INSERT of the same row (same table, same triggers, one autocommit statement). Goal: over 20,000
// segments per second. Each call is one committed transaction, so with the library's default
// synchronous mode every call waits for one flush of the write-ahead log: both rates are the
// disk's flush rate, and the ratio between them is what this program shows.
//
// The per-segment cost is split into the statements and the commit: the same upsert inside one
// transaction left open (each call then only takes and releases a savepoint) against one commit
// per call. A replay burst after a reconnection (2,000 segments the meeting already holds, each
// looked up and not stored) and a burst of 2,000 new ones (stored and announced) go through the
// live transcription's own path. Goal for a burst: under 1 s.
#include <benchmark/benchmark.h>

#include <memory>

#include "lib/event_sink.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"
#include "transcription/gravar_trecho_da_sala.hpp"

namespace {

using namespace zub;

constexpr int kSegments = 100'000;

struct Data {
    test::TempDir dir;
    std::shared_ptr<Store> store;
    std::int64_t next_seq = kSegments;

    Data() {
        store = open_store(dir.path()).value();
        Meeting m;
        m.id = "m";
        m.startedAtMs = 1;
        insert_meeting(*store, m).value();
        std::vector<NewSegment> batch;
        batch.reserve(kSegments);
        for (int i = 0; i < kSegments; ++i) {
            batch.push_back({"trecho número " + std::to_string(i) + " da conversa", std::nullopt, "A", i * 1000,
                             SpeakerSource::them});
        }
        insert_segments(*store, "m", batch).value();
        store->with([](db::Connection& db) { return db.run("UPDATE transcript_segments SET room_seq = id"); }).value();
    }
};

Data& data() {
    static Data d;
    return d;
}

void BM_upsert_room_segment_new(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        auto seq = d.next_seq++;
        auto r = upsert_room_segment(*d.store, "m", seq, seq * 1000, "um trecho novo da sala " + std::to_string(seq),
                                     std::string("B"), std::nullopt, false);
        if (!r || r->kind != RoomSegmentOutcome::Kind::inserted) state.SkipWithError("not inserted");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_upsert_room_segment_new)->UseRealTime();

void BM_upsert_room_segment_repeated(benchmark::State& state) {
    auto& d = data();
    std::int64_t seq = 1;
    for (auto _ : state) {
        auto text = "trecho número " + std::to_string(seq - 1) + " da conversa";
        auto r = upsert_room_segment(*d.store, "m", seq, 0, text, std::nullopt, std::nullopt, false);
        if (!r || r->kind != RoomSegmentOutcome::Kind::already_stored) state.SkipWithError("not found");
        seq = seq % kSegments + 1;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_upsert_room_segment_repeated)->UseRealTime();

void BM_bare_insert(benchmark::State& state) {
    auto& d = data();
    for (auto _ : state) {
        auto seq = d.next_seq++;
        auto text = "um trecho novo da sala " + std::to_string(seq);
        auto r = d.store->with([&](db::Connection& db) {
            return db.run(
                "INSERT INTO transcript_segments (meeting_id, source, at_ms, text, speaker_label, room_seq, "
                "speaker) VALUES (?1, 'them', ?2, ?3, ?4, ?5, ?6)",
                "m", seq * 1000, text, "B", seq, std::nullopt);
        });
        if (!r) state.SkipWithError("insert failed");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_bare_insert)->UseRealTime();

// The synchronous mode the store runs with, as a label.
std::string synchronous_label(Store& store) {
    auto mode = store.with([](db::Connection& db) { return db.query_value<std::int64_t>("PRAGMA synchronous"); });
    return "synchronous=" + (mode && *mode ? std::to_string(**mode) : std::string("?"));
}

// The statements of an upsert without their commit: one transaction stays open across the
// calls, so each call's own transaction is a savepoint and nothing reaches the disk per row.
void BM_upsert_room_segment_new_statements_only(benchmark::State& state) {
    auto& d = data();
    state.SetLabel(synchronous_label(*d.store));
    d.store->with([](db::Connection& db) { return db.exec_batch("BEGIN"); }).value();
    for (auto _ : state) {
        auto seq = d.next_seq++;
        auto r = upsert_room_segment(*d.store, "m", seq, seq * 1000, "um trecho novo da sala " + std::to_string(seq),
                                     std::string("B"), std::nullopt, false);
        if (!r || r->kind != RoomSegmentOutcome::Kind::inserted) state.SkipWithError("not inserted");
    }
    d.store->with([](db::Connection& db) { return db.exec_batch("COMMIT"); }).value();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_upsert_room_segment_new_statements_only)->UseRealTime();

// The same calls with one commit each, as the product runs them (the difference to the one
// above is the commit's share).
void BM_upsert_room_segment_new_committed(benchmark::State& state) {
    state.SetLabel(synchronous_label(*data().store));
    BM_upsert_room_segment_new(state);
}
BENCHMARK(BM_upsert_room_segment_new_committed)->UseRealTime();

// A meeting of 20,000 room segments in a test App's store, for the bursts.
constexpr int kBurst = 2'000;
constexpr int kStored = 20'000;

std::string burst_text(std::int64_t seq) {
    return "a sala repete o trecho " + std::to_string(seq) + " depois de voltar";
}

struct Room {
    test::TestApp app;
    std::int64_t next_seq = kStored + 1;

    Room() {
        auto& store = *app.app().state<Store>();
        Meeting m;
        m.id = "m";
        m.startedAtMs = 1;
        insert_meeting(store, m).value();
        std::vector<NewSegment> batch;
        batch.reserve(kStored);
        for (int i = 1; i <= kStored; ++i)
            batch.push_back({burst_text(i), std::nullopt, "A", i * 1000, SpeakerSource::them});
        insert_segments(store, "m", batch).value();
        store.with([](db::Connection& db) { return db.run("UPDATE transcript_segments SET room_seq = id"); }).value();
    }
};

Room& room() {
    static Room r;
    return r;
}

// After a reconnection the room sends again the last 2,000 segments: each is found and dropped.
void BM_replay_burst_already_stored(benchmark::State& state) {
    auto& r = room();
    state.SetLabel(synchronous_label(*r.app.app().state<Store>()));
    for (auto _ : state) {
        for (std::int64_t seq = kStored - kBurst + 1; seq <= kStored; ++seq) {
            if (transcription::gravar_trecho_da_sala(r.app.app(), "m", seq, burst_text(seq), std::string("A"),
                                                     std::nullopt, true, seq * 1000)) {
                state.SkipWithError("stored again");
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_replay_burst_already_stored)->Unit(benchmark::kMillisecond)->UseRealTime();

// 2,000 segments the meeting does not hold yet: each stored (one commit) and announced; the
// argument is adopt_local (1: each call also looks for a local copy of the text first).
void BM_burst_of_new_segments(benchmark::State& state) {
    auto& r = room();
    const bool adopt_local = state.range(0) != 0;
    state.SetLabel(synchronous_label(*r.app.app().state<Store>()));
    for (auto _ : state) {
        for (int i = 0; i < kBurst; ++i) {
            auto seq = r.next_seq++;
            if (!transcription::gravar_trecho_da_sala(r.app.app(), "m", seq, burst_text(seq), std::string("A"),
                                                      std::nullopt, adopt_local, seq * 1000)) {
                state.SkipWithError("not stored");
            }
        }
        state.PauseTiming();
        r.app.events().clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_burst_of_new_segments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The same burst as the run loop stores it: the segments queued together are taken in groups of
// up to 256 and each group is stored in one transaction, then announced.
void BM_burst_of_new_segments_grouped(benchmark::State& state) {
    auto& r = room();
    const bool adopt_local = state.range(0) != 0;
    state.SetLabel(synchronous_label(*r.app.app().state<Store>()));
    for (auto _ : state) {
        std::vector<RoomSegmentInput> group;
        for (int i = 0; i < kBurst; ++i) {
            auto seq = r.next_seq++;
            group.push_back({seq, seq * 1000, burst_text(seq), std::string("A"), std::nullopt, adopt_local});
            if (group.size() == 256 || i + 1 == kBurst) {
                for (bool added : transcription::store_room_segments(r.app.app(), "m", group)) {
                    if (!added) state.SkipWithError("not stored");
                }
                group.clear();
            }
        }
        state.PauseTiming();
        r.app.events().clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_burst_of_new_segments_grouped)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// The same two after "PRAGMA synchronous = NORMAL" (no fsync per commit in WAL mode): what the
// statements cost apart from the disk flush. Registered last because the pragma stays set.
void BM_upsert_room_segment_new_without_fsync(benchmark::State& state) {
    data().store->with([](db::Connection& db) { return db.exec_batch("PRAGMA synchronous = NORMAL"); }).value();
    BM_upsert_room_segment_new(state);
}
BENCHMARK(BM_upsert_room_segment_new_without_fsync)->UseRealTime();

void BM_bare_insert_without_fsync(benchmark::State& state) {
    data().store->with([](db::Connection& db) { return db.exec_batch("PRAGMA synchronous = NORMAL"); }).value();
    BM_bare_insert(state);
}
BENCHMARK(BM_bare_insert_without_fsync)->UseRealTime();

}  // namespace

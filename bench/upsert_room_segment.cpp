// Storing room segments into a meeting that already holds 100,000 segments, compared with a bare
// INSERT of the same row (same table, same triggers, one autocommit statement). Goal: over 20,000
// segments per second. Each call is one committed transaction, so with the library's default
// synchronous mode every call waits for one flush of the write-ahead log: both rates are the
// disk's flush rate, and the ratio between them is what this program shows.
#include <benchmark/benchmark.h>

#include <memory>

#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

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

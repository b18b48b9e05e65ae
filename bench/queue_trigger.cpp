// The cost the upload-queue trigger adds to a transcript segment insert: the same insert (a
// statement prepared per call, as the storage does, in batches of 1000 per transaction) with and
// without the trigger. Goal: under 20% over the plain insert.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using zub::StorageResult;
using zub::db::Connection;

void insert_segments(benchmark::State& state, bool with_queue_trigger) {
    zub::test::TempDir dir;
    auto store = zub::open_store(dir.path());
    if (!store) {
        state.SkipWithError("open failed");
        return;
    }
    auto& s = **store;
    if (!with_queue_trigger) {
        s.with([](Connection& db) { return db.exec_batch("DROP TRIGGER queue_on_segment"); });
    }
    std::int64_t n = 0;
    auto r = s.with([&](Connection& db) -> StorageResult<void> {
        auto tx = std::make_unique<zub::db::Transaction>(ZUB_TRY(db.begin()));
        for (auto _ : state) {
            ZUB_TRY(db.run("INSERT INTO transcript_segments(meeting_id, source, at_ms, text) VALUES (?1, ?2, ?3, ?4)",
                           "m" + std::to_string(n % 50), "them", n * 1000,
                           "então vamos revisar o cronograma do projeto"));
            if (++n % 1000 == 0) {
                ZUB_TRY_VOID(tx->commit());
                tx = std::make_unique<zub::db::Transaction>(ZUB_TRY(db.begin()));
            }
        }
        return tx->commit();
    });
    if (!r) state.SkipWithError("insert failed");
    state.SetItemsProcessed(n);
}

void BM_SegmentInsertPlain(benchmark::State& state) {
    insert_segments(state, false);
}
void BM_SegmentInsertWithQueueTrigger(benchmark::State& state) {
    insert_segments(state, true);
}

BENCHMARK(BM_SegmentInsertPlain);
BENCHMARK(BM_SegmentInsertWithQueueTrigger);

}  // namespace

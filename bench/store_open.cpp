// Opening the database: a new file, and an up-to-date file holding one million transcript
// segments (built once per run in a temp folder). The one-time migrations are the only work that
// grows with the data, so an up-to-date file should open in well under 50 ms. And the same file
// from before the full-text index: its first opening (goal: under a second; the index is filled
// in the background), then that fill driven step by step as the app's upkeep task does
// (fill_s, and fill_step_max_ms: the longest hold of the lock).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "storage/fulltext_fill.hpp"
#include "storage/store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using zub::StorageResult;
using zub::db::Connection;

constexpr std::int64_t kSegments = 1'000'000;
constexpr std::int64_t kMeetings = 2'000;

// The shared 1M-segment folder, built on first use.
const std::filesystem::path& big_folder() {
    static std::unique_ptr<zub::test::TempDir> dir = [] {
        auto d = std::make_unique<zub::test::TempDir>();
        auto store = zub::open_store(d->path());
        if (!store) std::abort();
        auto r = (*store)->with([](Connection& db) -> StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            auto meeting =
                ZUB_TRY(db.prepare("INSERT INTO meetings(id, title, started_at_ms, notes) VALUES (?1, ?2, ?3, ?4)"));
            for (std::int64_t m = 0; m < kMeetings; ++m) {
                meeting.reset();
                meeting.bind_all("m" + std::to_string(m), "Reunião " + std::to_string(m), m * 3'600'000,
                                 "anotações da reunião");
                ZUB_TRY_VOID(meeting.run());
            }
            auto seg =
                ZUB_TRY(db.prepare("INSERT INTO transcript_segments(meeting_id, source, at_ms, text, speaker_label) "
                                   "VALUES (?1, ?2, ?3, ?4, ?5)"));
            for (std::int64_t i = 0; i < kSegments; ++i) {
                seg.reset();
                seg.bind_all("m" + std::to_string(i % kMeetings), i % 2 == 0 ? "me" : "them", i * 1000,
                             "então vamos revisar o cronograma do projeto número " + std::to_string(i), "A");
                ZUB_TRY_VOID(seg.run());
            }
            return tx.commit();
        });
        if (!r) std::abort();
        return d;
    }();
    return dir->path();
}

void BM_OpenNewFile(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<zub::test::TempDir>();
        state.ResumeTiming();
        auto store = zub::open_store(dir->path());
        if (!store) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(store);
        state.PauseTiming();
        store = std::unexpected(zub::StorageError::open);
        dir.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenNewFile)->Unit(benchmark::kMillisecond);

void BM_OpenCurrentFileWith1MSegments(benchmark::State& state) {
    const auto& folder = big_folder();
    for (auto _ : state) {
        auto store = zub::open_store(folder);
        if (!store) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(store);
    }
    state.counters["segments"] = static_cast<double>(kSegments);
}
BENCHMARK(BM_OpenCurrentFileWith1MSegments)->Unit(benchmark::kMillisecond);

void BM_OpenFileFromBeforeFulltextIndexWith1MSegments(benchmark::State& state) {
    const auto& folder = big_folder();
    double fill_s = 0;
    double longest_ms = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto dir = std::make_unique<zub::test::TempDir>();
        zub::open_store(folder)
            .value()
            ->with([](Connection& db) { return db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"); })
            .value();
        std::filesystem::copy_file(folder / "zub.db", dir->path() / "zub.db");
        zub::test::run_raw_sql(dir->path() / "zub.db",
                               "DROP TABLE busca_transcricao; DROP TABLE busca_documentos; DROP TABLE busca_ids;"
                               "DROP TABLE busca_preenchimento;");
        state.ResumeTiming();
        auto store = zub::open_store(dir->path());
        if (!store) state.SkipWithError("open failed");
        state.PauseTiming();
        auto start = std::chrono::steady_clock::now();
        for (;;) {
            auto step_start = std::chrono::steady_clock::now();
            auto more = (*store)->with([](Connection& db) { return zub::fill_fulltext_index_step(db); });
            longest_ms = std::max(
                longest_ms,
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - step_start).count());
            if (!more) state.SkipWithError("fill failed");
            if (!more || !*more) break;
        }
        fill_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        store = std::unexpected(zub::StorageError::open);
        dir.reset();
        state.ResumeTiming();
    }
    state.counters["segments"] = static_cast<double>(kSegments);
    state.counters["fill_s"] = fill_s;
    state.counters["fill_step_max_ms"] = longest_ms;
}
BENCHMARK(BM_OpenFileFromBeforeFulltextIndexWith1MSegments)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

// The background fill of the meeting search index on a database from before it, at 10,000 meetings
// (and N with --meetings=N) of 20 segments each: how long each step holds the Store lock (the
// write lock of the file: every other write of the app waits that long), as percentiles, the
// longest, and the steps over 100 ms; how long a live segment write (one every 50 ms from another
// thread, as a recording does) waits meanwhile; and the whole fill's time. The fill is driven as
// the app's upkeep task drives it (its steps and its pauses). Bare baseline: the same index
// filled in one blocking transaction (the whole time one hold). Goal: no step holds the lock more
// than about 100 ms.
//
// The database from before the index is built once per size and copied for every run;
// --keep=DIR keeps those copies between runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include "storage/meeting_search_index.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zub;
using Clock = std::chrono::steady_clock;

constexpr int kSegmentsPerMeeting = 20;
int g_large = 0;
std::filesystem::path g_keep;

const char* const kCommon[] = {"reunião", "cliente", "prazo", "entrega",  "ação",    "decisão",   "equipe", "próxima",
                               "semana",  "revisão", "custo", "contrato", "análise", "relatório", "sprint", "você"};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A database of `meetings` meetings from before the index (its tables and triggers gone), built
// once into `folder`.
void build_old_database(const std::filesystem::path& folder, int meetings) {
    auto file = folder / "zub.db";
    if (std::filesystem::exists(folder / "built")) return;
    std::filesystem::remove_all(folder);
    open_store(folder).value().reset();
    test::run_raw_sql(file,
                      "DROP TRIGGER search_meeting_added; DROP TRIGGER search_meeting_changed; "
                      "DROP TRIGGER search_meeting_removed; DROP TRIGGER search_segment_added; "
                      "DROP TRIGGER search_segment_changed; DROP TRIGGER search_segment_removed; "
                      "DROP TABLE search_words_title; DROP TABLE search_words_notes; DROP TABLE search_words_shared; "
                      "DROP TABLE search_words_segment; DROP TABLE search_words_keys; DROP TABLE search_words_fill; "
                      "DROP TABLE search_vocab; DROP TABLE search_vocab_grams; "
                      "DROP TRIGGER queue_on_segment; DROP TRIGGER queue_on_meeting_new; "
                      "DROP TRIGGER busca_segmento_novo; DROP TRIGGER busca_reuniao_nova;");
    auto db = db::Connection::open(file.string()).value();
    std::mt19937 rng(42);
    auto word = [&] { return std::string(kCommon[rng() % std::size(kCommon)]); };
    auto r = [&]() -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        auto meeting = ZUB_TRY(db.prepare(
            "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, ?3, ?4, ?5)"));
        auto segment =
            ZUB_TRY(db.prepare("INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'them', "
                               "?2, ?3)"));
        for (int m = 0; m < meetings; ++m) {
            auto id = "m" + std::to_string(m);
            std::string notes;
            for (int i = 0; i < 30; ++i) notes += word() + " ";
            meeting.reset();
            meeting.bind_all(id, "Reunião " + word() + " " + std::to_string(m),
                             std::int64_t{1'700'000'000'000} + std::int64_t{m} * 60'000, notes, "Notas: " + word());
            ZUB_TRY_VOID(meeting.run());
            for (int s = 0; s < kSegmentsPerMeeting; ++s) {
                std::string text = "Então ";
                for (int i = 0; i < 12; ++i) text += word() + " ";
                segment.reset();
                segment.bind_all(id, std::int64_t{s} * 1000, text);
                ZUB_TRY_VOID(segment.run());
            }
        }
        return tx.commit();
    }();
    r.value();
    db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)").value();
    test::write_file(folder / "built", "");
}

// A fresh copy of the old database of `meetings` meetings in `into`; with `older`, of that
// database with the tables of the index before this one (trigram positions of every text) still
// in it, as an earlier build left them.
void copy_old_database(int meetings, const std::filesystem::path& into, bool older = false) {
    static test::TempDir scratch;
    auto base = g_keep.empty() ? scratch.path() : g_keep;
    auto folder = base / ("old-" + std::to_string(meetings));
    build_old_database(folder, meetings);
    if (older) {
        auto plain = folder;
        folder = base / ("older-" + std::to_string(meetings));
        if (!std::filesystem::exists(folder / "built")) {
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(folder);
            std::filesystem::copy_file(plain / "zub.db", folder / "zub.db");
            std::string script;
            for (auto [table, column] : {std::pair{"search_meeting_title", "title"},
                                         {"search_meeting_notes", "notes"},
                                         {"search_meeting_shared", "shared_notes"}}) {
                script += std::string("CREATE VIRTUAL TABLE ") + table +
                          " USING fts5(text, content = '', tokenize = 'trigram case_sensitive 1'); INSERT INTO " +
                          table + "(rowid, text) SELECT rowid, search_fold(" + column + ") FROM meetings;";
            }
            script +=
                "CREATE VIRTUAL TABLE search_segment_text USING fts5(text, content = '', tokenize = 'trigram "
                "case_sensitive 1'); INSERT INTO search_segment_text(rowid, text) SELECT id, search_fold(text) FROM "
                "transcript_segments; PRAGMA wal_checkpoint(TRUNCATE);";
            test::run_raw_sql(folder / "zub.db", script);
            test::write_file(folder / "built", "");
        }
    }
    std::filesystem::create_directories(into);
    std::filesystem::copy_file(folder / "zub.db", into / "zub.db", std::filesystem::copy_options::overwrite_existing);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// Live segment writes every 50 ms from a thread of their own while the fill runs; each one's time
// (waiting for the lock included).
class LiveWriter {
public:
    explicit LiveWriter(Store& store) : store_(store) {
        store
            .with([](db::Connection& db) {
                return db.exec_batch("INSERT INTO meetings (id, title, started_at_ms) VALUES ('~live', 'Ao vivo', 1)");
            })
            .value();
        thread_ = std::thread([this] { run(); });
    }
    std::vector<double> stop() {
        stop_ = true;
        thread_.join();
        return std::move(times_);
    }

private:
    void run() {
        std::int64_t seq = 0;
        while (!stop_) {
            ++seq;
            auto start = Clock::now();
            auto r = upsert_room_segment(store_, "~live", seq, seq * 1000,
                                         "então a equipe decidiu que a entrega fica para a próxima semana",
                                         std::nullopt, std::nullopt, false);
            if (r) times_.push_back(ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    Store& store_;
    std::atomic<bool> stop_ = false;
    std::vector<double> times_;
    std::thread thread_;
};

void report_holds(benchmark::State& state, const std::vector<double>& holds) {
    state.counters["steps"] = double(holds.size());
    state.counters["hold_p50_ms"] = percentile(holds, 0.50);
    state.counters["hold_p99_ms"] = percentile(holds, 0.99);
    state.counters["hold_p999_ms"] = percentile(holds, 0.999);
    state.counters["hold_max_ms"] = holds.empty() ? 0 : *std::ranges::max_element(holds);
    state.counters["over_100ms"] = double(std::ranges::count_if(holds, [](double h) { return h > 100; }));
}

// How many segments the transcript's index table holds (FTS5 reads each of them for every token a
// search looks up) and in how many levels: the first two varints after the 4-byte cookie of its
// structure record.
std::pair<std::int64_t, std::int64_t> index_segments(Store& store) {
    auto blob = store
                    .with([](db::Connection& db) {
                        return db.query_value<db::Bytes>("SELECT block FROM search_words_segment_data WHERE id = 10");
                    })
                    .value()
                    .value_or(db::Bytes{});
    std::size_t at = 4;
    auto varint = [&] {
        std::int64_t v = 0;
        for (int i = 0; i < 9 && at < blob.size(); ++i) {
            auto b = blob[at++];
            if (i == 8) return (v << 8) | b;
            v = (v << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        return v;
    };
    auto levels = varint();
    auto segments = varint();
    return {segments, levels};
}

// The upkeep task's pause after a step: a short one, then until the checkpoint has caught up (at
// most a while).
// One fill step under the Store's lock: whether the fill goes on, and how long the lock was held.
bool timed_fill_step(Store& store, double& held) {
    return store
        .with([&](db::Connection& db) {
            auto begin = Clock::now();
            auto r = fill_meeting_search_index_step(db);
            held = ms_since(begin);
            return r;
        })
        .value();
}

void pause(Store& store) {
    std::this_thread::sleep_for(kSearchFillPause);
    auto waited = std::chrono::milliseconds{0};
    while (store.checkpointer()->behind() && waited < kSearchFillCheckpointWait) {
        std::this_thread::sleep_for(kSearchFillPause);
        waited += kSearchFillPause;
    }
}

// The fill as the upkeep task runs it: a step, then the pause it asks for.
void BM_background_fill(benchmark::State& state) {
    int meetings = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        copy_old_database(meetings, dir.path());
        state.ResumeTiming();
        auto start = Clock::now();
        auto store = open_store(dir.path()).value();
        double open_ms = ms_since(start);
        LiveWriter writer(*store);
        std::vector<double> holds;
        for (;;) {
            double held = 0;
            bool more = timed_fill_step(*store, held);
            holds.push_back(held);
            if (!more) break;
            pause(*store);
        }
        auto writes = writer.stop();
        auto [segments, levels] = index_segments(*store);
        state.counters["segments"] = double(segments);
        state.counters["levels"] = double(levels);
        state.counters["open_ms"] = open_ms;
        state.counters["fill_s"] = ms_since(start) / 1000;
        report_holds(state, holds);
        state.counters["write_p99_ms"] = percentile(writes, 0.99);
        state.counters["write_max_ms"] = writes.empty() ? 0 : *std::ranges::max_element(writes);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

// Bare baseline: the whole index in one transaction (the app blocked for all of it).
void BM_blocking_fill(benchmark::State& state) {
    int meetings = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        copy_old_database(meetings, dir.path());
        state.ResumeTiming();
        auto start = Clock::now();
        auto store = open_store(dir.path()).value();
        store
            ->with(
                [](db::Connection& db) { return fill_meeting_search_index_step(db, 1 << 30, std::chrono::hours(24)); })
            .value();
        state.counters["fill_s"] = ms_since(start) / 1000;
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

// The steps of the fill of a database that still has the tables of an older index, which go once
// its meetings are indexed: each one's hold of the Store lock (the old tables grow with the
// database; dropping one frees every page of it).
void BM_older_index_removal(benchmark::State& state) {
    int meetings = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        copy_old_database(meetings, dir.path(), true);
        state.ResumeTiming();
        auto start = Clock::now();
        auto store = open_store(dir.path()).value();
        auto older_left = [&] {
            return store
                ->with([](db::Connection& db) {
                    return db.query_value<std::int64_t>(
                        "SELECT count(*) FROM sqlite_master WHERE name IN ('search_meeting_title', "
                        "'search_meeting_notes', 'search_meeting_shared', 'search_segment_text')");
                })
                .value()
                .value_or(0);
        };
        std::vector<double> holds;
        while (older_left() > 0) {
            double held = 0;
            (void)timed_fill_step(*store, held);
            holds.push_back(held);
            pause(*store);
        }
        state.counters["removal_s"] = ms_since(start) / 1000;
        report_holds(state, holds);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(10000);
    if (g_large > 0) b->Arg(g_large);
    b->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--meetings=", 11) == 0) g_large = std::atoi(argv[i] + 11);
        if (std::strncmp(argv[i], "--keep=", 7) == 0) g_keep = argv[i] + 7;
    }
    benchmark::RegisterBenchmark("background_fill", BM_background_fill)->Apply(sizes);
    benchmark::RegisterBenchmark("blocking_fill", BM_blocking_fill)->Apply(sizes);
    benchmark::RegisterBenchmark("older_index_removal", BM_older_index_removal)->Apply(sizes);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

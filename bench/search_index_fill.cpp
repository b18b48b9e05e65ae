// The background fill of the meeting search index on a database from before it, at 10,000 meetings
// (and N with --meetings=N) of 20 segments each: how long each step holds the Store lock (the
// write lock of the file: every other write of the app waits that long), as percentiles, the
// longest, and the steps over 100 ms; how long a live segment write (one every 50 ms from another
// thread, as a recording does) waits meanwhile; and the whole fill's time. The fill is driven as
// the app's upkeep task drives it (its steps and its pauses). Bare baseline: the same index
// filled in one blocking transaction (the whole time one hold). Goal: no step holds the lock more
// than about 100 ms.
//
// The full-text index (busca_*) of a database from before it, at 20,000 meetings of 5 segments
// each (100,000 segments; and N with --fulltext-meetings=N, 200,000 for a million segments), with a
// chat message per two meetings and a notebook note per twenty: the first opening's time; each
// batch of the fill's time at the start and at the end of each kind (notes, chat, segments; the
// same when a batch reads only its own rows); the whole fill's time against the bare baseline (the
// index filled by one INSERT ... SELECT per kind, in one transaction); and a notebook search made
// at once after the opening (it fills the documents first) with the meeting list asked for every
// 50 ms from another thread meanwhile: how long the search took and the longest the list waited.
// Goals: the opening under 1 s at a million segments, the end's batches as cheap as the start's,
// the list never waiting a second.
//
// The databases from before the index are built once per size and copied for every run;
// --keep=DIR keeps those copies between runs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "storage/fulltext_fill.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/meeting_search_oracle.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zub;
using Clock = std::chrono::steady_clock;

constexpr int kSegmentsPerMeeting = 20;
int g_large = 0;
int g_fulltext_large = 0;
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
    test::run_raw_sql(file, test::forget_meeting_search_index_sql() +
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

// A call made every 50 ms from a thread of its own while the fill runs; each one's time (waiting
// for the lock included), kept when the call succeeded.
class EveryFiftyMs {
public:
    explicit EveryFiftyMs(std::function<bool()> call) : call_(std::move(call)), thread_([this] { run(); }) {}
    std::vector<double> stop() {
        stop_ = true;
        thread_.join();
        return std::move(times_);
    }

private:
    void run() {
        while (!stop_) {
            auto start = Clock::now();
            if (call_()) times_.push_back(ms_since(start));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::function<bool()> call_;
    std::atomic<bool> stop_ = false;
    std::vector<double> times_;
    std::thread thread_;
};

// Live segment writes, as a recording makes them.
EveryFiftyMs live_writer(Store& store) {
    store
        .with([](db::Connection& db) {
            return db.exec_batch("INSERT INTO meetings (id, title, started_at_ms) VALUES ('~live', 'Ao vivo', 1)");
        })
        .value();
    return EveryFiftyMs([&store, seq = std::int64_t{0}]() mutable {
        ++seq;
        return upsert_room_segment(store, "~live", seq, seq * 1000,
                                   "então a equipe decidiu que a entrega fica para a próxima semana", std::nullopt,
                                   std::nullopt, false)
            .has_value();
    });
}

// The meeting list, as the interface asks for it.
EveryFiftyMs list_reader(Store& store) {
    return EveryFiftyMs([&store] { return meetings_page(store, std::nullopt, MeetingFilter{}, 50).has_value(); });
}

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
        auto writer = live_writer(*store);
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

// ---- the full-text index ----

constexpr int kFulltextSegmentsPerMeeting = 5;

// A database from before the full-text index (its tables gone, and every search trigger, so that
// the data goes in fast: the meeting search index is left for its own fill), built once into
// `folder`.
void build_fulltext_old_database(const std::filesystem::path& folder, int meetings) {
    auto file = folder / "zub.db";
    if (std::filesystem::exists(folder / "built")) return;
    std::filesystem::remove_all(folder);
    open_store(folder).value().reset();
    auto db = db::Connection::open(file.string()).value();
    auto triggers = db.query_column<std::string>(
                          "SELECT name FROM sqlite_master WHERE type = 'trigger' AND (name LIKE 'busca%' OR name "
                          "LIKE 'search%')")
                        .value();
    for (const auto& t : triggers) db.exec_batch("DROP TRIGGER " + t).value();
    db.exec_batch(
          "DROP TABLE busca_transcricao; DROP TABLE busca_documentos; DROP TABLE busca_ids; DROP TABLE "
          "busca_preenchimento;")
        .value();
    std::mt19937 rng(7);
    auto words = [&](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (out.empty() ? "" : " ") + std::string(kCommon[rng() % std::size(kCommon)]);
        return out;
    };
    auto r = [&]() -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        auto meeting = ZUB_TRY(db.prepare(
            "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, ?3, ?4, ?5)"));
        auto segment = ZUB_TRY(db.prepare(
            "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'them', ?2, ?3)"));
        auto note =
            ZUB_TRY(db.prepare("INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, updated_at_ms) "
                               "VALUES (?1, NULL, ?2, ?3, 1, 1)"));
        auto message =
            ZUB_TRY(db.prepare("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES (?1, 'user', ?2, ?3)"));
        for (int c = 0; c < 100; ++c) {
            ZUB_TRY(
                db.run("INSERT INTO chats (id, folder_id, title, created_at_ms, updated_at_ms) VALUES (?1, NULL, "
                       "'', 1, 1)",
                       "c" + std::to_string(c)));
        }
        for (int m = 0; m < meetings; ++m) {
            auto id = "m" + std::to_string(m);
            meeting.reset();
            meeting.bind_all(id, "Reunião " + words(2) + " " + std::to_string(m),
                             std::int64_t{1'700'000'000'000} + std::int64_t{m} * 60'000, words(30), words(5));
            ZUB_TRY_VOID(meeting.run());
            for (int s = 0; s < kFulltextSegmentsPerMeeting; ++s) {
                segment.reset();
                segment.bind_all(id, std::int64_t{s} * 1000, "Então " + words(12));
                ZUB_TRY_VOID(segment.run());
            }
            if (m % 2 == 0) {
                message.reset();
                message.bind_all("c" + std::to_string(m % 100), words(20), std::int64_t{m});
                ZUB_TRY_VOID(message.run());
            }
            if (m % 20 == 0) {
                note.reset();
                note.bind_all("n" + std::to_string(m), words(3), words(80));
                ZUB_TRY_VOID(note.run());
            }
        }
        return tx.commit();
    }();
    r.value();
    db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)").value();
    test::write_file(folder / "built", "");
}

void copy_fulltext_old_database(int meetings, const std::filesystem::path& into) {
    static test::TempDir scratch;
    auto base = g_keep.empty() ? scratch.path() : g_keep;
    auto folder = base / ("fulltext-old-" + std::to_string(meetings));
    build_fulltext_old_database(folder, meetings);
    std::filesystem::create_directories(into);
    std::filesystem::copy_file(folder / "zub.db", into / "zub.db", std::filesystem::copy_options::overwrite_existing);
}

double median(std::vector<double> v) {
    return percentile(std::move(v), 0.5);
}

int count_instruction(void* count) {
    ++*static_cast<std::int64_t*>(count);
    return 0;
}

// Runs `body` on each iteration's store, opened on a fresh copy of the database from before the
// full-text index: the copy, the opening and the closing are left out of the timing.
template <class Body>
void for_each_fulltext_store(benchmark::State& state, Body body) {
    int meetings = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        copy_fulltext_old_database(meetings, dir.path());
        auto store = open_store(dir.path()).value();
        state.ResumeTiming();
        body(*store);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}

// How long the meeting list waited while it was asked for.
void report_list_waits(benchmark::State& state, const std::vector<double>& lists) {
    state.counters["list_p99_ms"] = percentile(lists, 0.99);
    state.counters["list_max_ms"] = lists.empty() ? 0 : *std::ranges::max_element(lists);
}

void BM_fulltext_first_open(benchmark::State& state) {
    int meetings = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        test::TempDir dir;
        copy_fulltext_old_database(meetings, dir.path());
        state.ResumeTiming();
        auto start = Clock::now();
        auto store = open_store(dir.path()).value();
        state.counters["open_ms"] = ms_since(start);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    state.counters["segments"] = double(meetings) * kFulltextSegmentsPerMeeting;
}

// The fill one batch at a time, each batch timed under the lock by the kind it filled, with the
// meeting list asked for meanwhile.
void BM_fulltext_fill_batches(benchmark::State& state) {
    for_each_fulltext_store(state, [&](Store& store) {
        auto start = Clock::now();
        auto reader = list_reader(store);
        std::map<std::string, std::vector<double>> batches;
        std::map<std::string, std::vector<double>> instructions;
        for (;;) {
            double held = 0;
            std::int64_t steps = 0;
            std::string kind;
            bool more = store
                            .with([&](db::Connection& db) -> StorageResult<bool> {
                                auto stage = ZUB_TRY(db.query_value<std::string>(
                                    "SELECT CASE WHEN etapa <> '' THEN etapa ELSE 'segments' END FROM "
                                    "busca_preenchimento"));
                                kind = stage.value_or("");
                                auto begin = Clock::now();
                                sqlite3_progress_handler(db.handle(), 1, count_instruction, &steps);
                                auto r = fill_fulltext_index_step(db, FulltextPart::all, std::chrono::milliseconds(0));
                                sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
                                held = ms_since(begin);
                                return r;
                            })
                            .value();
            batches[kind].push_back(held);
            instructions[kind].push_back(double(steps));
            if (!more) break;
            store.make_way();
        }
        auto lists = reader.stop();
        state.counters["fill_s"] = ms_since(start) / 1000;
        for (const char* kind : {"notes", "chat", "segments"}) {
            auto& v = batches[kind];
            if (v.size() < 40) continue;
            // The median of the first and of the last 20 batches of the kind (the very last may
            // be short, and the one after it only moves on): in time, and in the virtual machine
            // instructions run (the work itself, whatever the machine's load).
            auto& n = instructions[kind];
            state.counters[std::string(kind) + "_start_ms"] = median({v.begin() + 1, v.begin() + 21});
            state.counters[std::string(kind) + "_end_ms"] = median({v.end() - 22, v.end() - 2});
            state.counters[std::string(kind) + "_start_vm"] = median({n.begin() + 1, n.begin() + 21});
            state.counters[std::string(kind) + "_end_vm"] = median({n.end() - 22, n.end() - 2});
        }
        report_list_waits(state, lists);
    });
}

// Bare baseline: the whole full-text index in one transaction, one statement per kind.
void BM_fulltext_blocking_fill(benchmark::State& state) {
    for_each_fulltext_store(state, [&](Store& store) {
        auto start = Clock::now();
        store
            .with([](db::Connection& db) {
                return db.exec_batch(
                    "BEGIN;"
                    "INSERT INTO busca_transcricao(busca_transcricao) VALUES ('rebuild');"
                    "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'notes', id FROM meetings;"
                    "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'shared', id FROM meetings;"
                    "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'notebook', id FROM notebook_notes;"
                    "INSERT OR IGNORE INTO busca_ids(tipo, ref_id) SELECT 'chat_msg', CAST(id AS TEXT) FROM "
                    "chat_messages;"
                    "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, m.title || char(10) || m.notes FROM "
                    "meetings m JOIN busca_ids b ON b.tipo = 'notes' AND b.ref_id = m.id;"
                    "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, m.title || char(10) || m.shared_notes "
                    "FROM meetings m JOIN busca_ids b ON b.tipo = 'shared' AND b.ref_id = m.id;"
                    "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, n.title || char(10) || n.body FROM "
                    "notebook_notes n JOIN busca_ids b ON b.tipo = 'notebook' AND b.ref_id = n.id;"
                    "INSERT INTO busca_documentos(rowid, texto) SELECT b.id, c.text FROM chat_messages c JOIN "
                    "busca_ids b ON b.tipo = 'chat_msg' AND b.ref_id = CAST(c.id AS TEXT);"
                    "DELETE FROM busca_preenchimento; COMMIT;");
            })
            .value();
        state.counters["fill_s"] = ms_since(start) / 1000;
    });
}

// A notebook search at once after the opening: it fills the documents first, a step at a time,
// while the meeting list keeps being asked for.
void BM_fulltext_search_during_fill(benchmark::State& state) {
    for_each_fulltext_store(state, [&](Store& store) {
        auto reader = list_reader(store);
        auto start = Clock::now();
        auto hits = search_notes(store, fts_query("contrato relatório").value(), 200).value();
        state.counters["search_s"] = ms_since(start) / 1000;
        auto lists = reader.stop();
        state.counters["hits"] = double(hits.size());
        report_list_waits(state, lists);
    });
}

void fulltext_sizes(benchmark::internal::Benchmark* b) {
    b->Arg(20000);
    if (g_fulltext_large > 0) b->Arg(g_fulltext_large);
    b->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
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
        if (std::strncmp(argv[i], "--fulltext-meetings=", 20) == 0) g_fulltext_large = std::atoi(argv[i] + 20);
    }
    benchmark::RegisterBenchmark("background_fill", BM_background_fill)->Apply(sizes);
    benchmark::RegisterBenchmark("blocking_fill", BM_blocking_fill)->Apply(sizes);
    benchmark::RegisterBenchmark("older_index_removal", BM_older_index_removal)->Apply(sizes);
    benchmark::RegisterBenchmark("fulltext_first_open", BM_fulltext_first_open)->Apply(fulltext_sizes);
    benchmark::RegisterBenchmark("fulltext_fill_batches", BM_fulltext_fill_batches)->Apply(fulltext_sizes);
    benchmark::RegisterBenchmark("fulltext_blocking_fill", BM_fulltext_blocking_fill)->Apply(fulltext_sizes);
    benchmark::RegisterBenchmark("fulltext_search_during_fill", BM_fulltext_search_during_fill)->Apply(fulltext_sizes);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

// The meeting search through its index at 1,000 and 10,000 meetings (and 100,000 or 1,000,000 with
// --meetings=N, or both with --meetings=100000,1000000) of 5 segments each, every text made of 17
// common words, with a pasted link in one note of 300 and a run of glued words (30 to 250
// characters) in one segment of 200, for each shape of query: a rare word, common words (one, two, three), short words,
// absent words made of the common words' pieces (every trigram of some is in most texts), and
// words of such pieces planted deep in the meetings (one segment of 8 meetings at depths 20 to
// 90,000, the notes of 5 meetings, titles and shared notes).
//
//   search/    warm: the same search again and again
//   cold/      a fresh connection with the file's pages dropped from the page cache
//   fts5/      the same shapes through plain FTS5 trigram tables over the same folded texts (one per
//              field, newest row first), warm, and fts5_cold/ cold: the baseline
//   filling/   while the index of a database from before it is being filled (a third of its
//              meetings indexed, at most 20,000; the rest is scanned): other_call_max_ms is the
//              longest a trivial storage call from another thread waited meanwhile
//   scan/      the plain scan of every row with sem_acento and LIKE that defines the answer;
//              same_as_search is 1 when the search answered exactly that
//
// Also reported: the time the first opening of the database from before the index took (open_s),
// the time until its index was filled (fill_s) and merged, and the longest fill step. Goals: at
// 1,000,000 meetings every search at most 50 ms warm and cold, two and three common words at most
// 6 ms warm; at 100,000 every search at most 20 ms warm; the first opening at most 1 s.
//
// The databases of the large cases take long to build: each is built once into the folder of this
// program (or --keep=DIR) and reused by later runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "storage/meeting_search.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/segments.hpp"
#include "storage/sem_acento.hpp"
#include "storage/store.hpp"
#include "support/meeting_search_oracle.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zub;
using Clock = std::chrono::steady_clock;

constexpr int kSegmentsPerMeeting = 5;
std::vector<int> g_large;  // --meetings=N[,M...] adds cases of N (and M...) meetings

const char* const kCommon[] = {"reunião", "cliente",   "prazo",  "entrega",  "ação",  "decisão",
                               "equipe",  "próxima",   "semana", "revisão",  "custo", "contrato",
                               "análise", "relatório", "sprint", "mensagem", "você"};

// Words of common pieces planted at depths (meetings newer than the one that gets it); the
// depths past the database's size are left out.
struct Plant {
    const char* column;  // "segment" for the meeting's first segment
    int depth;
    const char* word;
};
constexpr Plant kPlants[] = {
    {"segment", 20, "contratório"},     {"segment", 300, "contratório"},   {"segment", 2000, "contratório"},
    {"segment", 9000, "contratório"},   {"segment", 30000, "contratório"}, {"segment", 60000, "contratório"},
    {"segment", 75000, "contratório"},  {"segment", 90000, "contratório"}, {"notes", 50, "clientrega"},
    {"notes", 700, "clientrega"},       {"notes", 5000, "clientrega"},     {"notes", 40000, "clientrega"},
    {"notes", 80000, "clientrega"},     {"title", 60000, "clientrego"},    {"shared_notes", 95000, "contratória"},
    {"segment", 500000, "contratório"}, {"title", 700000, "clientrego"},
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct FillFigures {
    double longest_fill_step_ms = 0;
    double longest_merge_step_ms = 0;
    int steps_over_100ms = 0;
    double merge_seconds = 0;
};

// Between two steps the upkeep task pauses and lets the background checkpoint copy the log back
// (see let_checkpoint_catch_up), so a step does not share the machine with a checkpoint of the
// pages the steps before it wrote.
void pause_as_the_upkeep_does(Store& store) {
    std::this_thread::sleep_for(kSearchFillPause);
    auto waited = std::chrono::milliseconds{0};
    for (auto* checkpointer = store.checkpointer();
         checkpointer && checkpointer->behind() && waited < kSearchFillCheckpointWait; waited += kSearchFillPause) {
        std::this_thread::sleep_for(kSearchFillPause);
    }
}

// Drives the background fill of a freshly opened database to completion, step after step as the
// app's upkeep task does, then merges the index; notes the longest step (the longest the fill holds
// the lock).
FillFigures complete_index(Store& store) {
    FillFigures out;
    auto timed = [&](double& longest, auto step) {
        auto start = Clock::now();
        bool more = store.with(step).value();
        auto ms = ms_since(start);
        longest = std::max(longest, ms);
        if (ms > 100) ++out.steps_over_100ms;
        if (more) pause_as_the_upkeep_does(store);
        return more;
    };
    while (timed(out.longest_fill_step_ms, [](db::Connection& db) { return fill_meeting_search_index_step(db); })) {
    }
    auto start = Clock::now();
    while (timed(out.longest_merge_step_ms, [](db::Connection& db) { return merge_meeting_search_index_step(db); })) {
    }
    out.merge_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

// Where the large cases' databases are built once and reused: --keep=DIR, else this program's folder.
std::filesystem::path g_keep;

bool is_large(int meetings) {
    return std::ranges::find(g_large, meetings) != g_large.end();
}

// The copy of a case's database as it was before its index was filled.
std::filesystem::path unfilled_copy(const std::filesystem::path& dir) {
    return dir / "before_index";
}

// The meetings and segments, through one raw connection without the index (a database from before
// it), in transactions of many rows.
void write_rows(const std::filesystem::path& file, int meetings) {
    auto db = db::Connection::open(file.string()).value();
    std::mt19937 rng(42);
    auto word = [&] { return std::string(kCommon[rng() % std::size(kCommon)]); };
    std::map<std::pair<int, std::string>, std::string> planted;
    for (const auto& p : kPlants) {
        if (p.depth < meetings) planted[{meetings - 1 - p.depth, p.column}] = p.word;
    }
    auto plant = [&](int m, const char* column, std::string text) {
        auto at = planted.find({m, column});
        return at == planted.end() ? text : text + " " + at->second;
    };
    auto r = [&]() -> StorageResult<void> {
        auto meeting = ZUB_TRY(db.prepare(
            "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, ?3, ?4, ?5)"));
        auto segment = ZUB_TRY(db.prepare(
            "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'them', ?2, ?3)"));
        std::optional<db::Transaction> tx;
        for (int m = 0; m < meetings; ++m) {
            if (m % 20000 == 0) {
                if (tx) ZUB_TRY_VOID(tx->commit());
                tx.emplace(ZUB_TRY(db.begin()));
            }
            auto id = "m" + std::to_string(m);
            std::string notes;
            for (int i = 0; i < 30; ++i) notes += word() + " ";
            // One note in 300 holds a pasted link, each its own.
            if (m % 300 == 17) {
                notes += "https://crm.exemplo.com.br/clientes/" + std::to_string(m) + "/contratos/" +
                         std::to_string(m * 7 % 1000) + "/prazo-de-entrega-da-semana";
            }
            meeting.reset();
            meeting.bind_all(id, plant(m, "title", "Reunião " + word() + " " + std::to_string(m)),
                             std::int64_t{1'700'000'000'000} + std::int64_t{m} * 60'000, plant(m, "notes", notes),
                             plant(m, "shared_notes", "Notas: " + word()));
            ZUB_TRY_VOID(meeting.run());
            for (int s = 0; s < kSegmentsPerMeeting; ++s) {
                std::string text = "Então ";
                for (int i = 0; i < 12; ++i) text += word() + " ";
                // Rare: one segment in 5,000 holds "orçamento aprovado"; "zebra" one in 50,000.
                int n = m * kSegmentsPerMeeting + s;
                if (n % 5000 == 0) text += "orçamento aprovado";
                if (n % 50000 == 7) text += " zebra";
                // One segment in 200 holds a long run: words glued, 30 to 250 characters.
                if (n % 200 == 13) {
                    std::string run;
                    for (auto chars = 30 + rng() % 221; run.size() < chars;) run += word();
                    text += " " + run;
                }
                if (s == 0) text = plant(m, "segment", text);
                segment.reset();
                segment.bind_all(id, std::int64_t{s} * 1000, text);
                ZUB_TRY_VOID(segment.run());
            }
        }
        return tx->commit();
    }();
    r.value();
    db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)").value();
}

// The baseline: one FTS5 trigram table per field over the folded texts (contentless; row ids the
// meetings' and segments' own, which grow with the start here, so newest first is row id
// descending), in a file of its own beside the database.
void build_baseline(const std::filesystem::path& dir) {
    auto file = dir / "fts5_trigram.db";
    if (std::filesystem::exists(dir / "fts5_built")) return;
    std::filesystem::remove(file);
    auto db = db::Connection::open(file.string()).value();
    register_sem_acento(db).value();
    db.exec_batch("ATTACH DATABASE '" + (dir / "zub.db").string() +
                  "' AS z;"
                  "CREATE VIRTUAL TABLE base_title USING fts5(text, content = '', tokenize = 'trigram');"
                  "CREATE VIRTUAL TABLE base_notes USING fts5(text, content = '', tokenize = 'trigram');"
                  "CREATE VIRTUAL TABLE base_shared USING fts5(text, content = '', tokenize = 'trigram');"
                  "CREATE VIRTUAL TABLE base_segment USING fts5(text, content = '', tokenize = 'trigram');"
                  "INSERT INTO base_title(rowid, text) SELECT rowid, search_fold(title) FROM z.meetings;"
                  "INSERT INTO base_notes(rowid, text) SELECT rowid, search_fold(notes) FROM z.meetings;"
                  "INSERT INTO base_shared(rowid, text) SELECT rowid, search_fold(shared_notes) FROM z.meetings;"
                  "INSERT INTO base_segment(rowid, text) SELECT id, search_fold(text) FROM z.transcript_segments;"
                  "INSERT INTO base_title(base_title) VALUES ('optimize');"
                  "INSERT INTO base_notes(base_notes) VALUES ('optimize');"
                  "INSERT INTO base_shared(base_shared) VALUES ('optimize');"
                  "INSERT INTO base_segment(base_segment) VALUES ('optimize');"
                  "DETACH DATABASE z;")
        .value();
    test::run_raw_sql(file, "PRAGMA wal_checkpoint(TRUNCATE)");
    std::ofstream(dir / "fts5_built") << "1\n";
}

struct Data {
    test::TempDir temp;
    std::filesystem::path dir;
    std::shared_ptr<Store> store;
    double open_seconds = 0;
    double fill_seconds = 0;
    FillFigures figures;
    std::uintmax_t bytes = 0;

    explicit Data(int meetings) : dir(temp.path()) {
        if (is_large(meetings)) {
            dir = g_keep / ("search_meetings_" + std::to_string(meetings));
            std::filesystem::create_directories(dir);
        }
        if (!reuse()) build(meetings);
        build_baseline(dir);
    }

    // Built without the index (as a database from before it), then opened again: the opening marks
    // the index for its fill, which then runs as the upkeep task runs it; both times are reported.
    // The rows are written once per folder (kept in unfilled_copy); a later build (another index
    // layout: remove figures.txt) starts from that copy.
    void build(int meetings) {
        for (auto name : {"zub.db", "zub.db-wal", "zub.db-shm"}) std::filesystem::remove(dir / name);
        if (!std::filesystem::exists(unfilled_copy(dir) / "rows_written")) {
            std::filesystem::remove(dir / "fts5_built");
            open_store(dir).value().reset();
            test::run_raw_sql(dir / "zub.db",
                              test::forget_meeting_search_index_sql() +
                                  "DROP TRIGGER queue_on_segment; DROP TRIGGER busca_segmento_novo;"
                                  "DROP TRIGGER queue_on_meeting_new; DROP TRIGGER busca_reuniao_nova;");
            write_rows(dir / "zub.db", meetings);
            std::filesystem::remove_all(unfilled_copy(dir));
            std::filesystem::create_directories(unfilled_copy(dir));
            std::filesystem::copy_file(dir / "zub.db", unfilled_copy(dir) / "zub.db");
            std::ofstream(unfilled_copy(dir) / "rows_written") << "1\n";
        } else {
            std::filesystem::copy_file(unfilled_copy(dir) / "zub.db", dir / "zub.db");
        }
        auto start = Clock::now();
        store = open_store(dir).value();
        open_seconds = ms_since(start) / 1000;
        figures = complete_index(*store);
        fill_seconds = ms_since(start) / 1000;
        store->with([](db::Connection& db) { return db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }).value();
        bytes = std::filesystem::file_size(dir / "zub.db");
        std::ofstream(dir / "figures.txt")
            << open_seconds << " " << fill_seconds << " " << figures.longest_fill_step_ms << " "
            << figures.longest_merge_step_ms << " " << figures.steps_over_100ms << " " << figures.merge_seconds << "\n";
    }

    // A kept database of an earlier run, with the figures of its building.
    bool reuse() {
        std::ifstream in(dir / "figures.txt");
        if (!(in >> open_seconds >> fill_seconds >> figures.longest_fill_step_ms >> figures.longest_merge_step_ms >>
              figures.steps_over_100ms >> figures.merge_seconds))
            return false;
        store = open_store(dir).value();
        bytes = std::filesystem::file_size(dir / "zub.db");
        return true;
    }
};

Data& data(int meetings) {
    static std::map<int, std::unique_ptr<Data>> all;
    auto& d = all[meetings];
    if (!d) d = std::make_unique<Data>(meetings);
    return *d;
}

void report(benchmark::State& state, Data& d, std::size_t found) {
    state.counters["hits"] = double(found);
    state.counters["open_s"] = d.open_seconds;
    state.counters["fill_s"] = d.fill_seconds;
    state.counters["merge_s"] = d.figures.merge_seconds;
    state.counters["fill_step_max_ms"] = d.figures.longest_fill_step_ms;
    state.counters["merge_step_max_ms"] = d.figures.longest_merge_step_ms;
    state.counters["steps_over_100ms"] = d.figures.steps_over_100ms;
    state.counters["db_MB"] = double(d.bytes) / 1e6;
}

constexpr std::uint32_t kLimit = 12;

void search(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    for (auto _ : state) {
        auto hits = search_meeting_texts(*d.store, query, kLimit).value();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
}

// Drops a file's pages from the page cache (this file only, so the other programs on the machine
// keep theirs).
void drop_cached_pages(const std::filesystem::path& file) {
    for (auto name : {file, std::filesystem::path(file.string() + "-wal")}) {
        int fd = ::open(name.c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

// Pages the connection read from the file since the last call (the page cache's misses): what a
// cold search costs on any disk.
int pages_read(Store& store) {
    return store
        .with([](db::Connection& db) -> StorageResult<int> {
            int current = 0;
            int highest = 0;
            sqlite3_db_status(db.handle(), SQLITE_DBSTATUS_CACHE_MISS, &current, &highest, 1);
            return current;
        })
        .value();
}

void search_cold(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    int most_pages = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d.store.reset();
        d.store = open_store(d.dir).value();
        drop_cached_pages(d.dir / "zub.db");
        (void)pages_read(*d.store);
        state.ResumeTiming();
        auto hits = search_meeting_texts(*d.store, query, kLimit).value();
        state.PauseTiming();
        most_pages = std::max(most_pages, pages_read(*d.store));
        state.ResumeTiming();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
    state.counters["pages_read"] = most_pages;
}

// The baseline's search: per field, the newest rows whose folded text holds every word (a phrase
// of its trigrams each; FTS5's trigram tables match no word under three characters), the
// transcript's a meeting at a time; the hits read from the meetings and merged as the search
// merges them.
class Baseline {
public:
    explicit Baseline(const std::filesystem::path& dir)
        : db_(db::Connection::open((dir / "fts5_trigram.db").string()).value()) {
        db_.exec_batch("ATTACH DATABASE '" + (dir / "zub.db").string() + "' AS z").value();
    }

    std::vector<MeetingHit> search(std::string_view query, std::uint32_t limit) {
        auto words = search_words(query);
        std::string match;
        for (const auto& w : words) {
            std::string folded;
            for (char c : search_fold(w)) {
                if (c == '\\') continue;
                folded += c == '"' ? std::string("\"\"") : std::string(1, c);
            }
            if (!match.empty()) match += " AND ";
            match += '"' + folded + '"';
        }
        std::vector<MeetingHit> hits;
        const std::pair<MeetingHitField, const char*> fields[] = {
            {MeetingHitField::title, "title"}, {MeetingHitField::notes, "notes"}, {MeetingHitField::shared, "shared"}};
        for (const auto& [field, name] : fields) {
            auto st =
                db_.cached(std::string("SELECT m.id, m.title, m.started_at_ms, m.project_id FROM (SELECT rowid AS r "
                                       "FROM base_") +
                           name + " WHERE base_" + name +
                           " MATCH ?1 ORDER BY rowid DESC LIMIT ?2) JOIN z.meetings m ON m.rowid = r")
                    .value();
            st.bind_all(match, std::int64_t{limit});
            while (st.step().value())
                hits.push_back(MeetingHit{st.text(0), st.text(1), st.int64(2), st.optional_text(3), field, {}});
        }
        auto st = db_.cached(
                         "SELECT s.meeting_id, m.title, m.started_at_ms, m.project_id FROM (SELECT rowid AS r FROM "
                         "base_segment WHERE base_segment MATCH ?1 ORDER BY rowid DESC) JOIN z.transcript_segments s "
                         "ON s.id = r JOIN z.meetings m ON m.id = s.meeting_id")
                      .value();
        st.bind(1, match);
        std::set<std::string> seen;
        while (seen.size() < limit && st.step().value()) {
            if (seen.insert(st.text(0)).second) {
                hits.push_back(MeetingHit{
                    st.text(0), st.text(1), st.int64(2), st.optional_text(3), MeetingHitField::transcript, {}});
            }
        }
        return merge_meeting_hits(std::move(hits), limit);
    }

private:
    db::Connection db_;
};

void baseline(benchmark::State& state, const char* query, bool cold) {
    auto& d = data(static_cast<int>(state.range(0)));
    auto base = std::make_unique<Baseline>(d.dir);
    std::size_t found = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            base.reset();
            base = std::make_unique<Baseline>(d.dir);
            drop_cached_pages(d.dir / "fts5_trigram.db");
            drop_cached_pages(d.dir / "zub.db");
            state.ResumeTiming();
        }
        auto hits = base->search(query, kLimit);
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
    state.counters["base_MB"] = double(std::filesystem::file_size(d.dir / "fts5_trigram.db")) / 1e6;
}

// A database from before the index with some of its meetings indexed (a third, at most 20,000), as
// during the background fill: made once per size from the copy kept before the fill.
struct Filling {
    test::TempDir temp;
    std::shared_ptr<Store> store;

    explicit Filling(Data& d) {
        std::filesystem::copy_file(unfilled_copy(d.dir) / "zub.db", temp.path() / "zub.db");
        store = open_store(temp.path()).value();
        auto meetings =
            store
                ->with([](db::Connection& db) { return db.query_value<std::int64_t>("SELECT count(*) FROM meetings"); })
                .value()
                .value_or(0);
        auto wanted = std::min<std::int64_t>(meetings / 3, 20000);
        while (store
                   ->with([](db::Connection& db) {
                       return db.query_value<std::int64_t>(
                           "SELECT count(*) FROM meetings m, search_words_fill f WHERE (m.started_at_ms, m.id) >= "
                           "(f.started_at_ms, f.meeting_id)");
                   })
                   .value()
                   .value_or(0) < wanted) {
            if (!store->with([](db::Connection& db) { return fill_meeting_search_index_step(db); }).value()) break;
        }
    }
};

// Calls a trivial storage function from another thread, one after the other, and keeps the
// longest wait while it runs.
class OtherCalls {
public:
    explicit OtherCalls(Store& store)
        : thread_([this, &store] {
              while (!stop_) {
                  auto start = Clock::now();
                  (void)store.with([](db::Connection& db) { return db.query_value<std::int64_t>("SELECT 1"); });
                  longest_ = std::max(longest_.load(), ms_since(start));
                  std::this_thread::sleep_for(std::chrono::microseconds(200));
              }
          }) {}
    double stop() {
        stop_ = true;
        thread_.join();
        return longest_;
    }

private:
    std::atomic<bool> stop_ = false;
    std::atomic<double> longest_ = 0;
    std::thread thread_;
};

void search_filling(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    static std::map<int, std::unique_ptr<Filling>> all;
    auto& f = all[static_cast<int>(state.range(0))];
    if (!f) f = std::make_unique<Filling>(d);
    std::size_t found = 0;
    // The other calls run beside every search, started once: their thread is not timed.
    OtherCalls others(*f->store);
    for (auto _ : state) {
        auto hits = search_meeting_texts(*f->store, query, kLimit).value();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
    state.counters["other_call_max_ms"] = others.stop();
}

void scan(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    bool same = true;
    for (auto _ : state) {
        auto hits = test::scan_meeting_texts(*d.store, query, kLimit).value();
        state.PauseTiming();
        same = same && hits == search_meeting_texts(*d.store, query, kLimit).value();
        state.ResumeTiming();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
    state.counters["same_as_search"] = same ? 1 : 0;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000);
    for (auto n : g_large) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("max", [](const std::vector<double>& v) {
        return *std::max_element(v.begin(), v.end());
    });
}

// Registered from main, once --meetings is read.
void register_searches() {
    const std::pair<const char*, const char*> queries[] = {
        {"rare_one_word", "zebra"},
        {"rare_two_words", "ORÇAMENTO aprovado"},
        {"common_one_word", "cliente"},
        {"common_two_words", "prazo entrega"},
        {"common_three_words", "você semana custo"},
        {"rare_and_common", "cliente orcamento"},
        {"short_word", "eu"},
        {"short_word_without_match", "zq"},
        // Absent words made of the common words' pieces.
        {"absent_cliente_entrega", "clientregas"},
        {"absent_semana_analise", "semanálise"},
        {"absent_contrato_relatorio", "contratórios"},
        {"absent_reuniao_cliente", "reuniente"},
        {"absent_two_words", "prazega relatoriao"},
        {"absent_and_common", "cliente sprintrega"},
        // Such words planted deep in the meetings, and their one-letter variants.
        {"planted_segments", "contratório"},
        {"planted_notes", "CLIENTREGA"},
        {"planted_and_common", "contratorio cliente"},
        {"planted_variant", "contratória"},
        {"planted_titles", "clientrego"},
        // Word endings, pieces of the pasted links and of the long runs, an absent word of common
        // trigrams.
        {"ending_agem", "agem"},
        {"ending_cao", "ção"},
        {"link_piece", "prazo-de-entrega"},
        {"run_piece", "prazoentrega"},
        {"absent_analisao", "analisao"},
    };
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("search/") + name).c_str(), search, query)->Apply(sizes);
    }
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("cold/") + name).c_str(), search_cold, query)
            ->Apply(sizes)
            ->Iterations(5)
            ->Repetitions(3);
    }
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("fts5/") + name).c_str(), baseline, query, false)->Apply(sizes);
    }
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("fts5_cold/") + name).c_str(), baseline, query, true)
            ->Apply(sizes)
            ->Iterations(5)
            ->Repetitions(3);
    }
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("filling/") + name).c_str(), search_filling, query)
            ->Apply(sizes)
            ->Iterations(2);
    }
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("scan/") + name).c_str(), scan, query)->Apply(sizes)->Iterations(1);
    }
}

// A live segment write, with and without the index's triggers.
void write_segment(benchmark::State& state, bool indexed) {
    test::TempDir dir;
    auto store = open_store(dir.path()).value();
    if (!indexed) {
        store
            ->with([](db::Connection& db) {
                return db.exec_batch(
                    "DROP TRIGGER search_segment_added; DROP TRIGGER search_segment_changed;"
                    "DROP TRIGGER search_segment_removed;");
            })
            .value();
    }
    store
        ->with([](db::Connection& db) {
            return db.exec_batch("INSERT INTO meetings (id, title, started_at_ms) VALUES ('live', 'Ao vivo', 1)");
        })
        .value();
    std::int64_t seq = 0;
    for (auto _ : state) {
        ++seq;
        auto r = upsert_room_segment(
            *store, "live", seq, seq * 1000,
            "então a equipe decidiu que a entrega do relatório fica para a próxima semana " + std::to_string(seq),
            std::nullopt, std::nullopt, false);
        if (!r) state.SkipWithError("write failed");
    }
}
void BM_upsert_room_segment_with_index(benchmark::State& state) {
    write_segment(state, true);
}
void BM_upsert_room_segment_without_index(benchmark::State& state) {
    write_segment(state, false);
}
BENCHMARK(BM_upsert_room_segment_with_index)->Unit(benchmark::kMicrosecond)->Iterations(3000);
BENCHMARK(BM_upsert_room_segment_without_index)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--meetings=", 11) == 0) {
            for (const char* at = argv[i] + 11; *at;) {
                g_large.push_back(std::atoi(at));
                at = std::strchr(at, ',');
                if (!at) break;
                ++at;
            }
        }
        if (std::strncmp(argv[i], "--keep=", 7) == 0) g_keep = argv[i] + 7;
    }
    if (g_keep.empty()) g_keep = std::filesystem::canonical("/proc/self/exe").parent_path();
    register_searches();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

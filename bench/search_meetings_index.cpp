// The meeting search through its index at 1,000 and 10,000 meetings (and 100,000 or 1,000,000 with
// --meetings=N, or both with --meetings=100000,1000000) of 20 segments each, for rare, common and
// short words and for absent words made of the common words' pieces (every trigram of some is in
// most segments): warm (search/), with the file's pages dropped from the page cache and a fresh
// connection (cold/), while the index of a database from before it is being filled (filling/, a
// third of its meetings indexed, at most 20,000), and the plain scan of every row with sem_acento and LIKE that
// the index replaces (scan/, the bare baseline); the time the first opening of a database from
// before the index takes (open_s) and the time until its index is complete (fill_s); the cost of
// a live segment write with the index's triggers against the same write without them. Goal: every
// search at most 20 ms warm and 50 ms cold at 1,000,000 meetings.
//
// The databases of the large cases take long to build (most of an hour at 1,000,000 meetings):
// each is built once into the folder of this program (or --keep=DIR) and reused by later runs.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "storage/meeting_search.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zub;

constexpr int kSegmentsPerMeeting = 20;
std::vector<int> g_large;  // --meetings=N[,M...] adds cases of N (and M...) meetings

const char* const kCommon[] = {"reunião", "cliente", "prazo", "entrega",  "ação",    "decisão",   "equipe", "próxima",
                               "semana",  "revisão", "custo", "contrato", "análise", "relatório", "sprint", "você"};

struct FillFigures {
    double longest_fill_step_ms = 0;
    double longest_merge_step_ms = 0;
    int steps_over_100ms = 0;
    double merge_seconds = 0;
};

// Drives the background fill of a freshly opened database to completion, step after step as the
// app's upkeep task does (without its pauses), then merges the index; notes the longest step (the
// longest the fill holds the lock).
FillFigures complete_index(Store& store) {
    FillFigures out;
    auto timed = [&](double& longest, auto step) {
        auto start = std::chrono::steady_clock::now();
        bool more = store.with(step).value();
        auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        longest = std::max(longest, ms);
        if (ms > 100) ++out.steps_over_100ms;
        return more;
    };
    while (timed(out.longest_fill_step_ms, [](db::Connection& db) { return fill_meeting_search_index_step(db); })) {
    }
    auto start = std::chrono::steady_clock::now();
    bool first = true;
    while (timed(out.longest_merge_step_ms,
                 [&](db::Connection& db) { return merge_meeting_search_index_step(db, first ? -32 : 32); })) {
        first = false;
    }
    out.merge_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return out;
}

// Where the large cases' databases are built once and reused: --keep=DIR, else this program's folder.
std::filesystem::path g_keep;

bool is_large(int meetings) {
    return std::ranges::find(g_large, meetings) != g_large.end();
}

// The copy of a large case's database as it was before its index was filled.
std::filesystem::path unfilled_copy(const std::filesystem::path& dir) {
    return dir / "before_index";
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
            if (reuse()) return;
        }
        // Built without the index (as a database from before it), then opened again: the opening
        // fills the index once, and that time is reported.
        store = open_store(dir).value();
        store.reset();
        std::string drop =
            "DROP TRIGGER search_meeting_added; DROP TRIGGER search_meeting_changed; DROP TRIGGER "
            "search_meeting_removed;"
            "DROP TRIGGER search_segment_added; DROP TRIGGER search_segment_changed; DROP TRIGGER "
            "search_segment_removed;"
            "DROP TABLE search_grams_title; DROP TABLE search_grams_notes; DROP TABLE search_grams_shared;"
            "DROP TABLE search_grams_segment; DROP TABLE search_meeting_keys; DROP TABLE search_grams_fill;"
            "DROP TRIGGER queue_on_segment; DROP TRIGGER busca_segmento_novo;"
            "DROP TRIGGER queue_on_meeting_new; DROP TRIGGER busca_reuniao_nova;";
        std::mt19937 rng(42);
        auto word = [&] { return std::string(kCommon[rng() % std::size(kCommon)]); };
        std::string script = drop + "BEGIN;";
        test::run_raw_sql(dir / "zub.db", script + "COMMIT;");
        // Rows go in through one raw connection in a single transaction.
        std::string rows = "BEGIN;";
        for (int m = 0; m < meetings; ++m) {
            auto id = "m" + std::to_string(m);
            std::string notes;
            for (int i = 0; i < 30; ++i) notes += word() + " ";
            rows += "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES ('" + id +
                    "', 'Reunião " + word() + " " + std::to_string(m) + "', " +
                    std::to_string(1'700'000'000'000 + std::int64_t{m} * 60'000) + ", '" + notes +
                    "', 'Notas: " + word() + "');";
            for (int s = 0; s < kSegmentsPerMeeting; ++s) {
                std::string text = "Então ";
                for (int i = 0; i < 12; ++i) text += word() + " ";
                // Rare: one segment in 5,000 holds "orçamento aprovado"; "zebra" one in 50,000.
                int n = m * kSegmentsPerMeeting + s;
                if (n % 5000 == 0) text += "orçamento aprovado";
                if (n % 50000 == 7) text += " zebra";
                rows += "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('" + id +
                        "', 'them', " + std::to_string(s * 1000) + ", '" + text + "');";
            }
            if (rows.size() > (8u << 20)) {
                test::run_raw_sql(dir / "zub.db", rows + "COMMIT;");
                rows = "BEGIN;";
            }
        }
        test::run_raw_sql(dir / "zub.db", rows + "COMMIT;");
        test::run_raw_sql(dir / "zub.db", "PRAGMA wal_checkpoint(TRUNCATE);");
        std::filesystem::remove_all(unfilled_copy(dir));
        std::filesystem::create_directories(unfilled_copy(dir));
        std::filesystem::copy_file(dir / "zub.db", unfilled_copy(dir) / "zub.db");
        auto start = std::chrono::steady_clock::now();
        store = open_store(dir).value();
        open_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        figures = complete_index(*store);
        fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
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

// The plain search the index replaces: one statement per field over every row, sem_acento and
// LIKE, each limited to the page (the transcript grouped by meeting).
std::vector<MeetingHit> scan_search(Store& store, std::string_view query, std::uint32_t limit) {
    auto words = search_words(query);
    std::vector<std::string> patterns;
    for (const auto& w : words) patterns.push_back(search_pattern(w));
    std::vector<MeetingHit> hits;
    auto read = [&](const std::string& sql, MeetingHitField field) {
        store
            .with([&](db::Connection& db) -> StorageResult<void> {
                auto st = ZUB_TRY(db.prepare(sql));
                int i = 0;
                for (const auto& p : patterns) st.bind(++i, p);
                st.bind(++i, static_cast<std::int64_t>(limit));
                while (ZUB_TRY(st.step())) {
                    auto [id, title, started, project, text] = ZUB_TRY(
                        (st.row<std::string, std::string, std::int64_t, std::optional<std::string>, std::string>()));
                    auto snippet =
                        field == MeetingHitField::title ? std::string() : meeting_excerpt(text, words.front());
                    hits.push_back(MeetingHit{id, title, started, project, field, snippet});
                }
                return {};
            })
            .value();
    };
    const std::pair<MeetingHitField, std::string> fields[] = {{MeetingHitField::title, "title"},
                                                              {MeetingHitField::notes, "notes"},
                                                              {MeetingHitField::shared, "shared_notes"}};
    for (const auto& [field, column] : fields) {
        read("SELECT id, title, started_at_ms, project_id, " + column + " FROM meetings WHERE " +
                 condicoes_like_sem_acento(column, words.size()) + " ORDER BY started_at_ms DESC LIMIT ?",
             field);
    }
    read(
        "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM transcript_segments s "
        "JOIN meetings m ON m.id = s.meeting_id WHERE " +
            condicoes_like_sem_acento("s.text", words.size()) + " GROUP BY m.id ORDER BY m.started_at_ms DESC LIMIT ?",
        MeetingHitField::transcript);
    return merge_meeting_hits(std::move(hits), limit);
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

void search(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    for (auto _ : state) {
        auto hits = search_meeting_texts(*d.store, query, 12).value();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
}

// Drops the database's pages from the page cache (this file only, so the other programs on the
// machine keep theirs).
void drop_cached_pages(const std::filesystem::path& folder) {
    for (auto name : {"zub.db", "zub.db-wal"}) {
        int fd = ::open((folder / name).c_str(), O_RDONLY);
        if (fd < 0) continue;
        ::fdatasync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

void search_cold(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    for (auto _ : state) {
        state.PauseTiming();
        d.store.reset();
        d.store = open_store(d.dir).value();
        drop_cached_pages(d.dir);
        state.ResumeTiming();
        auto hits = search_meeting_texts(*d.store, query, 12).value();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
}

// A database from before the index with some of its meetings indexed (a third, at most 20,000), as
// during the background fill: made once per size from the copy kept before the fill (for the small cases, from the
// database itself with its index dropped).
struct Filling {
    test::TempDir temp;
    std::shared_ptr<Store> store;

    explicit Filling(Data& d) {
        auto source = std::filesystem::exists(unfilled_copy(d.dir) / "zub.db") ? unfilled_copy(d.dir) / "zub.db"
                                                                               : d.dir / "zub.db";
        d.store->with([](db::Connection& db) { return db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }).value();
        std::filesystem::copy_file(source, temp.path() / "zub.db");
        if (source == d.dir / "zub.db") {
            test::run_raw_sql(temp.path() / "zub.db",
                              "DROP TRIGGER search_meeting_added; DROP TRIGGER search_meeting_changed; "
                              "DROP TRIGGER search_meeting_removed; DROP TRIGGER search_segment_added; "
                              "DROP TRIGGER search_segment_changed; DROP TRIGGER search_segment_removed; "
                              "DROP TABLE search_grams_title; DROP TABLE search_grams_notes; "
                              "DROP TABLE search_grams_shared; DROP TABLE search_grams_segment; "
                              "DROP TABLE search_meeting_keys; DROP TABLE search_grams_fill;");
        }
        store = open_store(temp.path()).value();
        auto meetings =
            store
                ->with([](db::Connection& db) { return db.query_value<std::int64_t>("SELECT count(*) FROM meetings"); })
                .value()
                .value_or(0);
        std::int64_t done = 0;
        while (done < std::min<std::int64_t>(meetings / 3, 20000)) {
            auto more = store->with([](db::Connection& db) { return fill_meeting_search_index_step(db, 256); }).value();
            done += 256;
            if (!more) break;
        }
    }
};

void search_filling(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    static std::map<int, std::unique_ptr<Filling>> all;
    auto& f = all[static_cast<int>(state.range(0))];
    if (!f) f = std::make_unique<Filling>(d);
    std::size_t found = 0;
    for (auto _ : state) {
        auto hits = search_meeting_texts(*f->store, query, 12).value();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
}

void scan(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    for (auto _ : state) {
        auto hits = scan_search(*d.store, query, 12);
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    report(state, d, found);
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000);
    for (auto n : g_large) b->Arg(n);
    b->Unit(benchmark::kMillisecond)->UseRealTime()->ComputeStatistics("p99", [](const std::vector<double>& v) {
        auto sorted = v;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min(sorted.size() - 1, sorted.size() * 99 / 100)];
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
        {"short_word_scan", "eu"},
        {"short_word_without_match", "zq"},
        // Absent words made of the common words' pieces.
        {"absent_cliente_entrega", "clientrega"},
        {"absent_semana_analise", "semanálise"},
        {"absent_contrato_relatorio", "contratório"},
        {"absent_reuniao_cliente", "reuniente"},
        {"absent_two_words", "prazega relatoriao"},
        {"absent_and_common", "cliente sprintrega"},
    };
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("search/") + name).c_str(), search, query)->Apply(sizes);
    }
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("cold/") + name).c_str(), search_cold, query)
            ->Apply(sizes)
            ->Iterations(5);
    }
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("filling/") + name).c_str(), search_filling, query)->Apply(sizes);
    }
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("scan/") + name).c_str(), scan, query)->Apply(sizes)->Iterations(2);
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

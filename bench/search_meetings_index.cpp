// The meeting search through its trigram index at 1,000 and 10,000 meetings (and 100,000 with
// --meetings=100000) of 20 segments each, for rare and common words; the time the opening takes to
// index such a database once; the cost of a live segment write with the index's triggers against
// the same write without them. Goal: under 20 ms per search at 100,000 meetings.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "storage/meeting_search.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zub;

constexpr int kSegmentsPerMeeting = 20;
int g_large = 0;  // --meetings=N adds a case of N meetings

const char* const kCommon[] = {"reunião", "cliente", "prazo", "entrega",  "ação",    "decisão",   "equipe", "próxima",
                               "semana",  "revisão", "custo", "contrato", "análise", "relatório", "sprint", "você"};

struct Data {
    test::TempDir dir;
    std::shared_ptr<Store> store;
    double fill_seconds = 0;
    std::uintmax_t bytes = 0;

    explicit Data(int meetings) {
        // Built without the index (as a database from before it), then opened again: the opening
        // fills the index once, and that time is reported.
        store = open_store(dir.path()).value();
        store.reset();
        std::string drop =
            "DROP TRIGGER search_meeting_added; DROP TRIGGER search_meeting_changed; DROP TRIGGER "
            "search_meeting_removed;"
            "DROP TRIGGER search_segment_added; DROP TRIGGER search_segment_changed; DROP TRIGGER "
            "search_segment_removed;"
            "DROP TABLE search_meeting_title; DROP TABLE search_meeting_notes; DROP TABLE search_meeting_shared;"
            "DROP TABLE search_segment_text; DROP TABLE search_meeting_keys;"
            "DROP TRIGGER queue_on_segment; DROP TRIGGER busca_segmento_novo;"
            "DROP TRIGGER queue_on_meeting_new; DROP TRIGGER busca_reuniao_nova;";
        std::mt19937 rng(42);
        auto word = [&] { return std::string(kCommon[rng() % std::size(kCommon)]); };
        std::string script = drop + "BEGIN;";
        test::run_raw_sql(dir.path() / "zub.db", script + "COMMIT;");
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
                test::run_raw_sql(dir.path() / "zub.db", rows + "COMMIT;");
                rows = "BEGIN;";
            }
        }
        test::run_raw_sql(dir.path() / "zub.db", rows + "COMMIT;");
        auto start = std::chrono::steady_clock::now();
        store = open_store(dir.path()).value();
        fill_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        store->with([](db::Connection& db) { return db.exec_batch("PRAGMA wal_checkpoint(TRUNCATE)"); }).value();
        bytes = std::filesystem::file_size(dir.path() / "zub.db");
    }
};

Data& data(int meetings) {
    static std::map<int, std::unique_ptr<Data>> all;
    auto& d = all[meetings];
    if (!d) d = std::make_unique<Data>(meetings);
    return *d;
}

void search(benchmark::State& state, const char* query) {
    auto& d = data(static_cast<int>(state.range(0)));
    std::size_t found = 0;
    for (auto _ : state) {
        auto hits = search_meeting_texts(*d.store, query, 12).value();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = double(found);
    state.counters["open_fill_s"] = d.fill_seconds;
    state.counters["db_MB"] = double(d.bytes) / 1e6;
}

void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000);
    if (g_large > 0) b->Arg(g_large);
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
    };
    for (const auto& [name, query] : queries) {
        benchmark::RegisterBenchmark((std::string("search/") + name).c_str(), search, query)->Apply(sizes);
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
        if (std::strncmp(argv[i], "--meetings=", 11) == 0) g_large = std::atoi(argv[i] + 11);
    }
    register_searches();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}

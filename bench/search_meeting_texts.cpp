// The meeting search over 10,000 meetings and 1,000,000 transcript segments with a two-word
// query. Every statement is a scan that calls sem_acento once per row (a leading "%" cannot use
// an index), so the program reports rows scanned per second and compares the transcript scan with
// the same scan without sem_acento (plain LIKE, ASCII case folding only). Goal: under 300 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "storage/meeting_search.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace zub;

constexpr int kMeetings = 10'000;
constexpr int kSegmentsPerMeeting = 100;
constexpr double kRows = double(kMeetings) * (kSegmentsPerMeeting + 3);  // segments + three meeting fields

const char* const kWords[] = {"reunião", "cliente", "prazo", "entrega",  "ação",    "decisão",   "equipe", "próxima",
                              "semana",  "revisão", "custo", "contrato", "análise", "relatório", "sprint", "você"};

struct Data {
    test::TempDir dir;
    std::shared_ptr<Store> store;

    Data() {
        store = open_store(dir.path()).value();
        std::mt19937 rng(42);
        auto word = [&] { return std::string(kWords[rng() % std::size(kWords)]); };
        auto filled = store->with([&](db::Connection& db) -> StorageResult<void> {
            // The search reads the tables directly; the upload-queue and full-text triggers only slow
            // the filling down, so they are left out of this database.
            ZUB_TRY_VOID(
                db.exec_batch("DROP TRIGGER queue_on_segment; DROP TRIGGER busca_segmento_novo; "
                              "DROP TRIGGER queue_on_meeting_new; DROP TRIGGER busca_reuniao_nova;"));
            auto tx = ZUB_TRY(db.begin());
            auto meeting = ZUB_TRY(db.prepare(
                "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, ?3, ?4, ?5)"));
            auto segment = ZUB_TRY(db.prepare(
                "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'them', ?2, ?3)"));
            for (int m = 0; m < kMeetings; ++m) {
                auto id = "m" + std::to_string(m);
                std::string notes;
                for (int i = 0; i < 40; ++i) notes += word() + " ";
                meeting.reset();
                meeting.bind_all(id, "Reunião " + word() + " " + std::to_string(m), std::int64_t{1'700'000'000'000} + m,
                                 notes, "Notas compartilhadas: " + word() + " e " + word());
                ZUB_TRY_VOID(meeting.run());
                for (int s = 0; s < kSegmentsPerMeeting; ++s) {
                    std::string text = "Então ";
                    for (int i = 0; i < 8; ++i) text += word() + " ";
                    // A few segments hold the two searched words together.
                    if ((m * kSegmentsPerMeeting + s) % 5000 == 0) text += "orçamento aprovado";
                    segment.reset();
                    segment.bind_all(id, s * 1000, text);
                    ZUB_TRY_VOID(segment.run());
                }
            }
            return tx.commit();
        });
        if (!filled) throw std::runtime_error("fill failed");
    }
};

Data& data() {
    static Data d;
    return d;
}

void BM_search_meeting_texts_two_words(benchmark::State& state) {
    auto& d = data();
    std::size_t found = 0;
    for (auto _ : state) {
        auto hits = search_meeting_texts(*d.store, "ORÇAMENTO aprovado", 20).value();
        found = hits.size();
        benchmark::DoNotOptimize(hits);
    }
    state.counters["hits"] = double(found);
    state.counters["rows_per_s"] = benchmark::Counter(kRows * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_search_meeting_texts_two_words)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transcript statement alone, as the search runs it, and the same scan without sem_acento.
void transcript_scan(benchmark::State& state, bool folded) {
    auto& d = data();
    std::string column = folded ? "sem_acento(s.text)" : "s.text";
    auto sql =
        "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM transcript_segments s "
        "JOIN meetings m ON m.id = s.meeting_id WHERE " +
        column + " LIKE ?1 ESCAPE '\\' AND " + column +
        " LIKE ?2 ESCAPE '\\' GROUP BY m.id ORDER BY m.started_at_ms DESC LIMIT 20";
    for (auto _ : state) {
        auto rows = d.store->with([&](db::Connection& db) -> StorageResult<std::int64_t> {
            auto st = ZUB_TRY(db.prepare(sql));
            st.bind_all(folded ? "%orcamento%" : "%orçamento%", "%aprovado%");
            std::int64_t n = 0;
            while (ZUB_TRY(st.step())) ++n;
            return n;
        });
        if (!rows) state.SkipWithError("scan failed");
    }
    state.counters["rows_per_s"] = benchmark::Counter(
        double(kMeetings) * kSegmentsPerMeeting * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_transcript_scan_sem_acento(benchmark::State& state) {
    transcript_scan(state, true);
}
BENCHMARK(BM_transcript_scan_sem_acento)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_transcript_scan_plain_like(benchmark::State& state) {
    transcript_scan(state, false);
}
BENCHMARK(BM_transcript_scan_plain_like)->Unit(benchmark::kMillisecond)->UseRealTime();

// What would reach the goal: a trigram full-text table over the folded text, which SQLite's LIKE
// can use as an index for patterns of three or more characters. Built here on the side (about a
// second per 100,000 rows); the scan then touches only the candidate rows.
void BM_transcript_trigram_index(benchmark::State& state) {
    auto& d = data();
    static bool built = false;
    if (!built) {
        d.store
            ->with([](db::Connection& db) {
                return db.exec_batch(
                    "CREATE VIRTUAL TABLE bench_trigram USING fts5(folded, tokenize = 'trigram');"
                    "INSERT INTO bench_trigram (rowid, folded) SELECT id, sem_acento(text) FROM transcript_segments;");
            })
            .value();
        built = true;
    }
    auto sql =
        "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM bench_trigram t "
        "JOIN transcript_segments s ON s.id = t.rowid JOIN meetings m ON m.id = s.meeting_id "
        "WHERE t.folded LIKE ?1 AND t.folded LIKE ?2 GROUP BY m.id ORDER BY m.started_at_ms DESC LIMIT 20";
    std::int64_t found = 0;
    for (auto _ : state) {
        auto rows = d.store->with([&](db::Connection& db) -> StorageResult<std::int64_t> {
            auto st = ZUB_TRY(db.prepare(sql));
            st.bind_all("%orcamento%", "%aprovado%");
            std::int64_t n = 0;
            while (ZUB_TRY(st.step())) ++n;
            return n;
        });
        if (!rows) state.SkipWithError("scan failed");
        found = rows.value_or(0);
    }
    state.counters["hits"] = double(found);
}
BENCHMARK(BM_transcript_trigram_index)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

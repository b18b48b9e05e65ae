// The three full-text searches over 100,000 indexed texts each: the chat list search (100,000
// chat messages), the notebook search (100,000 notebook notes) and the chat's source search
// (100,000 transcript segments plus the notes), with the limits their callers pass (200; 24 and
// 10). Goal: under 20 ms each. The corpus is built once (about a minute) in a temp folder.
// BM_notebook_search_command runs the `notebook_search` command body over the same database:
// its difference from BM_search_notes is what the command adds (goal: under 1 ms).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "commands/notebook.hpp"
#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace {

constexpr int kTexts = 100'000;

// Filler words spread evenly (each in about 0.15% of the texts) and four planted words whose
// share of the texts is known: what a search costs depends mostly on how many texts match,
// since every match is ranked (bm25) before the best ones are kept.
struct Planted {
    const char* word;
    double share;
};
constexpr Planted kPlanted[] = {{"auditoria", 0.001}, {"orçamento", 0.02}, {"contrato", 0.10}, {"reunião", 0.50}};

std::string sentence(std::mt19937& rng, int length) {
    std::uniform_int_distribution<int> filler(0, 19'999);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::string out;
    for (int i = 0; i < length; ++i) {
        if (!out.empty()) out += ' ';
        out += "palavra" + std::to_string(filler(rng));
    }
    for (const auto& p : kPlanted) {
        if (u(rng) < p.share) out += std::string(" ") + p.word;
    }
    return out;
}

struct Corpus {
    zub::test::TestApp app;
    std::shared_ptr<zub::Store> store;

    Corpus() {
        store = app.app().state<zub::Store>();
        std::mt19937 rng(42);
        auto filled = store->with([&](zub::db::Connection& db) -> zub::StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            auto chat =
                ZUB_TRY(db.prepare("INSERT INTO chats (id, folder_id, title, created_at_ms, updated_at_ms) "
                                   "VALUES (?1, NULL, '', 1, 1)"));
            for (int c = 0; c < 1000; ++c) {
                chat.reset();
                chat.bind_all("chat" + std::to_string(c));
                ZUB_TRY_VOID(chat.run());
            }
            auto message = ZUB_TRY(
                db.prepare("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES (?1, 'user', ?2, 1)"));
            auto note =
                ZUB_TRY(db.prepare("INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, "
                                   "updated_at_ms) VALUES (?1, NULL, ?2, ?3, 1, 1)"));
            auto segment = ZUB_TRY(db.prepare(
                "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES (?1, 'me', ?2, ?3)"));
            for (int i = 0; i < kTexts; ++i) {
                message.reset();
                message.bind_all("chat" + std::to_string(i % 1000), sentence(rng, 30));
                ZUB_TRY_VOID(message.run());
                note.reset();
                note.bind_all("nota" + std::to_string(i), sentence(rng, 4), sentence(rng, 80));
                ZUB_TRY_VOID(note.run());
                segment.reset();
                segment.bind_all("reuniao" + std::to_string(i % 2000), std::int64_t{i} * 1000, sentence(rng, 20));
                ZUB_TRY_VOID(segment.run());
            }
            return tx.commit();
        });
        if (!filled) throw std::runtime_error("corpus");
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

// By share of matching texts: 0.1%, 2%, 10%, 50%, and two words (2% and 10%: about 0.2%).
const char* kQueries[] = {"auditoria", "orçamento", "contrato", "reunião", "orçamento contrato"};

void BM_search_chat_messages(benchmark::State& state) {
    auto& c = corpus();
    auto q = zub::fts_query(kQueries[state.range(0)]).value();
    for (auto _ : state) benchmark::DoNotOptimize(zub::search_chat_messages(*c.store, q, 200).value());
    state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_search_chat_messages)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_search_notes(benchmark::State& state) {
    auto& c = corpus();
    auto q = zub::fts_query(kQueries[state.range(0)]).value();
    for (auto _ : state) benchmark::DoNotOptimize(zub::search_notes(*c.store, q, 200).value());
    state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_search_notes)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_notebook_search_command(benchmark::State& state) {
    auto& c = corpus();
    const zub::Args args(c.app.app(), "notebook_search", nlohmann::json{{"text", kQueries[state.range(0)]}});
    for (auto _ : state) benchmark::DoNotOptimize(zub::commands::notebook_search(args).value());
    state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_notebook_search_command)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_search_hits(benchmark::State& state) {
    auto& c = corpus();
    auto q = zub::fts_query_any(kQueries[state.range(0)], 8).value();
    const std::vector<std::string> kinds = {"notes",       "shared",       "notebook",
                                            "lousa_notes", "lousa_shared", "lousa_notebook"};
    for (auto _ : state) benchmark::DoNotOptimize(zub::search_hits(*c.store, q, 24, 10, kinds).value());
    state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_search_hits)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// The bare baseline: the index alone, every match ranked (bm25) and the best 200 kept, no join,
// no snippet: what ranking the whole match set costs by itself.
void BM_bare_rank_all_matches(benchmark::State& state) {
    auto& c = corpus();
    auto q = zub::fts_query(kQueries[state.range(0)]).value();
    for (auto _ : state) {
        auto rows = c.store->with([&](zub::db::Connection& db) {
            return db.query_column<std::int64_t>(
                "SELECT rowid FROM busca_documentos WHERE busca_documentos MATCH ?1 "
                "ORDER BY bm25(busca_documentos) LIMIT 200",
                q);
        });
        benchmark::DoNotOptimize(rows.value());
    }
    state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_bare_rank_all_matches)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

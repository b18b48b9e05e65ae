// The notebook's and the whiteboards' bounds, through the command bodies over a real SQLite
// file: `notebook_tree` over 1,000 folders and 10,000 notes (goal: under 15 ms), a 10 MiB image
// read from its data URL (under 30 ms) and `whiteboard_save` of a 20 MiB drawing (under 150 ms).
#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "commands/args.hpp"
#include "commands/lousas.hpp"
#include "commands/notebook.hpp"
#include "lib/base64.hpp"
#include "lib/json/strict.hpp"
#include "lousa_imagens/data_url.hpp"
#include "storage/notebook.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace {

using namespace zub;
using nlohmann::json;

struct Notebook {
    test::TestApp t;

    Notebook() {
        auto store = t.app().state<Store>();
        auto filled = store->with([&](db::Connection& db) -> StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            auto folder =
                ZUB_TRY(db.prepare("INSERT INTO notebook_folders (id, parent_id, name, created_at_ms, updated_at_ms) "
                                   "VALUES (?1, ?2, ?3, 1, 1)"));
            for (int i = 0; i < 1000; ++i) {
                folder.reset();
                std::optional<std::string> parent;
                if (i >= 10) parent = "pasta" + std::to_string(i / 10);
                folder.bind_all("pasta" + std::to_string(i), parent, "Pasta número " + std::to_string(i));
                ZUB_TRY_VOID(folder.run());
            }
            auto note =
                ZUB_TRY(db.prepare("INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, "
                                   "updated_at_ms) VALUES (?1, ?2, ?3, ?4, 1, 1)"));
            const std::string body(2000, 'b');
            for (int i = 0; i < 10'000; ++i) {
                note.reset();
                note.bind_all("nota" + std::to_string(i), "pasta" + std::to_string(i % 1000),
                              "Anotação de reunião " + std::to_string(i), body);
                ZUB_TRY_VOID(note.run());
            }
            return tx.commit();
        });
        if (!filled) throw std::runtime_error("notebook");
    }
};

void BM_notebook_tree(benchmark::State& state) {
    static Notebook n;
    const Args args(n.t.app(), "notebook_tree", json::object());
    for (auto _ : state) {
        auto tree = commands::notebook_tree(args).value();
        benchmark::DoNotOptimize(zub::json::compact(tree));  // as the bridge writes an answer
    }
}
BENCHMARK(BM_notebook_tree)->Unit(benchmark::kMillisecond);

// The listing as records (both lists under one lock; the chat's notebook context reads it). The
// command no longer goes this way: its answer is written as text straight from the rows.
void BM_notebook_listing(benchmark::State& state) {
    static Notebook n;
    auto store = n.t.app().state<Store>();
    for (auto _ : state) benchmark::DoNotOptimize(notebook_listing(*store).value());
}
BENCHMARK(BM_notebook_listing)->Unit(benchmark::kMillisecond);

// The records built as a tree and written as text: what the answer cost when it was made so.
void BM_notebook_tree_json(benchmark::State& state) {
    static Notebook n;
    auto tree = notebook_listing(*n.t.app().state<Store>()).value();
    for (auto _ : state) benchmark::DoNotOptimize(zub::json::compact(tree.to_json()));
}
BENCHMARK(BM_notebook_tree_json)->Unit(benchmark::kMillisecond);

void BM_read_data_url_10_mib(benchmark::State& state) {
    const std::string text = "data:image/png;base64," + base64::encode(std::string(10'485'760, '\x5a'));
    for (auto _ : state) benchmark::DoNotOptimize(lousa_imagens::ler_data_url(text).value());
}
BENCHMARK(BM_read_data_url_10_mib)->Unit(benchmark::kMillisecond);

void BM_whiteboard_save_20_mib(benchmark::State& state) {
    static test::TestApp t;
    const Args args(t.app(), "whiteboard_save",
                    json{{"id", "lousa1"}, {"elements", std::string(commands::kMaxBoardBytes, 'e')}});
    for (auto _ : state) benchmark::DoNotOptimize(commands::whiteboard_save(args).value());
}
BENCHMARK(BM_whiteboard_save_20_mib)->Unit(benchmark::kMillisecond);

}  // namespace

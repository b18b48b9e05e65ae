// A plugin's data at its limits: a write with 10,000 keys and 50 MiB stored (the quota is summed
// at every write; goal under 5 ms) and a listing by prefix over 10,000 keys (goal under 5 ms).
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "plugins/dados/dados.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace {

struct Filled {
    zub::test::TempDir dir;
    std::shared_ptr<zub::Store> store;

    // 10,000 keys under ten prefixes, 5,200 bytes each: 52 MB of stored values.
    Filled() {
        store = zub::open_store(dir.path()).value();
        auto ok = store->with([](zub::db::Connection& db) {
            return db.exec_batch(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999)
INSERT INTO plugin_dados SELECT 'p', 'g' || (i % 10) || '/k' || i, '"' || hex(randomblob(2599)) || '"', 1 FROM n;
)sql");
        });
        if (!ok) throw std::runtime_error("fill");
    }
};

Filled& filled() {
    static Filled f;
    return f;
}

void BM_plugin_data_rewrite_at_quota(benchmark::State& state) {
    auto& f = filled();
    const nlohmann::json value = std::string(100, 'v');
    for (auto _ : state) {
        auto r = zub::plugins::gravar_dado_do_plugin(*f.store, "p", "g1/k1", value);
        if (!r) state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_plugin_data_rewrite_at_quota)->Unit(benchmark::kMillisecond);

void BM_plugin_data_list_prefix(benchmark::State& state) {
    auto& f = filled();
    for (auto _ : state) {
        auto keys = zub::plugins::listar_dados_do_plugin(*f.store, "p", "g7/");
        if (!keys || keys->size() != 1000) state.SkipWithError("listing failed");
    }
}
BENCHMARK(BM_plugin_data_list_prefix)->Unit(benchmark::kMillisecond);

}  // namespace

// Lookup in the embedded-file table: one SipHash-1-3 over the key and one comparison, no
// allocation. Goal: under 100 ns for a typical key.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "config/embedded_files.hpp"
#include "support/embedded_table_builder.hpp"

namespace {

// A table shaped like the interface's build: 240 files under /assets/ and /excalidraw/fonts/.
const zub::test::BuiltTable& typical_table() {
    static auto table = [] {
        std::vector<zub::test::TableFile> files;
        files.push_back({"/index.html", "<!doctype html><html></html>"});
        for (int i = 0; i < 214; ++i) files.push_back({"/assets/chunk" + std::to_string(i) + "-DRTdxr2u.js", "x"});
        for (int i = 0; i < 25; ++i)
            files.push_back({"/excalidraw/fonts/Family" + std::to_string(i) + "/Font-Regular.woff2", "f"});
        return zub::test::BuiltTable::build(std::move(files), 1);
    }();
    return *table;
}

void BM_lookup_hit(benchmark::State& state) {
    auto files = typical_table().files();
    const std::string key = "/assets/chunk117-DRTdxr2u.js";
    for (auto _ : state) {
        auto hit = files.stored(key);
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_lookup_hit);

void BM_lookup_miss(benchmark::State& state) {
    auto files = typical_table().files();
    const std::string key = "/assets/chunk117-DRTdxr2X.js";
    for (auto _ : state) {
        auto hit = files.stored(key);
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_lookup_miss);

void BM_lookup_compiled_page(benchmark::State& state) {
    auto files = zub::config::EmbeddedFiles::compiled_in();
    const std::string key = "/index.html";
    for (auto _ : state) {
        auto hit = files.stored(key);
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_lookup_compiled_page);

}  // namespace

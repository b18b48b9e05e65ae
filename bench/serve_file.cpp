// Serving a 1 MB script from the embedded table against calling the brotli decoder directly on
// the same stream. Goal: serve_file within 1.2x of the raw decoder (compare the MB/s columns).
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <brotli/decode.h>

#include "config/embedded_files.hpp"
#include "support/embedded_table_builder.hpp"

namespace {

// Generated text, raw decoder's output buffer and both byte counts use this one size (1,048,576),
// so the two MB/s columns stay comparable.
constexpr std::size_t kScriptSize = 1 << 20;

// Script-like text: identifiers, keywords and numbers from a seeded generator.
std::string script_text() {
    static const char* words[] = {"const", "let",   "function",  "return", "if", "else", "await", "async", "this",
                                  "props", "state", "useEffect", "=>",     "{",  "}",    "(",     ")",     ";"};
    // The fixed seed and plain modulo, instead of a library distribution, give the same text on
    // every run and standard library.
    std::mt19937 rng(7);
    std::string out;
    // The loop tests the size before appending, so the last pass can overshoot by up to 17 bytes
    // ("useEffect ", "v99999 " and a newline); the 64 spare bytes avoid a reallocation, and the
    // resize below cuts the excess.
    out.reserve(kScriptSize + 64);
    while (out.size() < kScriptSize) {
        out += words[rng() % std::size(words)];
        out += ' ';
        if (rng() % 5 == 0) out += "v" + std::to_string(rng() % 100000) + " ";
        if (rng() % 11 == 0) out += "\n";
    }
    out.resize(kScriptSize);
    return out;
}

const zub::test::BuiltTable& table() {
    // Built on the first call and then shared, so both benchmarks read the same compressed stream.
    static auto t = zub::test::BuiltTable::build(
        {{"/index.html", "<!doctype html><html></html>"}, {"/assets/index-9ANHoBQc.js", script_text()}}, 11);
    return *t;
}

void BM_serve_file_1mb_script(benchmark::State& state) {
    auto files = table().files();
    zub::config::ServeOptions options{.origin = "zub://localhost", .policy = std::nullopt};
    for (auto _ : state) {
        auto served = zub::config::serve_file(files, "zub://localhost/assets/index-9ANHoBQc.js", options);
        benchmark::DoNotOptimize(served);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kScriptSize);
}
BENCHMARK(BM_serve_file_1mb_script)->Unit(benchmark::kMicrosecond);

void BM_raw_brotli_decoder_1mb_script(benchmark::State& state) {
    auto stored = *table().files().stored("/assets/index-9ANHoBQc.js");
    // Allocated once outside the timed loop, so the raw figure covers decoding alone.
    std::string out(kScriptSize, '\0');
    for (auto _ : state) {
        // The decoder reads this as the buffer's capacity and overwrites it with the decoded
        // length, so it is reset on each pass.
        std::size_t size = out.size();
        auto result =
            BrotliDecoderDecompress(stored.size(), stored.data(), &size, reinterpret_cast<std::uint8_t*>(out.data()));
        benchmark::DoNotOptimize(result);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kScriptSize);
}
BENCHMARK(BM_raw_brotli_decoder_1mb_script)->Unit(benchmark::kMicrosecond);

}  // namespace

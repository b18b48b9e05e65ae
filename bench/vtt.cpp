// parse_vtt over a 10 MB file (goal: over 50 MB/s).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "vtt/vtt.hpp"

namespace {

// Stops at the first cue that reaches `bytes`, so the result may run past it by part of a cue.
// Cues start three seconds apart and last half a second: n = 1 gives 00:00:03.000 -->
// 00:00:03.500, and n = 1200 gives 01:00:00.000.
std::string make_file(std::size_t bytes) {
    std::string out = "WEBVTT\n\n";
    int n = 0;
    while (out.size() < bytes) {
        int s = n * 3;
        char timing[96];
        std::snprintf(timing, sizeof timing, "%02d:%02d:%02d.000 --> %02d:%02d:%02d.500\n", s / 3600 % 100, s / 60 % 60,
                      s % 60, s / 3600 % 100, s / 60 % 60, s % 60);
        out += "fala-" + std::to_string(n % 7) + "\n";
        out += timing;
        // Five voices take turns, so neighbouring cues never share one, and each text holds an
        // entity to decode and letters of more than one byte.
        out += "<v Participante " + std::to_string(n % 5) +
               ">Então, sobre o orçamento &amp; o cronograma do projeto, acho que</v>\n";
        out += "precisamos rever as prioridades da próxima semana.\n\n";
        ++n;
    }
    return out;
}

void BM_ParseVtt10MB(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count; the file is built once, outside the timed loop.
    static const std::string file = make_file(10 * 1024 * 1024);
    for (auto _ : state) {
        auto r = zub::vtt::parse_vtt(file);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseVtt10MB)->Unit(benchmark::kMillisecond);

}  // namespace

// One cue whose single line of about 1.6 MB holds direction marks among other entities: decoding
// must stay linear however many marks the line holds.
void BM_ParseVttLongLineWithDirectionMarks(benchmark::State& state) {
    static const std::string file = [] {
        std::string out = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\n";
        while (out.size() < 1600 * 1024) out += "Tom &amp; Jerry&lrm; disse &lt;oi&gt;&rlm; ";
        // Ends the long line, which the loop leaves open.
        return out + "\n";
    }();
    for (auto _ : state) {
        auto r = zub::vtt::parse_vtt(file);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_ParseVttLongLineWithDirectionMarks)->Unit(benchmark::kMillisecond);

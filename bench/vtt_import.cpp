// The WebVTT import's steps as the import command runs them: a 50 MB file (about 570,000 short
// cues, near the density of the file in which the slowness was seen) parsed and turned into
// segments outside the Store lock, then the insert and the speaker relabelling, each one call
// under the lock (goal: under 5 s end to end, the lock held only for the storage calls). And the
// relabelling of an import with 10,000 and 20,000 voices (goal: well under a second). Counters:
// parse_s (outside the lock), insert_s and relabel_s (under the lock), lock_s their sum. First, a
// 36 MB file of one cue (one long segment): peak_growth_MB is how much the process's highest
// resident size grew over the import, and per_byte that growth per byte of the file (goal: a few;
// it runs first, so the later cases do not raise the mark before it).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"
#include "vtt/vtt.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Short cues whose voice changes at every cue (so none are joined), `voices` distinct names.
std::string make_file(std::size_t bytes, int voices) {
    std::string out = "WEBVTT\n\n";
    out.reserve(bytes + 256);
    int n = 0;
    while (out.size() < bytes) {
        int s = n;
        char timing[96];
        std::snprintf(timing, sizeof timing, "%02d:%02d:%02d.000 --> %02d:%02d:%02d.900\n", s / 3600 % 100, s / 60 % 60,
                      s % 60, s / 3600 % 100, s / 60 % 60, s % 60);
        out += "c" + std::to_string(n) + "\n";
        out += timing;
        out += "<v Voz " + std::to_string(n % voices) + ">sobre o orçamento e o prazo do projeto</v>\n\n";
        ++n;
    }
    return out;
}

std::vector<zub::NewSegment> to_segments(std::vector<zub::vtt::FalaDoVtt> falas) {
    std::vector<zub::NewSegment> segments;
    segments.reserve(falas.size());
    for (auto& fala : falas) {
        segments.push_back(zub::NewSegment{.text = std::move(fala.text),
                                           .speaker = std::move(fala.speaker),
                                           .speakerLabel = std::nullopt,
                                           .atMs = fala.at_ms,
                                           .source = zub::SpeakerSource::them});
    }
    return segments;
}

struct Run {
    double parse_s = 0;
    double insert_s = 0;
    double relabel_s = 0;
    std::size_t segments = 0;
};

// With `meeting`, the segments' meeting exists, so the meeting search indexes them too.
Run import_once(const std::string& file, bool meeting = false) {
    zub::test::TempDir dir;
    auto store = zub::open_store(dir.path()).value();
    if (meeting) {
        store
            ->with([](zub::db::Connection& db) {
                return db.exec_batch("INSERT INTO meetings (id, title, started_at_ms) VALUES ('m', 'Importada', 1)");
            })
            .value();
    }
    Run run;
    auto t0 = Clock::now();
    auto segments = to_segments(zub::vtt::parse_vtt(file).value());
    run.parse_s = seconds_since(t0);
    run.segments = segments.size();
    auto t1 = Clock::now();
    zub::insert_segments(*store, "m", segments).value();
    run.insert_s = seconds_since(t1);
    auto t2 = Clock::now();
    zub::convert_imported_speakers(*store, "m").value();
    run.relabel_s = seconds_since(t2);
    return run;
}

void report(benchmark::State& state, const Run& run) {
    state.SetIterationTime(run.parse_s + run.insert_s + run.relabel_s);
    state.counters["parse_s"] = run.parse_s;
    state.counters["insert_s"] = run.insert_s;
    state.counters["relabel_s"] = run.relabel_s;
    state.counters["lock_s"] = run.insert_s + run.relabel_s;
    state.counters["segments"] = static_cast<double>(run.segments);
}

std::int64_t peak_resident_bytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;
}

// One cue of natural words, no voice, about `bytes` long.
std::string make_one_cue_file(std::size_t bytes) {
    const char* const words[] = {"reunião", "cliente", "prazo", "entrega", "ação", "decisão", "equipe", "próxima"};
    std::string out = "WEBVTT\n\n00:00:01.000 --> 10:00:00.000\n";
    out.reserve(bytes + 64);
    for (std::size_t i = 0; out.size() < bytes; ++i) {
        out += words[(i * 7 + i / 8) % std::size(words)];
        out += ' ';
    }
    out += '\n';
    return out;
}

void BM_ImportVttOneLongCue(benchmark::State& state) {
    const std::string file = make_one_cue_file(static_cast<std::size_t>(state.range(0)) << 20);
    for (auto _ : state) {
        auto before = peak_resident_bytes();
        auto run = import_once(file, true);
        auto grown = static_cast<double>(peak_resident_bytes() - before);
        report(state, run);
        state.counters["peak_growth_MB"] = grown / 1e6;
        state.counters["per_byte"] = grown / static_cast<double>(file.size());
    }
}
BENCHMARK(BM_ImportVttOneLongCue)->Arg(36)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ImportVtt50MB(benchmark::State& state) {
    static const std::string file = make_file(50 * 1024 * 1024, static_cast<int>(state.range(0)));
    for (auto _ : state) report(state, import_once(file));
}
BENCHMARK(BM_ImportVtt50MB)->Arg(7)->Arg(200)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Relabelling alone: 20,000 voices, two segments each, stored before the timed call.
void BM_RelabelVoices(benchmark::State& state) {
    const int voices = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        zub::test::TempDir dir;
        auto store = zub::open_store(dir.path()).value();
        std::vector<zub::NewSegment> segments;
        for (int i = 0; i < 2 * voices; ++i) {
            segments.push_back(zub::NewSegment{.text = "fala",
                                               .speaker = "Voz " + std::to_string(i % voices),
                                               .speakerLabel = std::nullopt,
                                               .atMs = i,
                                               .source = zub::SpeakerSource::them});
        }
        zub::insert_segments(*store, "m", segments).value();
        state.ResumeTiming();
        auto relabelled = zub::convert_imported_speakers(*store, "m");
        benchmark::DoNotOptimize(relabelled);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RelabelVoices)->Arg(10'000)->Arg(20'000)->Unit(benchmark::kMillisecond);

}  // namespace

// The capture's data callback with the resampler: 48 kHz stereo float → 16 kHz mono 16-bit, in
// blocks of 480 and 4,800 frames (goal: under 5 ns per input frame). "allocs_per_call" counts the
// heap allocations inside the callback: the one expected is the block handed to the consumer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/pipeline.hpp"

namespace {

std::atomic<std::size_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

using namespace zub::audio;

void BM_CallbackResample48kStereoTo16kMono(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    std::vector<float> samples(frames * 2);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.6f * std::sin(static_cast<float>(i) * 0.013f);
    auto [tx, rx] = zub::async::channel<CaptureBlock>(kCaptureQueueBlocks);
    ChannelSignals signals;
    std::vector<float> converted;
    BlockPipeline pipeline(CaptureSink{tx, 16'000, 2.2f}, 48'000, 2);
    on_audio_block<float>(samples, signals, &pipeline, converted);  // warm the reused lists
    (void)rx.try_recv();
    std::size_t allocations = 0;
    std::size_t calls = 0;
    for (auto _ : state) {
        auto before = g_allocations.load(std::memory_order_relaxed);
        on_audio_block<float>(samples, signals, &pipeline, converted);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        // The consumer empties the queue now and then, as the mixer's 20 ms tick does.
        if (++calls % 32 == 0)
            while (rx.try_recv()) {
            }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
    state.counters["ns_per_frame"] = benchmark::Counter(static_cast<double>(state.iterations() * frames),
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_call"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CallbackResample48kStereoTo16kMono)->Arg(480)->Arg(4800);

void BM_ResamplerOnly48kTo16k(benchmark::State& state) {
    const auto frames = static_cast<std::size_t>(state.range(0));
    std::vector<float> mono(frames);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = 0.6f * std::sin(static_cast<float>(i) * 0.013f);
    Resampler r;
    r.step = Resampler::step_for(48'000, 16'000);
    std::vector<std::int16_t> out;
    for (auto _ : state) {
        out.clear();
        resample_to_pcm16(r, mono, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * frames));
}
BENCHMARK(BM_ResamplerOnly48kTo16k)->Arg(480)->Arg(4800);

}  // namespace

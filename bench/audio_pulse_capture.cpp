// One capture channel on a private PulseAudio daemon (tests/support/pulse_daemon.hpp):
// - marker latency: a loud marker written into the pipe source until it is in the capture's
//   queue (goal: median under 30 ms; "median_ms");
// - CPU of one channel fed 48 kHz audio in real time (goal: under 0.5 % of a core; "cpu_percent",
//   the process's CPU minus the feeding thread's own). ZUB_BENCH_CPU_SECONDS sets its length
//   (default 60).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "audio/capture.hpp"
#include "platform/audio_backend.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_app.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zub;

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

test::PulseDaemon& daemon() {
    static test::PulseDaemon d;
    return d;
}

void BM_MarkerLatency(benchmark::State& state) {
    if (!daemon().ok()) {
        state.SkipWithError(daemon().why().c_str());
        return;
    }
    test::TestApp t{test::TestAppOptions{.register_states = false, .audio = platform::make_system_audio()}};
    auto [tx, rx] = async::channel<audio::CaptureBlock>(audio::kCaptureQueueBlocks);
    auto handle = audio::open_audio_capture(t.app(), {}, false, audio::CaptureSink{tx, 16'000, 1.0f});
    if (!handle) {
        state.SkipWithError("capture did not open");
        return;
    }
    std::vector<std::int16_t> silence(480, 0);
    std::vector<std::int16_t> marker(480, 30000);
    std::vector<double> latencies;
    for (auto _ : state) {
        state.PauseTiming();
        daemon().write_samples("mic", silence);
        std::this_thread::sleep_for(20ms);
        while (rx.try_recv()) {
        }
        state.ResumeTiming();
        auto start = std::chrono::steady_clock::now();
        daemon().write_samples("mic", marker);
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() - start < 1s) {
            while (auto block = rx.try_recv())
                if (std::any_of(block->begin(), block->end(), [](std::int16_t s) { return s > 20000; })) seen = true;
            if (!seen) std::this_thread::sleep_for(100us);
        }
        latencies.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(latencies.begin(), latencies.end());
    state.counters["median_ms"] = latencies[latencies.size() / 2];
    state.counters["max_ms"] = latencies.back();
    handle->stop();
}
BENCHMARK(BM_MarkerLatency)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_ChannelCpu(benchmark::State& state) {
    if (!daemon().ok()) {
        state.SkipWithError(daemon().why().c_str());
        return;
    }
    const char* env = std::getenv("ZUB_BENCH_CPU_SECONDS");
    const auto seconds = std::chrono::seconds(env ? std::atoi(env) : 60);
    test::TestApp t{test::TestAppOptions{.register_states = false, .audio = platform::make_system_audio()}};
    for (auto _ : state) {
        auto [tx, rx] = async::channel<audio::CaptureBlock>(audio::kCaptureQueueBlocks);
        auto handle = audio::open_audio_capture(t.app(), {}, false, audio::CaptureSink{tx, 16'000, 2.2f});
        if (!handle) {
            state.SkipWithError("capture did not open");
            return;
        }
        double feeder_cpu = 0.0;
        auto process_before = cpu_seconds(RUSAGE_SELF);
        auto wall_start = std::chrono::steady_clock::now();
        std::thread feeder([&] {
            std::vector<std::int16_t> chunk(480, 1000);
            auto next = std::chrono::steady_clock::now();
            while (std::chrono::steady_clock::now() - wall_start < seconds) {
                daemon().write_samples("mic", chunk);
                while (rx.try_recv()) {
                }
                next += 10ms;
                std::this_thread::sleep_until(next);
            }
            feeder_cpu = cpu_seconds(RUSAGE_THREAD);
        });
        feeder.join();
        auto wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
        auto channel_cpu = cpu_seconds(RUSAGE_SELF) - process_before - feeder_cpu;
        state.counters["cpu_percent"] = 100.0 * channel_cpu / wall;
        handle->stop();
    }
}
BENCHMARK(BM_ChannelCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

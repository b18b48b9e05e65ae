// The mixer when its runtime stalls.
// - BM_stalled_ticks: 60 s of virtual time, the microphone delivering 20 ms every 20 ms and the
//   mixer's wake-up late by `stall` ms once a second. The fixed cadence (this product) against the
//   earlier rule (a late tick restarts the schedule from itself and sends one chunk), for the
//   figures of the issue note: dropped_ms (audio lost at the 240 ms cap), delay_ms (what is left
//   waiting in the buffer at the end, the delay the room sees).
// - BM_tick_jitter_with_busy_windows: the real mixer task on an App's runtime, fed in real time,
//   while the floating-window watcher refreshes against a window thread that takes 300 ms to
//   answer each question (a busy GTK thread); counters: p99_ms and max_ms of the gaps between
//   chunks (20 ms when nothing disturbs them). busy:0 runs without the watcher.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "context/states.hpp"
#include "overlay/floating_windows.hpp"
#include "support/co_run.hpp"
#include "support/test_app.hpp"
#include "transcription/mix/mixer.hpp"

namespace {

using namespace std::chrono_literals;
using namespace zub;
using transcription::Block;
using transcription::Cadence;
using transcription::Mixer;

struct StallRun {
    std::uint64_t dropped = 0;
    std::size_t left = 0;
};

// Virtual time in ms; `fixed` picks the cadence rule.
StallRun run_stalls(bool fixed, int stall_ms) {
    Mixer mixer(16000);
    const Cadence::TimePoint t0{1s};
    Cadence cadence(t0, 20ms);
    auto captured = t0;
    auto wake = t0;
    auto old_next = t0;
    auto last_stall = t0;
    while (wake < t0 + 60s) {
        while (captured + 20ms <= wake) {
            mixer.push(0, Block(320, 1));
            captured += 20ms;
        }
        if (fixed) {
            for (auto owed = cadence.due(wake); owed > 0 && mixer.tick(); --owed) {
            }
            wake = cadence.next();
        } else {
            (void)mixer.tick();
            old_next = wake - old_next > 5ms ? wake + 20ms : old_next + 20ms;
            wake = old_next;
        }
        if (wake - last_stall >= 1s) {
            wake += std::chrono::milliseconds(stall_ms);
            last_stall = wake;
        }
    }
    return StallRun{mixer.dropped(0), mixer.buffered(0)};
}

void BM_stalled_ticks(benchmark::State& state) {
    const bool fixed = state.range(0) != 0;
    const int stall = static_cast<int>(state.range(1));
    StallRun run;
    for (auto _ : state) run = run_stalls(fixed, stall);
    state.counters["dropped_ms"] = static_cast<double>(run.dropped) / 16.0;
    state.counters["delay_ms"] = static_cast<double>(run.left) / 16.0;
}
BENCHMARK(BM_stalled_ticks)
    ->ArgNames({"fixed", "stall_ms"})
    ->Args({0, 200})
    ->Args({1, 200})
    ->Args({0, 60})
    ->Args({1, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_tick_jitter_with_busy_windows(benchmark::State& state) {
    const bool busy = state.range(0) != 0;
    test::TestApp t({.background = BackgroundWork::on});
    platform::FakeWindows::Window main;
    main.visible = true;
    t.windows().add("main", main);
    *t.app().state<Live>()->current.lock() =
        LiveSession{.snapshot = LiveSnapshot{.meeting_id = "m1", .room_id = std::nullopt}, .room_sender = {}};
    if (busy) {
        t.windows().on_exists([] { std::this_thread::sleep_for(300ms); });
        overlay::start_overlay_watcher(t.app(), true);
    }
    auto [out_tx, out_rx] = async::channel<Block>(256);
    auto [mic, system] = transcription::mix_channels(t.app(), 16000, std::move(out_tx));
    std::vector<double> gaps;
    for (auto _ : state) {
        std::atomic<bool> feeding{true};
        std::thread feeder([&] {
            auto next = std::chrono::steady_clock::now();
            while (feeding.load()) {
                (void)mic.try_send(Block(320, 1));
                next += 20ms;
                std::this_thread::sleep_until(next);
            }
        });
        auto last = std::chrono::steady_clock::now();
        bool first = true;
        const auto end = last + 5s;
        while (std::chrono::steady_clock::now() < end) {
            if (out_rx.try_recv()) {
                auto now = std::chrono::steady_clock::now();
                if (!first) gaps.push_back(std::chrono::duration<double, std::milli>(now - last).count());
                first = false;
                last = now;
                continue;
            }
            std::this_thread::sleep_for(200us);
        }
        feeding.store(false);
        feeder.join();
    }
    std::sort(gaps.begin(), gaps.end());
    state.counters["p99_ms"] = gaps.empty() ? -1.0 : gaps[gaps.size() * 99 / 100];
    state.counters["max_ms"] = gaps.empty() ? -1.0 : gaps.back();
    t.windows().on_exists(nullptr);
    t.app().state<Live>()->current.lock()->reset();
}
BENCHMARK(BM_tick_jitter_with_busy_windows)
    ->ArgNames({"busy"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

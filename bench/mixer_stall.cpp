// The mixer when its runtime stalls.
// - BM_stalled_ticks: 60 s of virtual time, the microphone delivering 20 ms every 20 ms and the
//   mixer's wake-up late by `stall` ms once a second (400 ms: longer than a buffer's cap). This
//   product's rule (a fixed grid of wake-ups, chunks by what the sides hold) against the earlier
//   one (a late tick restarts the schedule from itself and sends one chunk): dropped_ms (audio
//   lost at the 240 ms cap or a full queue), delay_ms (what is left waiting in the buffer at the
//   end, the delay the room sees).
// - BM_late_captures_under_load: 5 minutes of virtual time, both captures delivering 40 ms
//   fragments at their own phases, each capture thread held now and then by a loaded machine
//   (the fragments due meanwhile arrive together when it runs). One chunk per tick with a late
//   side padded at once and owed ticks forgiven when both sides are short (rule:0, the earlier
//   mixer) against this product's rule (rule:1): dropped_ms (lost at the cap), silence_ms (put
//   into a side that was still delivering), delay_end_ms and delay_mean_ms (what both sides hold
//   after a wake-up: the delay between capture and send, beyond the capture's own).
// - BM_stalled_mixer_under_load: 5 minutes of virtual time, both captures delivering 40 ms
//   fragments through their queues and the mixer's thread stalled for `stall_ms` about once a
//   second, a capture held by the same stall delivering up to 39 ms after its end. The earlier
//   loop (rule:0: both queues drained whole before any chunk, a short side padded at once when
//   the other holds a fragment beyond its chunk) against this product's (rule:1: chunks made
//   while the queues are drained, a short side waited for one fragment from the stall's end):
//   dropped_ms (lost at a cap or a full queue), silence_ms (put inside sound: every side delivers
//   all the time), delay_settled_ms (the most held 300 ms or more after a stall) and
//   delay_mean_ms.
// - BM_stalls_with_monitor_fragments: 60 s of virtual time, the captures delivering what the sound
//   server really hands over (5 ms fragments on the system side, as a monitor source does, 14 ms
//   ones on the microphone) into their queues, and every 2.5 s a stall of `stall_ms`: of the
//   mixer's thread alone (process:0), or of the whole process (process:1: both capture threads
//   held too, each delivering what fell due up to 15 ms after the stall's end). The earlier queue
//   of 64 blocks whatever their size (queue:0) against the capture's queue of 2.56 s of samples
//   (queue:1): dropped_mic_ms and dropped_system_ms (what the mixer reports: refused by a full
//   queue or lost at a buffer's cap), silence_ms (put inside sound).
// - BM_tick_jitter_with_busy_windows: the real mixer task on an App's runtime, fed in real time,
//   while the floating-window watcher refreshes against a window thread that takes 300 ms to
//   answer each question (a busy GTK thread); counters: p99_ms and max_ms of the gaps between
//   chunks (20 ms when nothing disturbs them). busy:0 runs without the watcher.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>

#include "audio/capture_block.hpp"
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

// Virtual time in ms; `fixed` picks the cadence rule. This product's mixer drains the capture's
// queue as its thread does; the earlier one took the blocks straight into its buffer.
StallRun run_stalls(bool fixed, int stall_ms) {
    Mixer mixer(16000);
    mixer.end_input(1);  // the microphone alone
    auto queues = transcription::MixerQueues::make(16000);
    queues.system = {};
    transcription::MixerInputs inputs(std::move(queues.mic_rx), std::move(queues.system_rx));
    std::deque<Block> made;
    std::uint64_t lost_in_queue = 0;
    const Cadence::TimePoint t0{1s};
    Cadence cadence(t0, 20ms);
    auto captured = t0;
    auto wake = t0;
    auto old_next = t0;
    auto last_stall = t0;
    while (wake < t0 + 60s) {
        while (captured + 20ms <= wake) {
            if (!fixed) {
                mixer.push(0, Block(320, 1));
            } else if (!queues.mic.try_send(Block(320, 1))) {
                lost_in_queue += 320;
            }
            captured += 20ms;
        }
        if (fixed) {
            (void)transcription::wake_mixer(mixer, inputs, cadence, wake, made);
            made.clear();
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
    return StallRun{mixer.dropped(0) + lost_in_queue, mixer.buffered(0)};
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
    ->Args({0, 400})
    ->Args({1, 400})
    ->Args({0, 200})
    ->Args({1, 200})
    ->Args({0, 60})
    ->Args({1, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

struct LoadRun {
    std::uint64_t dropped = 0;
    std::uint64_t silence = 0;
    std::size_t end_delay = 0;
    double mean_delay = 0;
};

// Virtual time in ms. Each capture thread is held, at a random fragment about every 3 s, for 10
// to 150 ms (so both sides are late now and then, sometimes by more than a fragment).
LoadRun run_under_load(bool by_holdings) {
    constexpr std::uint32_t kRate = 16000;
    constexpr std::int64_t kEnd = 5 * 60 * 1000;
    Mixer mixer(kRate);
    const std::size_t fragment = mixer.fragment();
    Cadence cadence(Cadence::TimePoint{1s}, 20ms);
    std::uint32_t seed = 12345;
    auto draw = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % below;
    };
    std::int64_t next_due[2] = {0, 17};     // each side's next fragment falls due then
    std::int64_t held_until[2] = {-1, -1};  // its thread runs again then
    std::uint64_t owed = 0;
    double delay_sum = 0;
    std::uint64_t wakes = 0;
    for (std::int64_t t = 0; t <= kEnd; ++t) {
        for (int k = 0; k < 2; ++k) {
            if (t < held_until[k]) continue;
            while (next_due[k] <= t) {
                mixer.push(k, Block(fragment, static_cast<std::int16_t>(k + 1)));
                next_due[k] += 40;
                if (draw(75) == 0) held_until[k] = t + 10 + draw(140);
            }
        }
        if (t % 20 != 0) continue;
        const Cadence::TimePoint now = Cadence::TimePoint{1s} + std::chrono::milliseconds(t);
        if (by_holdings) {
            (void)cadence.due(now);
            while (mixer.next_chunk(now)) {
            }
        } else {
            owed += cadence.due(now);
            while (owed > 0) {
                if (!mixer.tick()) {
                    owed = 0;
                    break;
                }
                --owed;
            }
        }
        delay_sum += static_cast<double>(std::max(mixer.buffered(0), mixer.buffered(1)));
        ++wakes;
    }
    LoadRun run;
    run.dropped = mixer.dropped(0) + mixer.dropped(1);
    run.silence = mixer.padded(0) + mixer.padded(1);
    run.end_delay = std::max(mixer.buffered(0), mixer.buffered(1));
    run.mean_delay = delay_sum / static_cast<double>(wakes);
    return run;
}

void BM_late_captures_under_load(benchmark::State& state) {
    const bool by_holdings = state.range(0) != 0;
    LoadRun run;
    for (auto _ : state) run = run_under_load(by_holdings);
    state.counters["dropped_ms"] = static_cast<double>(run.dropped) / 16.0;
    state.counters["silence_ms"] = static_cast<double>(run.silence) / 16.0;
    state.counters["delay_end_ms"] = static_cast<double>(run.end_delay) / 16.0;
    state.counters["delay_mean_ms"] = run.mean_delay / 16.0;
}
BENCHMARK(BM_late_captures_under_load)
    ->ArgNames({"rule"})
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

struct StalledMixerRun {
    std::uint64_t dropped = 0;
    std::uint64_t silence = 0;
    std::size_t settled = 0;
    double mean_delay = 0;
};

// Virtual time in ms: 5 minutes of both captures delivering 40 ms fragments through their 64-block
// queues (the system 17 ms after the microphone), the mixer waking every 20 ms except that, every
// 0.7 to 1.3 s, its thread is stalled for `stall_ms`. The stall comes from a loaded machine, so at
// two stalls in three one capture's thread is held with it and delivers what fell due up to 39 ms
// after the stall's end. Every side delivers all the time, so every padded sample is silence put
// inside sound.
StalledMixerRun run_stalled_mixer(int rule, int stall_ms) {
    constexpr std::int64_t kEnd = 5 * 60 * 1000;
    Mixer mixer(16000);
    const std::size_t fragment = mixer.fragment();
    auto queues = transcription::MixerQueues::make(16000);
    async::Sender<Block>* senders[2] = {&queues.mic, &queues.system};
    async::Receiver<Block>* receivers[2] = {&queues.mic_rx, &queues.system_rx};
    std::optional<transcription::MixerInputs> inputs;
    if (rule != 0) inputs.emplace(std::move(queues.mic_rx), std::move(queues.system_rx));
    std::deque<Block> made;
    const Cadence::TimePoint t0{1s};
    Cadence cadence(t0, 20ms);
    std::uint32_t seed = 4242;
    auto draw = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<std::int64_t>((seed >> 8) % below);
    };
    StalledMixerRun run;
    std::int64_t next_due[2] = {0, 17};
    std::int64_t held_until[2] = {-1, -1};
    std::int64_t wake = 0;
    std::int64_t stall_at = 700 + draw(600);
    std::int64_t stall_end = -1000;
    double delay_sum = 0;
    std::uint64_t wakes = 0;
    for (std::int64_t t = 0; t <= kEnd; ++t) {
        for (int k = 0; k < 2; ++k) {
            while (t >= held_until[k] && next_due[k] <= t) {
                if (!senders[k]->try_send(Block(fragment, static_cast<std::int16_t>(k + 1)))) run.dropped += fragment;
                next_due[k] += 40;
            }
        }
        if (t != wake) continue;
        const Cadence::TimePoint now = t0 + std::chrono::milliseconds(t);
        if (rule == 0) {
            (void)cadence.due(now);
            // The earlier loop: both queues drained whole, then the chunks, whatever the stall.
            for (int k = 0; k < 2; ++k) {
                while (auto block = receivers[k]->try_recv()) mixer.push(k, *block);
            }
            while (mixer.next_chunk(now)) {
            }
        } else {
            // The mixer's loop: the stall's end noted, chunks made while the queues are drained.
            (void)transcription::wake_mixer(mixer, *inputs, cadence, now, made);
            made.clear();
        }
        const std::size_t held = std::max(mixer.buffered(0), mixer.buffered(1));
        delay_sum += static_cast<double>(held);
        ++wakes;
        if (t - stall_end >= 300) run.settled = std::max(run.settled, held);
        wake = (cadence.next() - t0) / 1ms;
        if (wake >= stall_at) {
            wake = stall_at + stall_ms;
            stall_end = wake;
            const auto held_side = draw(3);
            if (held_side > 0) held_until[held_side - 1] = stall_end + draw(40);
            stall_at = stall_end + 700 + draw(600);
        }
    }
    run.dropped += mixer.dropped(0) + mixer.dropped(1);
    run.silence = mixer.padded(0) + mixer.padded(1);
    run.mean_delay = delay_sum / static_cast<double>(wakes);
    return run;
}

void BM_stalled_mixer_under_load(benchmark::State& state) {
    const int rule = static_cast<int>(state.range(0));
    const int stall = static_cast<int>(state.range(1));
    StalledMixerRun run;
    for (auto _ : state) run = run_stalled_mixer(rule, stall);
    state.counters["dropped_ms"] = static_cast<double>(run.dropped) / 16.0;
    state.counters["silence_ms"] = static_cast<double>(run.silence) / 16.0;
    state.counters["delay_settled_ms"] = static_cast<double>(run.settled) / 16.0;
    state.counters["delay_mean_ms"] = run.mean_delay / 16.0;
}
BENCHMARK(BM_stalled_mixer_under_load)
    ->ArgNames({"rule", "stall_ms"})
    ->ArgsProduct({{0, 1}, {50, 100, 200, 300, 400}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

struct MonitorRun {
    std::uint64_t dropped[2] = {0, 0};
    std::uint64_t silence = 0;
};

MonitorRun run_monitor_stalls(bool time_bounded, bool process, int stall_ms) {
    constexpr std::uint32_t kRate = 16000;
    constexpr std::int64_t kEnd = 60 * 1000;
    constexpr std::int64_t kEvery = 2500;
    constexpr std::int64_t kPeriod[2] = {14, 5};  // ms: microphone, system output
    auto earlier = [] { return async::weighed_channel<Block>(64, SIZE_MAX, &audio::block_samples); };
    auto mic = time_bounded ? audio::capture_queue(kRate) : earlier();
    auto system = time_bounded ? audio::capture_queue(kRate) : earlier();
    async::Sender<Block>* senders[2] = {&mic.first, &system.first};
    transcription::MixerInputs inputs(std::move(mic.second), std::move(system.second));
    Mixer mixer(kRate);
    const Cadence::TimePoint t0{1s};
    Cadence cadence(t0, 20ms);
    std::deque<Block> made;
    std::uint32_t seed = 777;
    auto draw = [&seed](std::uint32_t below) {
        seed = seed * 1664525u + 1013904223u;
        return static_cast<std::int64_t>((seed >> 8) % below);
    };
    std::int64_t next_due[2] = {0, 3};
    std::int64_t held_from = -1;  // the capture threads are held from then (a process stall)
    std::int64_t held_until[2] = {-1, -1};
    std::int64_t wake = 0;
    for (std::int64_t t = 0; t <= kEnd; ++t) {
        for (int k = 0; k < 2; ++k) {
            const bool held = t >= held_from && t < held_until[k];
            for (; !held && next_due[k] <= t; next_due[k] += kPeriod[k])
                (void)senders[k]->try_send(Block(static_cast<std::size_t>(kPeriod[k] * kRate / 1000), 1));
        }
        if (t != wake) continue;
        (void)transcription::wake_mixer(mixer, inputs, cadence, t0 + std::chrono::milliseconds(t), made);
        made.clear();
        wake = (cadence.next() - t0) / 1ms;
        if (wake / kEvery != t / kEvery) {  // a stall starts at the next multiple of kEvery
            held_from = wake / kEvery * kEvery;
            const std::int64_t stall_end = held_from + stall_ms;
            wake = std::max(wake, stall_end);
            for (int k = 0; process && k < 2; ++k) held_until[k] = stall_end + draw(16);
        }
    }
    MonitorRun run;
    for (int k = 0; k < 2; ++k) run.dropped[k] = mixer.dropped(k);
    run.silence = mixer.padded(0) + mixer.padded(1);
    return run;
}

void BM_stalls_with_monitor_fragments(benchmark::State& state) {
    const bool time_bounded = state.range(0) != 0;
    const bool process = state.range(1) != 0;
    const int stall = static_cast<int>(state.range(2));
    MonitorRun run;
    for (auto _ : state) run = run_monitor_stalls(time_bounded, process, stall);
    state.counters["dropped_mic_ms"] = static_cast<double>(run.dropped[0]) / 16.0;
    state.counters["dropped_system_ms"] = static_cast<double>(run.dropped[1]) / 16.0;
    state.counters["silence_ms"] = static_cast<double>(run.silence) / 16.0;
}
BENCHMARK(BM_stalls_with_monitor_fragments)
    ->ArgNames({"queue", "process", "stall_ms"})
    ->ArgsProduct({{0, 1}, {0, 1}, {400, 600, 1000}})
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

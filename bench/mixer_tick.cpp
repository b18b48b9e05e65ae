// The recording's audio path per 20 ms: one mixer tick (both sides' blocks in, one chunk out,
// goal under 2 µs at 16 / 44.1 / 48 kHz), the same through the captures' queues as the audio
// thread's wake-up drains them (MixerInputs), the encoding of a chunk into its binary frame, and a
// drift run: ten minutes of virtual time with one capture running 0.1 % fast. One chunk per tick
// (rule:0) lets the fast side's backlog grow to the 240 ms cap, then drops its oldest samples;
// the mixer's rule (rule:1, chunks by what both sides hold) pads the slow side once the fast one
// is a fragment ahead, so nothing is dropped (padded_ms: the silence that puts into the slow
// side, the 0.1 % it lacks).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include <benchmark/benchmark.h>

#include "lib/ws/client.hpp"
#include "live/room_socket.hpp"
#include "transcription/mix/mixer.hpp"

namespace {

using zub::transcription::Block;
using zub::transcription::Mixer;

Block noise(std::size_t n, std::uint32_t seed) {
    Block b(n);
    for (auto& s : b) {
        seed = seed * 1664525u + 1013904223u;
        s = static_cast<std::int16_t>(seed >> 16);
    }
    return b;
}

void BM_mixer_tick(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    Mixer mixer(rate);
    const Block mic = noise(rate / 50, 1);
    const Block system = noise(rate / 50, 2);
    std::size_t emitted = 0;
    Mixer::TimePoint now{};
    for (auto _ : state) {
        mixer.push(0, mic);
        mixer.push(1, system);
        // As the audio thread does: chunks until none is due.
        auto chunk = mixer.next_chunk(now);
        benchmark::DoNotOptimize(chunk);
        emitted += chunk ? 1 : 0;
        if (mixer.next_chunk(now)) state.SkipWithError("a second chunk from one tick's blocks");
        now += std::chrono::milliseconds(20);
    }
    if (emitted != state.iterations()) state.SkipWithError("a tick emitted no chunk");
    state.counters["samples"] = static_cast<double>(rate / 50);
}
BENCHMARK(BM_mixer_tick)->Arg(16000)->Arg(44100)->Arg(48000)->Unit(benchmark::kNanosecond);

void BM_mixer_wake(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    Mixer mixer(rate);
    auto queues = zub::transcription::MixerQueues::make(rate);
    zub::transcription::MixerInputs inputs(std::move(queues.mic_rx), std::move(queues.system_rx));
    const Block mic = noise(rate / 50, 1);
    const Block system = noise(rate / 50, 2);
    std::deque<Block> made;
    std::size_t emitted = 0;
    Mixer::TimePoint now{};
    for (auto _ : state) {
        (void)queues.mic.try_send(mic);
        (void)queues.system.try_send(system);
        inputs.drain(mixer, now, made, zub::transcription::kMixerPendingChunks);
        emitted += made.size();
        made.clear();
        now += std::chrono::milliseconds(20);
    }
    if (emitted != state.iterations()) state.SkipWithError("a wake-up did not emit exactly one chunk");
    state.counters["samples"] = static_cast<double>(rate / 50);
}
BENCHMARK(BM_mixer_wake)->Arg(16000)->Arg(44100)->Arg(48000)->Unit(benchmark::kNanosecond);

void BM_frame_encoding(benchmark::State& state) {
    const Block chunk = noise(static_cast<std::size_t>(state.range(0)), 3);
    for (auto _ : state) {
        auto bytes = zub::ws::pcm16_le_bytes(chunk);
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * chunk.size() * 2));
}
BENCHMARK(BM_frame_encoding)->Arg(320)->Arg(882)->Arg(960)->Unit(benchmark::kNanosecond);

void BM_room_message_decoding(benchmark::State& state) {
    const std::string text =
        R"({"type":"segment","text":"Na reunião de ontem decidimos revisar o cronograma","seq":1234,)"
        R"("speaker":"B","speakerName":"Ana Souza","speakerEmail":"Ana.Souza@orvane.com.br","replay":false})";
    for (auto _ : state) {
        auto event = zub::live::decode_room_message(text);
        benchmark::DoNotOptimize(event);
    }
}
BENCHMARK(BM_room_message_decoding)->Unit(benchmark::kNanosecond);

// Ten minutes of virtual time: the microphone delivers 10 ms blocks at rate × 1.001 (a device
// clock 0.1 % fast), the system output exactly 10 ms blocks; the tick fires every 20 ms.
void BM_drift_ten_minutes(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const bool by_holdings = state.range(1) != 0;
    constexpr std::int64_t kMinutesUs = 10LL * 60 * 1'000'000;
    for (auto _ : state) {
        Mixer mixer(rate);
        const Block block = noise(rate / 100, 4);
        // Times in microseconds: the fast side's blocks come every 10 ms / 1.001.
        const double fast_period_us = 10'000.0 / 1.001;
        double next_fast_us = 0;
        std::int64_t next_exact_us = 0;
        std::int64_t next_tick_us = 0;
        std::size_t chunks = 0;
        std::size_t max_backlog = 0;
        std::int64_t first_drop_us = -1;
        while (next_tick_us <= kMinutesUs) {
            std::int64_t now =
                std::min<std::int64_t>({static_cast<std::int64_t>(next_fast_us), next_exact_us, next_tick_us});
            if (static_cast<std::int64_t>(next_fast_us) == now) {
                mixer.push(0, block);
                next_fast_us += fast_period_us;
                if (first_drop_us < 0 && mixer.dropped(0) > 0) first_drop_us = now;
            } else if (next_exact_us == now) {
                mixer.push(1, block);
                next_exact_us += 10'000;
            } else {
                if (by_holdings) {
                    const Mixer::TimePoint at{std::chrono::microseconds(now)};
                    while (mixer.next_chunk(at)) ++chunks;
                } else if (mixer.tick()) {
                    ++chunks;
                }
                max_backlog = std::max(max_backlog, mixer.buffered(0));
                next_tick_us += 20'000;
            }
        }
        state.counters["chunks"] = static_cast<double>(chunks);
        state.counters["max_backlog_ms"] = static_cast<double>(max_backlog) * 1000.0 / rate;
        state.counters["first_drop_s"] = first_drop_us < 0 ? -1.0 : static_cast<double>(first_drop_us) / 1e6;
        state.counters["dropped_ms"] = static_cast<double>(mixer.dropped(0)) * 1000.0 / rate;
        state.counters["system_dropped"] = static_cast<double>(mixer.dropped(1));
        state.counters["padded_ms"] = static_cast<double>(mixer.padded(0) + mixer.padded(1)) * 1000.0 / rate;
    }
}
BENCHMARK(BM_drift_ten_minutes)
    ->ArgNames({"rate", "rule"})
    ->Args({16000, 0})
    ->Args({16000, 1})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

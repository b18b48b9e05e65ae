#pragma once
// The capture pipeline from device samples to 16-bit blocks, free of any OS: sample conversion,
// the peak of a block, the mono mix with gain, the linear resampler that carries its position
// across blocks, and the per-stream `BlockPipeline` the data callback drives.
//
// Threading: `ChannelSignals` is shared by a stream's callbacks and the channel thread (atomics
// only). A `BlockPipeline` belongs to one stream and is only touched on that stream's thread; it
// never locks except inside the queue's non-blocking offer, and never waits.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "audio/capture_block.hpp"

namespace zub::audio {

/// Cells shared by a stream's callbacks and its channel thread, kept across reopens.
struct ChannelSignals {
    std::atomic<float> peak_level{0.0f};      ///< highest |sample| (≤ 1) since the last read
    std::atomic<std::uint64_t> delivered{0};  ///< data callbacks, empty ones too
    std::atomic<bool> stream_failed{false};   ///< set by the error callback

    /// Raises `peak_level` to `peak` when higher (an atomic maximum). Never blocks.
    void raise_peak(float peak);
    /// Reads the peak and resets it to 0 in one step.
    float take_peak() { return peak_level.exchange(0.0f); }
};

/// Device sample to float: signed 16-bit x / 32767.
inline float sample_to_float(std::int16_t x) {
    return static_cast<float>(x) / 32767.0f;
}
/// Device sample to float: unsigned 16-bit x / 65535 × 2 − 1.
inline float sample_to_float(std::uint16_t x) {
    return static_cast<float>(x) / 65535.0f * 2.0f - 1.0f;
}
/// Float samples pass unchanged.
inline float sample_to_float(float x) {
    return x;
}

/// Largest |v| over `samples` (NaN ignored), capped at 1.0.
float block_peak(std::span<const float> samples);

/// Mixes interleaved frames of `channels` to mono × `gain` into `out` (emptied first). A trailing
/// partial frame is summed and divided by the full channel count. One channel at gain 1 copies.
void mix_to_mono(std::span<const float> samples, std::uint32_t channels, float gain, std::vector<float>& out);

/// The linear resampler's state, carried from block to block.
struct Resampler {
    std::vector<float> pending;  ///< mono samples not yet consumed
    double position = 0.0;       ///< read position in `pending`
    double step = 1.0;           ///< device rate / target rate

    /// `step` for a device rate and a target rate (0 counts as 1).
    static double step_for(std::uint32_t device_rate, std::uint32_t target_rate);
};

/// Appends `mono` to the state and writes the interpolated, clamped 16-bit samples to `out`
/// (appended). The last input sample stays pending for the next call.
void resample_to_pcm16(Resampler& state, std::span<const float> mono, std::vector<std::int16_t>& out);

/// The per-stream state of the data callback of a capture that has a sink.
class BlockPipeline {
public:
    BlockPipeline(CaptureSink sink, std::uint32_t device_rate, std::uint32_t channels);
    /// Logs the blocks the queue did not take (once, when any).
    ~BlockPipeline();
    BlockPipeline(const BlockPipeline&) = delete;
    BlockPipeline& operator=(const BlockPipeline&) = delete;

    /// Turns converted samples into a block and offers it to the queue (dropped and counted when
    /// the queue is full or closed). Stream thread; never waits.
    void push(std::span<const float> converted);

    /// Blocks the queue refused so far.
    [[nodiscard]] std::uint32_t dropped() const { return dropped_; }

private:
    CaptureSink sink_;
    std::uint32_t channels_;
    Resampler resampler_;
    std::vector<float> mono_;
    std::uint32_t dropped_ = 0;
};

/// The data callback's work for one call: counts it, converts the samples, raises the peak and,
/// with a pipeline, delivers a block. `converted` is the caller's reused list.
template <class Sample>
void on_audio_block(std::span<const Sample> samples, ChannelSignals& signals, BlockPipeline* pipeline,
                    std::vector<float>& converted) {
    signals.delivered.fetch_add(1, std::memory_order_relaxed);
    std::span<const float> floats;
    if constexpr (std::is_same_v<Sample, float>) {
        floats = samples;  // float samples are taken unchanged: no copy
    } else {
        converted.resize(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) converted[i] = sample_to_float(samples[i]);
        floats = converted;
    }
    signals.raise_peak(block_peak(floats));
    if (pipeline != nullptr) pipeline->push(floats);
}

}  // namespace zub::audio

/*
 * Turns the float samples of a device into 16-bit mono blocks at the consumer's rate and offers
 * them to its queue. `push` mixes a block to mono, feeds it to the resampler and offers the result
 * once, without retrying. The resampler keeps leftover samples and a fractional position between
 * calls, so a pipeline must get the blocks of one stream in order. The level takes a separate
 * path: `block_peak` measures a block and `raise_peak` merges the result into a cell shared
 * between threads.
 */
#include "audio/pipeline.hpp"

#include <cmath>
#include <limits>

#include "lib/log.hpp"

namespace zub::audio {
namespace {

constexpr std::string_view kLogTarget = "zub_desktop_lib::audio";

}  // namespace

// A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored an equal
// or higher peak. If the cell was reset to 0 meanwhile, the retry stores this peak into the new
// interval. Relaxed order is enough because the value publishes no other data.
void ChannelSignals::raise_peak(float peak) {
    float seen = peak_level.load(std::memory_order_relaxed);
    while (peak > seen && !peak_level.compare_exchange_weak(seen, peak, std::memory_order_relaxed)) {
    }
}

float block_peak(std::span<const float> samples) {
    float peak = 0.0f;
    // NaN fails every comparison, so it never raises the peak.
    for (float v : samples) {
        float a = std::fabs(v);
        peak = a > peak ? a : peak;
    }
    return peak > 1.0f ? 1.0f : peak;
}

void mix_to_mono(std::span<const float> samples, std::uint32_t channels, float gain, std::vector<float>& out) {
    out.clear();
    if (channels <= 1 && gain == 1.0f) {
        out.assign(samples.begin(), samples.end());
        return;
    }
    if (channels <= 1) {
        out.resize(samples.size());
        for (std::size_t i = 0; i < samples.size(); ++i) out[i] = samples[i] * gain;
        return;
    }
    // Rounds up so a partial last frame gets a slot: 5 samples on 2 channels give 3 frames, 2 of
    // them whole, and the last is the fifth sample / 2 × gain.
    const std::size_t frames = (samples.size() + channels - 1) / channels;
    out.resize(frames);
    const float scale = gain / static_cast<float>(channels);
    const float* p = samples.data();
    const std::size_t whole = samples.size() / channels;
    if (channels == 2) {
        for (std::size_t f = 0; f < whole; ++f) out[f] = (p[2 * f] + p[2 * f + 1]) / 2.0f * gain;
    } else {
        for (std::size_t f = 0; f < whole; ++f) {
            float sum = 0.0f;
            for (std::uint32_t c = 0; c < channels; ++c) sum += p[f * channels + c];
            out[f] = sum / static_cast<float>(channels) * gain;
        }
    }
    if (whole < frames) {
        float sum = 0.0f;
        for (std::size_t i = whole * channels; i < samples.size(); ++i) sum += p[i];
        out[whole] = sum * scale;
    }
}

double Resampler::step_for(std::uint32_t device_rate, std::uint32_t target_rate) {
    return static_cast<double>(device_rate) / static_cast<double>(target_rate == 0 ? 1 : target_rate);
}

void resample_to_pcm16(Resampler& state, std::span<const float> mono, std::vector<std::int16_t>& out) {
    auto& pending = state.pending;
    pending.insert(pending.end(), mono.begin(), mono.end());
    const std::size_t n = pending.size();
    if (state.step > 0.0 && n > 0) {
        // Only an estimate to spare reallocations; the loop decides the real count. For n = 480,
        // position 0 and step 3 it reserves 161 and 160 samples come out.
        double room = (static_cast<double>(n) - state.position) / state.step + 1.0;
        if (room > 0.0) out.reserve(out.size() + static_cast<std::size_t>(room));
    }
    std::size_t i = 0;
    for (;;) {
        i = state.position > 0.0 ? static_cast<std::size_t>(state.position) : 0;
        // Interpolation needs a right-hand neighbour, so the loop stops at the last sample; this
        // also covers an empty list. `step` must be positive for the position to get here.
        if (i + 1 >= n) break;
        const float a = pending[i];
        const float b = pending[i + 1];
        const auto frac = static_cast<float>(state.position - static_cast<double>(i));
        float v = a + (b - a) * frac;
        std::int16_t sample = 0;
        // Converting NaN or an out-of-range float to an integer is undefined, hence silence for
        // NaN and the clamp before scaling. Results stay within ±32767 and truncate toward zero:
        // 0.5 gives 16383.
        if (!std::isnan(v)) {
            v = v < -1.0f ? -1.0f : (v > 1.0f ? 1.0f : v);
            sample = static_cast<std::int16_t>(v * 32767.0f);
        }
        out.push_back(sample);
        state.position += state.step;
    }
    // The position can end beyond the list when downsampling. With n = 5 and step 3 it stops at 6:
    // all 5 samples go and position 1 remains, skipping one sample of the next block. With n = 4
    // it stops at 3, so the last sample stays pending at position 0.
    const std::size_t consumed = i < n ? i : n;
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    state.position -= static_cast<double>(consumed);
}

BlockPipeline::BlockPipeline(CaptureSink sink, std::uint32_t device_rate, std::uint32_t channels)
    : sink_(std::move(sink)), channels_(channels == 0 ? 1 : channels) {
    // Reads the rate from `sink_`, since the parameter has already been moved from.
    resampler_.step = Resampler::step_for(device_rate, sink_.rate);
}

BlockPipeline::~BlockPipeline() {
    if (dropped_ > 0) log::warn(kLogTarget, "blocos de áudio descartados", {{"blocks", std::to_string(dropped_)}});
}

void BlockPipeline::push(std::span<const float> converted) {
    mix_to_mono(converted, channels_, sink_.gain, mono_);
    CaptureBlock block;
    resample_to_pcm16(resampler_, mono_, block);
    // Too few samples for an output is no loss: they wait in the resampler and are not counted as
    // dropped.
    if (block.empty()) return;
    if (sink_.queue.try_send(std::move(block))) return;
    if (dropped_ == 0) log::warn(kLogTarget, "áudio chegando mais rápido do que o STT consome");
    // Saturates instead of wrapping, since a return to 0 would repeat the first-drop warning and
    // could silence the destructor's total.
    if (dropped_ < std::numeric_limits<std::uint32_t>::max()) ++dropped_;
}

}  // namespace zub::audio

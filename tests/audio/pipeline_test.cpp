// The capture pipeline without a device: conversion, peak, mono mix with gain, the resampler's
// continuity across blocks, clamping and the queue that drops instead of waiting.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "audio/pipeline.hpp"
#include "lib/log.hpp"

namespace zub::audio {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Signed samples are divided by 32767, so the largest gives exactly 1 and the smallest about
// -1.00003. Unsigned ones are spread over the range as x / 65535 x 2 - 1, which puts 32768 just
// above 0. Later steps must cope with values slightly outside the range.
TEST(SampleConversion, each_sample_format_maps_onto_minus_one_to_one) {
    struct Case {
        const char* name;
        float got;
        float want;
    } cases[] = {
        {"s16 zero", sample_to_float(std::int16_t{0}), 0.0f},
        {"s16 max", sample_to_float(std::int16_t{32767}), 1.0f},
        {"s16 min is slightly below -1", sample_to_float(std::int16_t{-32768}), -32768.0f / 32767.0f},
        {"u16 zero is -1", sample_to_float(std::uint16_t{0}), -1.0f},
        {"u16 max is 1", sample_to_float(std::uint16_t{65535}), 1.0f},
        {"u16 middle is about 0", sample_to_float(std::uint16_t{32768}), 32768.0f / 65535.0f * 2.0f - 1.0f},
        {"f32 unchanged", sample_to_float(0.25f), 0.25f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(c.got, c.want) << c.name;
}

TEST(BlockPeak, ignores_nan_caps_at_one_and_counts_every_channel) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        float want;
    } cases[] = {
        {"empty", {}, 0.0f},
        {"negative peak", {0.1f, -0.7f, 0.2f}, 0.7f},
        {"NaN does not count", {kNaN, 0.3f}, 0.3f},
        {"loud sample capped", {2.5f}, 1.0f},
        {"infinity capped", {-kInf}, 1.0f},
        {"below -1 capped", {-32768.0f / 32767.0f}, 1.0f},
    };
    // The peak is the largest absolute value, starting from 0, so an empty block or one with just
    // NaN cannot raise it. An infinity does count and is capped at 1, like any other loud sample.
    for (const auto& c : cases) EXPECT_FLOAT_EQ(block_peak(c.samples), c.want) << c.name;
}

TEST(MonoMix, averages_frames_and_applies_gain) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::uint32_t channels;
        float gain;
        std::vector<float> want;
    } cases[] = {
        {"mono at gain 1 is a copy", {0.1f, -0.2f}, 1, 1.0f, {0.1f, -0.2f}},
        {"mono with gain", {0.1f, -0.2f}, 1, 2.0f, {0.2f, -0.4f}},
        {"stereo average", {0.2f, 0.4f, -1.0f, 1.0f}, 2, 1.0f, {0.3f, 0.0f}},
        {"stereo times 2.2", {0.5f, 0.3f}, 2, 2.2f, {0.88f}},
        {"partial trailing frame divides by the full count", {0.2f, 0.4f, 0.6f}, 2, 1.0f, {0.3f, 0.3f}},
        {"three channels", {0.3f, 0.3f, 0.6f}, 3, 1.0f, {0.4f}},
    };
    // Each frame is the sum of its samples divided by the channel count, times the gain: (0.5 +
    // 0.3) / 2 x 2.2 = 0.88. An incomplete last frame keeps the full divisor, so a lone 0.6 in
    // stereo gives 0.3.
    for (const auto& c : cases) {
        // The buffer starts with a stale value to prove that mixing replaces its contents instead
        // of appending.
        std::vector<float> out{9.0f};  // emptied first
        mix_to_mono(c.samples, c.channels, c.gain, out);
        ASSERT_EQ(out.size(), c.want.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.want[i], 1e-6) << c.name << " #" << i;
    }
}

// Collects one block's output in a fresh vector, while `r` carries the unread samples and the
// fraction into the next call. The conversion itself appends, which the split test below relies
// on.
std::vector<std::int16_t> resample(Resampler& r, std::vector<float> in) {
    std::vector<std::int16_t> out;
    resample_to_pcm16(r, in, out);
    return out;
}

TEST(Resampler, equal_rates_hold_back_the_last_sample_of_each_block) {
    Resampler r;
    r.step = Resampler::step_for(16'000, 16'000);
    // Each output is interpolated between a sample and its successor, so the last sample waits
    // until the next block brings one. Of three samples two leave, and -0.5 stays pending.
    EXPECT_EQ(resample(r, {0.0f, 0.5f, -0.5f}), (std::vector<std::int16_t>{0, 16383}));
    // The held-back sample leaves first; as many out as came in from now on.
    EXPECT_EQ(resample(r, {1.0f, 0.25f}), (std::vector<std::int16_t>{-16383, 32767}));
    // The second block is read as -0.5, 1.0, 0.25: the first two leave and 0.25 waits. The backlog
    // stays at one sample and does not grow with each block.
    EXPECT_EQ(r.pending.size(), 1u);
}

TEST(Resampler, carries_its_fraction_across_blocks_like_one_long_block) {
    std::vector<float> ramp(4801);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.8f;
    Resampler whole;
    // The step is 44100 / 16000 = 2.75625 input samples per output. It is not whole, so a fraction
    // dropped at a block border would shift all later samples.
    whole.step = Resampler::step_for(44'100, 16'000);
    auto expected = resample(whole, ramp);

    Resampler split = whole;
    // `whole` has already run and holds leftovers, so the copy is reset before it gets the same
    // step; otherwise the second run would start with samples from the first.
    split = Resampler{};
    split.step = whole.step;
    std::vector<std::int16_t> pieces;
    for (std::size_t at = 0; at < ramp.size();) {
        // Block sizes vary from 37 to 247, starting with 37 and then 74, so borders fall at many
        // different fractions. The `min` cuts the last block to what is left.
        std::size_t n = std::min<std::size_t>(ramp.size() - at, 37 + at % 211);
        resample_to_pcm16(split, std::span<const float>(ramp).subspan(at, n), pieces);
        at += n;
    }
    // The comparison is exact: how the input is cut into blocks must not change a single output
    // sample.
    EXPECT_EQ(pieces, expected);
}

TEST(Resampler, from_48k_to_16k_gives_one_sample_per_three) {
    Resampler r;
    r.step = Resampler::step_for(48'000, 16'000);
    std::size_t total = 0;
    // The same resampler sees all 100 blocks of 480 samples, so 48 000 / 3 = 16 000 are due. The
    // tolerance of one covers what is still pending.
    for (int block = 0; block < 100; ++block) total += resample(r, std::vector<float>(480, 0.1f)).size();
    // 48 000 input samples; the last ones stay pending.
    EXPECT_NEAR(static_cast<double>(total), 16'000.0, 1.0);
}

TEST(Resampler, target_rate_zero_counts_as_one_hertz) {
    // The step is the source rate divided by the target rate. Raising a target of 0 to 1 avoids
    // the division by zero and gives 48000 / 1.
    EXPECT_DOUBLE_EQ(Resampler::step_for(48'000, 0), 48'000.0);
}

TEST(Resampler, clamps_loud_values_and_writes_nan_and_infinity_as_silence) {
    struct Case {
        const char* name;
        float sample;
        std::int16_t want;
    } cases[] = {
        {"above one saturates", 1.7f, 32767},
        {"below minus one saturates", -3.0f, -32767},
        {"-32768 converted is clamped", sample_to_float(std::int16_t{-32768}), -32767},
        {"NaN is silence", kNaN, 0},
        // inf - inf is NaN in the interpolation: the sample is written as silence.
        {"infinity is silence", kInf, 0},
        {"truncates toward zero", -0.5f, -16383},
    };
    for (const auto& c : cases) {
        Resampler r;
        r.step = 1.0;
        // The sample is passed twice because the last one is held back: the pair gives exactly one
        // output, interpolated between equal values. Loud negatives end at -32767, not -32768, so
        // the limits are symmetric.
        auto out = resample(r, {c.sample, c.sample});
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0], c.want) << c.name;
    }
}

TEST(BlockPipeline, stereo_with_gain_saturates_and_lands_in_the_queue_at_the_target_rate) {
    auto [tx, rx] = async::channel<CaptureBlock>(kCaptureQueueBlocks);
    ChannelSignals signals;
    std::vector<float> converted;
    {
        BlockPipeline pipeline(CaptureSink{tx, 16'000, 2.2f}, 16'000, 2);
        std::vector<std::int16_t> frames = {16000, 16000, 32767, 32767, -32768, -32768};
        // Three stereo frames are converted in `converted`, a buffer lent by the caller, then
        // measured, mixed and queued in this one call. At equal rates two samples come out and the
        // third frame is held back.
        on_audio_block<std::int16_t>(frames, signals, &pipeline, converted);
    }
    // The queue is separate from the pipeline: the block can still be read after the pipeline is
    // destroyed.
    auto block = rx.try_recv();
    ASSERT_TRUE(block);
    // (16000/32767) × 2.2 ≈ 1.07: saturates; the last frame waits for the next block.
    EXPECT_EQ(*block, (CaptureBlock{32767, 32767}));
    EXPECT_EQ(signals.delivered.load(), 1u);
    EXPECT_FLOAT_EQ(signals.take_peak(), 1.0f);  // before gain, capped
    EXPECT_FLOAT_EQ(signals.take_peak(), 0.0f);  // read resets it
}

TEST(BlockPipeline, a_full_queue_drops_blocks_warns_once_and_logs_the_total) {
    log::Capture logs;
    auto [tx, rx] = async::channel<CaptureBlock>(2);
    ChannelSignals signals;
    std::vector<float> converted;
    {
        BlockPipeline pipeline(CaptureSink{tx, 48'000, 1.0f}, 48'000, 1);
        std::vector<float> samples(480, 0.1f);
        // Nobody reads `rx`, so the queue of 2 fills with the first two blocks and the other three
        // are dropped. The call returns each time instead of waiting, as an audio callback must
        // not block.
        for (int i = 0; i < 5; ++i) on_audio_block<float>(samples, signals, &pipeline, converted);
        EXPECT_EQ(pipeline.dropped(), 3u);
    }
    int warned = 0;
    for (const auto& r : logs.records()) warned += r.message == "áudio chegando mais rápido do que o STT consome";
    // Three drops give a single warning. The total of 3 is logged when the pipeline is destroyed,
    // which is why the inner scope ends before the logs are read.
    EXPECT_EQ(warned, 1);
    EXPECT_NE(logs.text().find("blocos de áudio descartados blocks=3"), std::string::npos) << logs.text();
}

TEST(BlockPipeline, empty_blocks_are_not_sent_but_callbacks_still_count) {
    auto [tx, rx] = async::channel<CaptureBlock>(4);
    ChannelSignals signals;
    std::vector<float> converted;
    BlockPipeline pipeline(CaptureSink{tx, 16'000, 1.0f}, 16'000, 1);
    // An empty callback still raises `delivered`, which shows that the device is alive even when
    // it brings no samples.
    on_audio_block<float>(std::span<const float>(), signals, &pipeline, converted);
    // A single sample has no successor to interpolate with, so it stays in the resampler and the
    // resulting empty block is not sent either.
    on_audio_block<float>(std::vector<float>{0.5f}, signals, &pipeline, converted);  // held back
    EXPECT_EQ(signals.delivered.load(), 2u);
    // `tx` is still in scope, so the receiver reports an empty queue, not a closed one.
    EXPECT_EQ(rx.try_recv().error(), async::RecvError::empty);
}

}  // namespace
}  // namespace zub::audio

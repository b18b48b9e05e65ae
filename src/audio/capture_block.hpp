#pragma once
// What a capture hands its consumer: blocks of signed 16-bit mono samples at the consumer's rate,
// offered to the consumer's bounded queue without waiting (the live mixer and the dictation read
// them).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "lib/async/chan.hpp"

namespace zub::audio {

/// One block of 16-bit mono samples, any length.
using CaptureBlock = std::vector<std::int16_t>;

/// Where a capture delivers its blocks. The queue and its capacity are the consumer's
/// (`capture_queue` for the recording and the dictation); the capture never waits on it.
struct CaptureSink {
    async::Sender<CaptureBlock> queue;
    std::uint32_t rate = 16'000;  ///< target sample rate in Hz (0 counts as 1)
    float gain = 1.0f;            ///< multiplier on the mono samples
};

/// Audio a capture's queue holds: what 64 blocks of the 40 ms fragments the capture asks the
/// server for would hold, whatever size the server's fragments really are (each one is a block;
/// a monitor source delivers 5 ms ones, a microphone often 10 to 20 ms), so a consumer stalled
/// for a second or two loses nothing.
inline constexpr std::chrono::milliseconds kCaptureQueueTime{2560};

/// Blocks a capture's queue holds at most, whatever they weigh: one for each millisecond of
/// kCaptureQueueTime, so fragments of 1 ms or more always get the whole time, and a queue of tiny
/// blocks still has a bound.
inline constexpr std::size_t kCaptureQueueBlocks = 2560;

/// The samples of a block: its weight in a capture's queue.
inline std::size_t block_samples(const CaptureBlock& block) {
    return block.size();
}

/// A capture's queue for a consumer at `rate` Hz: kCaptureQueueTime of samples, kCaptureQueueBlocks
/// blocks at most. What it refuses for want of room is counted in samples
/// (`Receiver::refused`). The recording's mixer and the dictation give each channel one.
inline std::pair<async::Sender<CaptureBlock>, async::Receiver<CaptureBlock>> capture_queue(std::uint32_t rate) {
    const std::uint64_t samples =
        std::uint64_t{rate == 0 ? 1 : rate} * static_cast<std::uint64_t>(kCaptureQueueTime.count()) / 1000;
    return async::weighed_channel<CaptureBlock>(kCaptureQueueBlocks, static_cast<std::size_t>(samples), &block_samples);
}

}  // namespace zub::audio

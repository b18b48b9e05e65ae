#pragma once
// What a capture hands its consumer: blocks of signed 16-bit mono samples at the consumer's rate,
// offered to the consumer's bounded queue without waiting (the live mixer and the dictation read
// them).
#include <cstdint>
#include <vector>

#include "lib/async/chan.hpp"

namespace zub::audio {

/// One block of 16-bit mono samples, any length.
using CaptureBlock = std::vector<std::int16_t>;

/// Where a capture delivers its blocks. The queue and its capacity are the consumer's (64 blocks
/// for the recording and the dictation); the capture never waits on it.
struct CaptureSink {
    async::Sender<CaptureBlock> queue;
    std::uint32_t rate = 16'000;  ///< target sample rate in Hz (0 counts as 1)
    float gain = 1.0f;            ///< multiplier on the mono samples
};

/// Queue capacity the recording and the dictation give each channel.
inline constexpr std::size_t kCaptureQueueBlocks = 64;

}  // namespace zub::audio

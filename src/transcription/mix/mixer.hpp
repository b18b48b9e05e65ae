#pragma once
// Mixing the two capture channels of a recording (the microphone and the system's output) into
// one mono stream of 20 ms chunks, each the saturated sample-wise sum of both sides: each input
// keeps at most its newest 240 ms. The mixer wakes every 20 ms and sends every chunk both sides
// hold, so a backlog (a stalled wake-up, a capture that delivered late) goes out at once and the
// delay returns to its floor. A side that is short is waited for up to one capture fragment
// before its part is padded with silence; a side that has ended, or that gave nothing for a
// whole fragment, is padded at once.
//
// The mixing runs on the App's audio thread, an event loop of its own: the mixer wakes on each
// tick only, drains both captures' queues, mixes and hands the chunks straight to their output.
// A recording's room connection runs on the same loop, so a chunk goes from the captures' queues
// into the socket on this one thread, with no trip through the App's runtime threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "lib/async/chan.hpp"
#include "platform/audio_backend.hpp"

namespace zub {
class App;
}

namespace zub::transcription {

/// A block or chunk of signed 16-bit mono samples. The same type as the capture's block
/// (audio::CaptureBlock), so a capture's queue feeds the mixer directly.
using Block = std::vector<std::int16_t>;

/// Capacity of each input channel of the mixer (blocks).
inline constexpr std::size_t kMixerInputBlocks = 64;

/// A FIFO of samples that holds at most `capacity` of them: pushing more drops the oldest.
class SampleRing {
public:
    explicit SampleRing(std::size_t capacity);
    /// Appends `samples`; when more than the capacity are then held, the oldest are dropped so
    /// that exactly the capacity remains (the newest samples win).
    void push(std::span<const std::int16_t> samples);
    /// Moves up to `n` samples from the front into `out`; answers how many.
    std::size_t pop_into(std::int16_t* out, std::size_t n);
    /// Adds up to `n` samples from the front to `out` (saturated) and removes them; answers how many.
    std::size_t pop_adding_into(std::int16_t* out, std::size_t n);
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return data_.size(); }
    /// Samples dropped by the capacity so far.
    std::uint64_t dropped() const { return dropped_; }

private:
    std::vector<std::int16_t> data_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::uint64_t dropped_ = 0;
};

/// `n` samples: the saturated sums of the front samples of both buffers, a side's sample alone
/// where the other has none, 0 where neither has one. Removes what it used.
Block mix_pcm16(SampleRing& buffer1, SampleRing& buffer2, std::size_t n);

/// The mixer's state without its task: two buffers and the rule that makes chunks of them
/// (tests and benchmarks drive it with virtual time).
class Mixer {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    /// chunk = rate / 50 and cap = rate × 240 / 1000 samples; a rate below 50 Hz still mixes one
    /// sample a tick rather than none (and the cap never goes below the chunk). A side that is
    /// short while the other holds a chunk is waited for `late_wait` at most (one capture
    /// fragment; tests scale it), or until the other holds one fragment of samples beyond it.
    explicit Mixer(std::uint32_t rate, std::chrono::nanoseconds late_wait = platform::kCaptureFragment);
    /// A block arrived on input 0 (microphone) or 1 (system output).
    void push(int input, std::span<const std::int16_t> block);
    /// Input 0 or 1 ended: what it holds is still mixed, and from now on its part is padded at
    /// once.
    void end_input(int input);
    /// One chunk now: a chunk when either buffer holds a full one, a side short of it padded
    /// with silence; else none.
    std::optional<Block> tick();
    /// The next chunk due at `now` by what the sides hold, or none: a chunk when both hold one;
    /// when only one does, a chunk once the other has ended, gave nothing for a whole wait, has
    /// been waited for `late_wait` since the first call that found it short, or is one fragment
    /// behind; else none. Called until it answers none, it sends every chunk that is due.
    std::optional<Block> next_chunk(TimePoint now);
    std::size_t buffered(int input) const;
    std::uint64_t dropped(int input) const;
    /// Samples of silence put into input's part of the chunks while it had not ended.
    std::uint64_t padded(int input) const;
    std::size_t chunk() const { return chunk_; }
    std::size_t cap() const { return cap_; }
    /// Samples in one capture fragment at the mixer's rate.
    std::size_t fragment() const { return fragment_; }

private:
    std::size_t chunk_;
    std::size_t cap_;
    std::size_t fragment_;
    std::chrono::nanoseconds late_wait_;
    SampleRing buffers_[2];
    bool ended_[2] = {false, false};
    // Gave nothing for a whole wait: padded at once until it delivers again.
    bool silent_[2] = {false, false};
    std::optional<TimePoint> short_since_;  // one side has held a chunk, the other not, since
    int short_side_ = 0;
    std::uint64_t padded_[2] = {0, 0};
};

/// The mixer's wake-up schedule: a fixed grid of `period` from the first tick, which a late
/// wake-up does not move. A wake-up learns how many ticks of the grid fell due since the last.
class Cadence {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    Cadence(TimePoint first, std::chrono::nanoseconds period);
    /// How many ticks are due at `now` (0 before the next one); the schedule moves past them.
    std::uint64_t due(TimePoint now);
    /// The next tick of the grid.
    TimePoint next() const { return next_; }

private:
    TimePoint next_;
    std::chrono::nanoseconds period_;
};

/// At most one warning a second for the samples an input of the mixer dropped at its cap: WARN
/// "o mixer descartou áudio" {entrada, amostras} with the count since the last warning.
class DropReport {
public:
    explicit DropReport(std::chrono::nanoseconds spacing) : spacing_(spacing) {}
    /// Logs what `mixer` dropped since the last warning, when there is any and `spacing` has
    /// passed since that warning. Answers whether it logged.
    bool check(const Mixer& mixer, Cadence::TimePoint now);

private:
    std::chrono::nanoseconds spacing_;
    std::optional<Cadence::TimePoint> last_;
    std::uint64_t reported_[2] = {0, 0};
};

/// Where the audio thread hands its chunks. Called on the audio thread only; never waits.
class ChunkOutput {
public:
    enum class Offer {
        taken,  ///< the chunk is gone (handed on, or lost by the output's own rule)
        full,   ///< no room now: the same chunk is offered again on the next tick
        gone,   ///< nobody takes chunks any more: the mixer ends
    };
    virtual ~ChunkOutput() = default;
    /// Offers the oldest chunk not yet handed on; `now` is the tick's time.
    virtual Offer offer(const Block& chunk, Cadence::TimePoint now) = 0;
    /// The mixer ended (its inputs ended and were drained, or the output is gone).
    virtual void finished() {}
};

/// Chunks made but not yet taken by the output, at most: while this many wait, the samples stay
/// in the mixer's buffers (capped at 240 ms a side).
inline constexpr std::size_t kMixerPendingChunks = 64;

/// Each chunk queued on `output`, waiting (a tick at a time) while it is full; the mixer ends
/// when its receiver goes.
std::unique_ptr<ChunkOutput> chunks_into(async::Sender<Block> output);

/// The two input queues of a mixer, 64 blocks each: the captures' ends and the mixer's.
struct MixerQueues {
    async::Sender<Block> mic;
    async::Sender<Block> system;
    async::Receiver<Block> mic_rx;
    async::Receiver<Block> system_rx;
    static MixerQueues make();
};

/// The App's audio thread's executor: one thread with an event loop of its own, made on first
/// use and stopped (whatever waits on it dropped) when the App's services go. The recording's
/// mixer and room connection run on it. Any thread.
boost::asio::any_io_executor audio_executor(App& app);

/// Starts a mixer at `rate` on the two receivers (microphone, system output) on the App's audio
/// thread: its first tick at once, then every 20 ms, a short side waited for one capture fragment
/// at most (both scaled by the App's clock). It ends when
/// the output is gone, or when both inputs have ended and less than a chunk is left on each side
/// (after the chunks already made were handed on); then it calls `output->finished()`. Any
/// thread.
void start_mixer(App& app, std::uint32_t rate, async::Receiver<Block> mic, async::Receiver<Block> system,
                 std::unique_ptr<ChunkOutput> output);

/// Starts the mixer's audio thread at `rate`, sending its chunks on `output`, and answers the
/// senders of input 1 (microphone) and input 2 (system output), 64 blocks each. Any thread.
std::pair<async::Sender<Block>, async::Sender<Block>> mix_channels(App& app, std::uint32_t rate,
                                                                   async::Sender<Block> output);

}  // namespace zub::transcription

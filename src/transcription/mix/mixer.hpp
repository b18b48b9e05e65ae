#pragma once
// Mixing the two capture channels of a recording (the microphone and the system's output) into
// one mono stream of 20 ms chunks, each the saturated sample-wise sum of both sides: each input
// keeps at most its newest 240 ms. The mixer wakes every 20 ms and sends every chunk both sides
// hold, so a backlog (a stalled wake-up, a capture that delivered late) goes out at once and the
// delay returns to its floor: the captures' queued blocks enter the buffers a block at a time
// with the chunks made in between, so a backlog longer than the 240 ms passes through them whole.
// A side that is short is waited for up to one capture fragment before its part is padded with
// silence, and after a stall of the mixer's thread for one fragment from the stall's end; a side
// that has ended, or that gave nothing for a whole fragment, is padded at once.
//
// The mixing runs on the App's audio thread, an event loop of its own: the mixer wakes on each
// tick only, drains both captures' queues, mixes and hands the chunks straight to their output.
// A recording's room connection runs on the same loop, so a chunk goes from the captures' queues
// into the socket on this one thread, with no trip through the App's runtime threads.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "audio/capture_block.hpp"
#include "lib/async/chan.hpp"
#include "platform/audio_backend.hpp"

namespace zub {
class App;
}

namespace zub::transcription {

/// A block or chunk of signed 16-bit mono samples. The same type as the capture's block
/// (audio::CaptureBlock), so a capture's queue feeds the mixer directly.
using Block = audio::CaptureBlock;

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
    /// The input's capture queue has refused `total` samples so far (it was full): they count as
    /// dropped.
    void refused_before(int input, std::uint64_t total);
    /// One chunk now: a chunk when either buffer holds a full one, a side short of it padded
    /// with silence; else none.
    std::optional<Block> tick();
    /// The next chunk due at `now` by what the sides hold, or none: a chunk when both hold one;
    /// when only one does, a chunk once the other has ended, gave nothing for a whole wait, has
    /// been waited for `late_wait` since the first call that found it short, or is one fragment
    /// behind (a rule a stall suspends, see resume); else none. Called until it answers none, it
    /// sends every chunk that is due.
    std::optional<Block> next_chunk(TimePoint now);
    /// The mixer's thread runs again at `now` after a stall (wake-ups were missed). What the sides
    /// hold then tells nothing of how late either is (both queued the stall's audio, and a capture
    /// held by the same stall delivers a little after it), so a side that is short now, or gets
    /// short within `late_wait`, is waited for `late_wait` from now whatever the other holds and
    /// however long it was waited for before the stall. Once per wait: a stall that ends while a
    /// wait already counts from an earlier one's end does not start it again. A side that has
    /// ended or gave nothing for a whole wait is still padded at once.
    void resume(TimePoint now);
    std::size_t buffered(int input) const;
    /// Samples of the input lost so far: at its buffer's cap, or refused by its full queue.
    std::uint64_t dropped(int input) const;
    /// Samples of silence put into input's part of the chunks while it had not ended.
    std::uint64_t padded(int input) const;
    std::size_t chunk() const { return chunk_; }
    std::size_t cap() const { return cap_; }
    /// Samples in one capture fragment at the mixer's rate.
    std::size_t fragment() const { return fragment_; }

private:
    void end_wait();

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
    bool stall_wait_ = false;           // that wait counts from a stall's end
    std::optional<TimePoint> resumed_;  // the end of a stall, not yet used by a wait
    std::uint64_t padded_[2] = {0, 0};
    std::uint64_t refused_[2] = {0, 0};
};

/// The two input queues (microphone, system output) as the mixer's thread drains them into a
/// Mixer on each wake-up.
class MixerInputs {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    MixerInputs(async::Receiver<Block> mic, async::Receiver<Block> system);
    /// One wake-up at `now`: tells `mixer` what the queues refused so far, moves what they hold into it, a block at a
    /// time (or as much of it as the side's buffer has room for), the side that holds fewer samples first, and after
    /// each move appends to `made` every chunk then due, while `made` holds fewer than `limit`. A backlog thus leaves
    /// as it is drained, and whatever a full buffer cannot take while its side waits for the other stays for a later
    /// wake-up; only while `made` is at its limit (the output takes nothing) does a buffer's cap drop its oldest
    /// samples. An input whose queue has closed is ended in the mixer once everything it sent is in.
    void drain(Mixer& mixer, TimePoint now, std::deque<Block>& made, std::size_t limit);
    /// Both queues have closed and everything they held is in the mixer.
    bool ended() const { return !inputs_[0].open && !inputs_[1].open; }

private:
    struct Input {
        async::Receiver<Block> queue;
        Block block;            // taken from the queue, not all of it in the mixer yet
        std::size_t moved = 0;  // of `block`
        bool open = true;
    };
    Input inputs_[2];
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

/// At most one warning a second for the samples an input of the mixer dropped (at its cap, or
/// refused by its full capture queue): WARN "o mixer descartou áudio" {entrada, amostras} with the
/// count since the last warning.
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

/// One wake-up of the mixer's thread at `now`: the ticks `cadence` says fell due (more than one:
/// the thread was stalled until now, and `mixer` resumes), then what the queues hold drained into
/// the mixer with the chunks made in between, into `made` while it holds fewer than `limit`
/// (MixerInputs::drain). Answers the ticks due.
std::uint64_t wake_mixer(Mixer& mixer, MixerInputs& inputs, Cadence& cadence, Cadence::TimePoint now,
                         std::deque<Block>& made, std::size_t limit = kMixerPendingChunks);

/// Each chunk queued on `output`, waiting (a tick at a time) while it is full; the mixer ends
/// when its receiver goes.
std::unique_ptr<ChunkOutput> chunks_into(async::Sender<Block> output);

/// The two input queues of a mixer at `rate`, each a capture's queue (audio::capture_queue:
/// 2.56 s of samples, whatever the size of the blocks): the captures' ends and the mixer's.
struct MixerQueues {
    async::Sender<Block> mic;
    async::Sender<Block> system;
    async::Receiver<Block> mic_rx;
    async::Receiver<Block> system_rx;
    static MixerQueues make(std::uint32_t rate);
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
/// senders of input 1 (microphone) and input 2 (system output) (MixerQueues). Any thread.
std::pair<async::Sender<Block>, async::Sender<Block>> mix_channels(App& app, std::uint32_t rate,
                                                                   async::Sender<Block> output);

}  // namespace zub::transcription

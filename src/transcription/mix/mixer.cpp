#include "transcription/mix/mixer.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "context/app.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"

namespace zub::transcription {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
constexpr auto kTick = 20ms;
// Drops at the cap are reported at most this often.
constexpr auto kDropReportSpacing = 1s;
constexpr std::string_view kTarget = "zub_desktop_lib::transcription::mix";
constexpr std::string_view kAudioDropped = "o mixer descartou áudio";

// memcpy of samples; an empty range copies nothing (memcpy must not see the null pointer an
// empty span or vector may hold, even with a length of 0).
void copy_samples(std::int16_t* to, const std::int16_t* from, std::size_t count) {
    if (count == 0) return;
    std::memcpy(to, from, count * sizeof(std::int16_t));
}

std::int16_t saturate(std::int32_t v) {
    return static_cast<std::int16_t>(std::clamp<std::int32_t>(v, -32768, 32767));
}
}  // namespace

SampleRing::SampleRing(std::size_t capacity) : data_(std::max<std::size_t>(capacity, 1)) {}

void SampleRing::push(std::span<const std::int16_t> samples) {
    const std::size_t cap = data_.size();
    if (samples.size() >= cap) {
        dropped_ += size_ + (samples.size() - cap);
        copy_samples(data_.data(), samples.data() + (samples.size() - cap), cap);
        head_ = 0;
        size_ = cap;
        return;
    }
    std::size_t overflow = size_ + samples.size() > cap ? size_ + samples.size() - cap : 0;
    head_ = (head_ + overflow) % cap;
    size_ -= overflow;
    dropped_ += overflow;
    std::size_t tail = (head_ + size_) % cap;
    std::size_t first = std::min(samples.size(), cap - tail);
    copy_samples(data_.data() + tail, samples.data(), first);
    copy_samples(data_.data(), samples.data() + first, samples.size() - first);
    size_ += samples.size();
}

std::size_t SampleRing::pop_into(std::int16_t* out, std::size_t n) {
    const std::size_t cap = data_.size();
    std::size_t count = std::min(n, size_);
    std::size_t first = std::min(count, cap - head_);
    copy_samples(out, data_.data() + head_, first);
    copy_samples(out + first, data_.data(), count - first);
    head_ = (head_ + count) % cap;
    size_ -= count;
    return count;
}

std::size_t SampleRing::pop_adding_into(std::int16_t* out, std::size_t n) {
    const std::size_t cap = data_.size();
    std::size_t count = std::min(n, size_);
    std::size_t first = std::min(count, cap - head_);
    const std::int16_t* a = data_.data() + head_;
    for (std::size_t i = 0; i < first; ++i) out[i] = saturate(std::int32_t{out[i]} + a[i]);
    const std::int16_t* b = data_.data();
    for (std::size_t i = first; i < count; ++i) out[i] = saturate(std::int32_t{out[i]} + b[i - first]);
    head_ = (head_ + count) % cap;
    size_ -= count;
    return count;
}

Block mix_pcm16(SampleRing& buffer1, SampleRing& buffer2, std::size_t n) {
    Block out(n, 0);
    buffer1.pop_into(out.data(), n);
    buffer2.pop_adding_into(out.data(), n);  // where side 1 had nothing, 0 + sample is the sample
    return out;
}

Mixer::Mixer(std::uint32_t rate, std::chrono::nanoseconds late_wait)
    : chunk_(std::max<std::size_t>(rate / 50, 1)),
      cap_(std::max<std::size_t>(static_cast<std::uint64_t>(rate) * 240 / 1000, chunk_)),
      fragment_(static_cast<std::size_t>(static_cast<std::uint64_t>(rate) *
                                         static_cast<std::uint64_t>(platform::kCaptureFragment.count()) / 1000)),
      late_wait_(late_wait),
      buffers_{SampleRing(cap_), SampleRing(cap_)} {}

void Mixer::push(int input, std::span<const std::int16_t> block) {
    buffers_[input & 1].push(block);
    if (!block.empty()) silent_[input & 1] = false;
}

void Mixer::end_input(int input) {
    ended_[input & 1] = true;
}

void Mixer::refused_before(int input, std::uint64_t total) {
    refused_[input & 1] = total;
}

std::optional<Block> Mixer::tick() {
    const std::size_t held[2] = {buffers_[0].size(), buffers_[1].size()};
    if (held[0] < chunk_ && held[1] < chunk_) return std::nullopt;
    for (int k = 0; k < 2; ++k) {
        if (!ended_[k] && held[k] < chunk_) padded_[k] += chunk_ - held[k];
    }
    return mix_pcm16(buffers_[0], buffers_[1], chunk_);
}

// Both captures deliver in fragments, each at its own moments, so at any tick one side may hold a
// chunk while the other's next fragment is still on its way. Padding the short side then would
// put silence inside its sound and leave its samples, when they come, one gap later for good:
// that delay only grows with each late fragment until the cap drops audio. So the short side is
// waited for, and chunks leave by what both sides hold, which drains any backlog at once.
// The wait ends after one capture fragment of time, or as soon as the other side holds a whole
// fragment beyond its chunk (a short side that keeps delivering, but behind the other, is then
// caught up by padding it instead of by dropping the other's samples at the cap). That last rule
// waits out one wait after a stall of the mixer's thread: then the other side's lead is the
// stall's audio, queued while nobody mixed, and the short side's is often a few ms away.
std::optional<Block> Mixer::next_chunk(TimePoint now) {
    const bool full[2] = {buffers_[0].size() >= chunk_, buffers_[1].size() >= chunk_};
    if (full[0] == full[1]) {
        end_wait();
        return full[0] ? tick() : std::nullopt;
    }
    const int ready = full[0] ? 0 : 1;
    const int late = 1 - ready;
    // A stopped source, or one that gave nothing for a whole wait (a silent one): nothing to wait for.
    if (ended_[late] || silent_[late]) return tick();
    if (short_since_ && short_side_ != late) end_wait();
    // A wait that a stall interrupted, or that begins within one wait of its end, counts from the
    // stall's end, whatever the other side holds.
    if (resumed_ && (short_since_ ? *resumed_ >= *short_since_ : now - *resumed_ < late_wait_)) {
        short_since_ = *resumed_;
        short_side_ = late;
        stall_wait_ = true;
    }
    resumed_.reset();  // used, or too old to matter
    if (!stall_wait_ && buffers_[ready].size() >= chunk_ + fragment_) return tick();
    if (!short_since_) {
        short_since_ = now;
        short_side_ = late;
    }
    if (now - *short_since_ < late_wait_) return std::nullopt;
    end_wait();
    if (buffers_[late].size() == 0) silent_[late] = true;
    return tick();
}

void Mixer::end_wait() {
    short_since_.reset();
    stall_wait_ = false;
}

void Mixer::resume(TimePoint now) {
    // A wait that already counts from a stall's end is not started again by the next one: on a
    // thread late on every wake-up a side that stays short is still padded in the end.
    if (!stall_wait_) resumed_ = now;
}

std::size_t Mixer::buffered(int input) const {
    return buffers_[input & 1].size();
}
std::uint64_t Mixer::dropped(int input) const {
    return buffers_[input & 1].dropped() + refused_[input & 1];
}
std::uint64_t Mixer::padded(int input) const {
    return padded_[input & 1];
}

MixerInputs::MixerInputs(async::Receiver<Block> mic, async::Receiver<Block> system)
    : inputs_{Input{.queue = std::move(mic), .block = {}}, Input{.queue = std::move(system), .block = {}}} {}

// Draining both queues whole before making any chunk would put a backlog longer than the 240 ms
// cap (a stall of this thread) into the buffers at once and drop its oldest part, although the
// queues held all of it. So a side's samples go in a block at a time, the side with fewer first,
// and what both sides hold leaves in between; a side is padded only once nothing more of it is
// queued, and a buffer that is full while its side waits for the other leaves the rest queued.
void MixerInputs::drain(Mixer& mixer, TimePoint now, std::deque<Block>& made, std::size_t limit) {
    for (int k = 0; k < 2; ++k) mixer.refused_before(k, inputs_[k].queue.refused());
    // Nothing more of that side is queued on this wake-up.
    bool dry[2] = {!inputs_[0].open, !inputs_[1].open};
    for (;;) {
        while (made.size() < limit) {
            // A short side that may have more queued is filled first: until then only chunks both
            // sides hold leave, and nothing is padded that is already here.
            bool waiting = false;
            for (int k = 0; k < 2; ++k) waiting = waiting || (!dry[k] && mixer.buffered(k) < mixer.chunk());
            if (waiting) break;
            auto chunk = mixer.next_chunk(now);
            if (!chunk) break;
            made.push_back(std::move(*chunk));
        }
        // With the output taking nothing, what cannot be sent is bounded by the cap (its oldest
        // samples dropped) rather than left to fill the queues.
        const bool backed_up = made.size() >= limit;
        int side = -1;
        for (int k = 0; k < 2; ++k) {
            if (dry[k] || (!backed_up && mixer.buffered(k) >= mixer.cap())) continue;
            if (side < 0 || mixer.buffered(k) < mixer.buffered(side)) side = k;
        }
        if (side < 0) return;
        Input& input = inputs_[side];
        if (input.moved == input.block.size()) {
            auto block = input.queue.try_recv();
            if (!block) {
                if (block.error() == async::RecvError::closed) {
                    input.open = false;
                    mixer.end_input(side);
                }
                dry[side] = true;
                continue;
            }
            input.block = std::move(*block);
            input.moved = 0;
        }
        const std::size_t rest = input.block.size() - input.moved;
        const std::size_t n = backed_up ? rest : std::min(rest, mixer.cap() - mixer.buffered(side));
        mixer.push(side, std::span<const std::int16_t>(input.block).subspan(input.moved, n));
        input.moved += n;
    }
}

std::uint64_t wake_mixer(Mixer& mixer, MixerInputs& inputs, Cadence& cadence, Cadence::TimePoint now,
                         std::deque<Block>& made, std::size_t limit) {
    const std::uint64_t due = cadence.due(now);
    if (due > 1) mixer.resume(now);  // ticks were missed: this thread was stalled until now
    inputs.drain(mixer, now, made, limit);
    return due;
}

Cadence::Cadence(TimePoint first, std::chrono::nanoseconds period)
    : next_(first), period_(std::max(period, std::chrono::nanoseconds(1))) {}

std::uint64_t Cadence::due(TimePoint now) {
    if (now < next_) return 0;
    auto owed = static_cast<std::uint64_t>((now - next_) / period_) + 1;
    next_ += period_ * static_cast<std::int64_t>(owed);
    return owed;
}

bool DropReport::check(const Mixer& mixer, Cadence::TimePoint now) {
    if (last_ && now - *last_ < spacing_) return false;
    bool logged = false;
    for (int input = 0; input < 2; ++input) {
        const std::uint64_t total = mixer.dropped(input);
        if (total == reported_[input]) continue;
        log::warn(kTarget, kAudioDropped,
                  {{"entrada", input == 0 ? "microfone" : "sistema"},
                   {"amostras", std::to_string(total - reported_[input])}});
        reported_[input] = total;
        logged = true;
    }
    if (logged) last_ = now;
    return logged;
}

namespace {

// The App's audio thread: an event loop of its own on one thread, made on first use and kept
// until the App's services go (before its runtime). Idle, it waits in the kernel and costs
// nothing; a stop drops whatever still waits on it.
struct AudioLoop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;

    AudioLoop() : thread([this] { io.run(); }) { pthread_setname_np(thread.native_handle(), "zub-audio"); }
    AudioLoop(const AudioLoop&) = delete;
    AudioLoop& operator=(const AudioLoop&) = delete;
    ~AudioLoop() {
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
    }
};

struct AudioThreadJob {
    Mixer mixer;
    MixerInputs inputs;
    std::unique_ptr<ChunkOutput> output;
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds drop_spacing;
};

asio::awaitable<void> mix_audio(AudioThreadJob job) {
    Mixer& mixer = job.mixer;
    std::deque<Block> pending;  // made, not yet taken by the output; oldest first
    // A fixed grid of wake-ups: a late one does not move the next. What leaves on a wake-up is
    // decided by what the sides hold (Mixer::next_chunk), so after a stall (a busy machine, a
    // suspended one, an output that was full, a capture that delivered late) the buffers drain
    // back to their floor instead of keeping the delay for good and overflowing at the cap.
    Cadence cadence(std::chrono::steady_clock::now(), job.period);  // the first tick at once
    DropReport drops(job.drop_spacing);
    asio::steady_timer timer(co_await asio::this_coro::executor);  // one timer, re-armed each tick
    bool inputs_done = false;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // The captures' blocks wake nobody: both queues are drained here, on the tick, and hold
        // far more than one tick of audio.
        const std::uint64_t due = wake_mixer(mixer, job.inputs, cadence, now, pending, kMixerPendingChunks);
        if (due > 0) drops.check(mixer, now);
        // With both inputs ended nothing is waited for: the chunks stopped for want of samples, and
        // less than a chunk is left on each side.
        if (job.inputs.ended() && pending.size() < kMixerPendingChunks) inputs_done = true;
        while (!pending.empty()) {
            auto offered = job.output->offer(pending.front(), now);
            if (offered == ChunkOutput::Offer::gone) {
                job.output->finished();
                co_return;
            }
            if (offered == ChunkOutput::Offer::full) break;
            pending.pop_front();
        }
        if (inputs_done && pending.empty()) {
            job.output->finished();
            co_return;
        }
        timer.expires_at(cadence.next());
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted) co_return;  // the loop itself is going
    }
}

class IntoChannel final : public ChunkOutput {
public:
    explicit IntoChannel(async::Sender<Block> output) : output_(std::move(output)) {}
    Offer offer(const Block& chunk, Cadence::TimePoint) override {
        auto sent = output_.try_send(chunk);
        if (sent) return Offer::taken;
        return sent.error() == async::SendError::full ? Offer::full : Offer::gone;
    }

private:
    async::Sender<Block> output_;
};

}  // namespace

std::unique_ptr<ChunkOutput> chunks_into(async::Sender<Block> output) {
    return std::make_unique<IntoChannel>(std::move(output));
}

MixerQueues MixerQueues::make(std::uint32_t rate) {
    auto mic = audio::capture_queue(rate);
    auto system = audio::capture_queue(rate);
    return MixerQueues{std::move(mic.first), std::move(system.first), std::move(mic.second), std::move(system.second)};
}

asio::any_io_executor audio_executor(App& app) {
    return app.ensure<AudioLoop>().io.get_executor();
}

void start_mixer(App& app, std::uint32_t rate, async::Receiver<Block> mic, async::Receiver<Block> system,
                 std::unique_ptr<ChunkOutput> output) {
    AudioThreadJob job{Mixer(rate, app.clock().scaled(platform::kCaptureFragment)),
                       MixerInputs(std::move(mic), std::move(system)), std::move(output), app.clock().scaled(kTick),
                       app.clock().scaled(kDropReportSpacing)};
    async::spawn_detached_on(audio_executor(app), mix_audio(std::move(job)));
}

std::pair<async::Sender<Block>, async::Sender<Block>> mix_channels(App& app, std::uint32_t rate,
                                                                   async::Sender<Block> output) {
    auto queues = MixerQueues::make(rate);
    start_mixer(app, rate, std::move(queues.mic_rx), std::move(queues.system_rx), chunks_into(std::move(output)));
    return {std::move(queues.mic), std::move(queues.system)};
}

}  // namespace zub::transcription

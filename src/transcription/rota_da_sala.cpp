#include "transcription/rota_da_sala.hpp"

#include <chrono>

#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "lib/async/spawn.hpp"

namespace zub::transcription {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto kAudioForwardLimit = 500ms;
constexpr auto kTextForwardLimit = 2s;

// A new reference to the sender in `slot`, taken under its lock and released at once; none when
// the slot is empty or poisoned.
template <class T>
std::optional<async::Sender<T>> current(Guarded<std::optional<async::Sender<T>>>& slot) {
    auto lock = slot.lock();
    if (lock.poisoned() || !*lock) return std::nullopt;
    return **lock;
}

// One of the route's two ways: its slot, the tally of what it lost, how long a full room queue is
// waited for, and whether the end of its front channel closes the route.
template <class T>
struct Way {
    Guarded<std::optional<async::Sender<T>>> RotaDaSala::*slot;
    std::atomic<std::uint64_t> RotaDaSala::*lost;
    std::chrono::milliseconds limit;
    bool closes_route;
};
constexpr Way<Block> kAudioWay{&RotaDaSala::audio, &RotaDaSala::lost_audio, kAudioForwardLimit, true};
constexpr Way<std::string> kTextWay{&RotaDaSala::text, &RotaDaSala::lost_text, kTextForwardLimit, false};

template <class T>
asio::awaitable<void> forward(App& app, async::Receiver<T> front, std::shared_ptr<RotaDaSala> route, Way<T> way) {
    for (;;) {
        auto item = co_await front.recv();
        if (!item) break;
        auto room = current((*route).*way.slot);
        // No room attached loses the item, by design; a full room queue past the limit, or a
        // closed one, loses this one item only.
        bool sent = false;
        if (room) {
            auto handed = co_await room->send_for(std::move(*item), async::WaitLimits::after(app.clock(), way.limit));
            sent = handed.has_value();
        }
        if (!sent) ((*route).*way.lost).fetch_add(1);
    }
    if (way.closes_route) fechar_rota(*route);
}

// The recording's room as the audio thread's output. The slot's lock is held only to copy the
// sender; the hand-off itself never waits.
class IntoTheRoom final : public ChunkOutput {
public:
    IntoTheRoom(std::shared_ptr<RotaDaSala> route, std::chrono::nanoseconds limit)
        : route_(std::move(route)), limit_(limit) {}
    Offer offer(const Block& chunk, Cadence::TimePoint now) override {
        auto room = current(route_->audio);
        bool handed = false;
        if (room) {
            auto sent = room->try_send(chunk);
            handed = sent.has_value();
            if (!sent && sent.error() == async::SendError::full) {
                // The room writer is behind: this chunk waits, at most the limit from when it
                // first found the queue full.
                if (!waiting_since_) waiting_since_ = now;
                if (now - *waiting_since_ < limit_) return Offer::full;
            }
        }
        waiting_since_.reset();  // handed on, or lost: no room, a closed one, or the wait ran out
        if (!room || !handed) route_->lost_audio.fetch_add(1);
        return Offer::taken;
    }
    void finished() override { fechar_rota(*route_); }

private:
    std::shared_ptr<RotaDaSala> route_;
    std::chrono::nanoseconds limit_;
    std::optional<Cadence::TimePoint> waiting_since_;
};

}  // namespace

async::Sender<std::string> abrir_texto_da_rota(App& app, std::shared_ptr<RotaDaSala> route) {
    auto [text_tx, text_rx] = async::channel<std::string>(kRouteFrontQueue);
    async::spawn_detached(app.runtime(), forward<std::string>(app, std::move(text_rx), route, kTextWay));
    return std::move(text_tx);
}

std::unique_ptr<ChunkOutput> chunks_to_room(App& app, std::shared_ptr<RotaDaSala> route) {
    return std::make_unique<IntoTheRoom>(std::move(route), app.clock().scaled(kAudioForwardLimit));
}

std::pair<async::Sender<Block>, async::Sender<Block>> mix_into_route(App& app, std::uint32_t rate,
                                                                     std::shared_ptr<RotaDaSala> route) {
    auto queues = MixerQueues::make(rate);
    start_mixer(app, rate, std::move(queues.mic_rx), std::move(queues.system_rx),
                chunks_to_room(app, std::move(route)));
    return {std::move(queues.mic), std::move(queues.system)};
}

std::pair<async::Sender<Block>, async::Sender<std::string>> abrir_rota_da_sala(App& app,
                                                                               std::shared_ptr<RotaDaSala> route) {
    auto [audio_tx, audio_rx] = async::channel<Block>(kRouteFrontQueue);
    auto [text_tx, text_rx] = async::channel<std::string>(kRouteFrontQueue);
    async::spawn_detached(app.runtime(), forward<Block>(app, std::move(audio_rx), route, kAudioWay));
    async::spawn_detached(app.runtime(), forward<std::string>(app, std::move(text_rx), route, kTextWay));
    return {std::move(audio_tx), std::move(text_tx)};
}

bool ligar_rota(RotaDaSala& route, async::Sender<Block> audio, std::optional<async::Sender<std::string>> text) {
    // `closed` is read and both slots are filled under the audio lock, which the close also takes
    // to set it: a reconnection racing the end of the recording either sees the route closed or
    // fills the slots before the close empties them, never after (a connection left in a slot
    // would stay open for good).
    auto audio_lock = route.audio.lock();
    if (route.closed.load()) return false;  // the senders go with this frame
    if (!audio_lock.poisoned()) *audio_lock = std::move(audio);
    auto text_lock = route.text.lock();
    if (!text_lock.poisoned()) *text_lock = std::move(text);
    return true;
}

void fechar_rota(RotaDaSala& route) {
    {
        auto lock = route.audio.lock();
        route.closed.store(true);
        lock->reset();
    }
    auto lock = route.text.lock();
    lock->reset();
}

void desligar_rota(RotaDaSala& route) {
    {
        auto lock = route.audio.lock();
        lock->reset();
    }
    {
        auto lock = route.text.lock();
        lock->reset();
    }
}

}  // namespace zub::transcription

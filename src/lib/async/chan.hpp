#pragma once
// Chan<T>: a bounded channel from any number of senders to one receiver. It closes when the last
// Sender goes (the receiver still gets what was queued, then `closed`) or when the Receiver goes
// (senders get `closed`). Waits are FIFO per side. A weighed channel (`weighed_channel`) also
// bounds the sum of its items' weights (the samples of audio blocks, say), and counts the weight
// that `try_send` turned away for want of room.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/async/notify.hpp"
#include "lib/async/wait.hpp"

namespace zub::async {

enum class SendError { full, closed, timed_out, cancelled };
enum class RecvError { empty, closed, timed_out, cancelled };

namespace detail {
template <class T>
struct ChanState : WaitCore {
    using Weigh = std::size_t (*)(const T&);
    explicit ChanState(std::size_t cap, std::size_t weight_cap = 0, Weigh w = nullptr)
        : capacity(cap == 0 ? 1 : cap), weight_capacity(weight_cap), weigh(w) {}
    std::size_t capacity;
    std::size_t weight_capacity;  // with `weigh`: the most the queued items may weigh together
    Weigh weigh;                  // none: every item weighs 1 and only `capacity` bounds them
    std::size_t weight = 0;       // of the queued items
    std::uint64_t refused = 0;    // weight turned away by try_send for want of room
    std::deque<T> items;
    std::size_t senders = 0;
    bool receiver_alive = true;
    Queue receivers;  // the one receiver, while it waits for an item
    Queue senders_waiting;
    std::shared_ptr<Notify> watcher;  // told of every new item and of the last sender going

    bool closed_for_senders() const { return !receiver_alive; }
    std::size_t weight_of(const T& value) const { return weigh != nullptr ? weigh(value) : 1; }
    // An item heavier than the whole capacity still goes into an empty queue: it is never stuck.
    bool has_room_for(const T& value) const {
        if (items.size() >= capacity) return false;
        return weigh == nullptr || items.empty() || weight + weigh(value) <= weight_capacity;
    }
};
}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);
template <class T>
std::pair<Sender<T>, Receiver<T>> weighed_channel(std::size_t capacity, std::size_t weight_capacity,
                                                  std::size_t (*weigh)(const T&));

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { detach(); }

    /// Queues `value` when there is room; full or closed otherwise. Never waits. A value refused
    /// as full is counted (its weight) in the receiver's `refused`.
    std::expected<void, SendError> try_send(T value) { return try_send_from(value, true); }

    /// Waits for room, then queues `value`; closed (value dropped) when the receiver is gone,
    /// timed_out / cancelled as `limits` say.
    boost::asio::awaitable<std::expected<void, SendError>> send(T value, WaitLimits limits = {}) {
        auto state = state_;
        if (!state) co_return std::unexpected(SendError::closed);
        for (;;) {
            auto sent = try_send_from(value, false);
            if (sent || sent.error() != SendError::full) co_return sent;
            auto wake = co_await state->wait(
                state->senders_waiting, [&] { return state->closed_for_senders() || state->has_room_for(value); },
                limits);
            if (wake == Wake::timed_out) co_return std::unexpected(SendError::timed_out);
            if (wake == Wake::cancelled) co_return std::unexpected(SendError::cancelled);
        }
    }

    /// `send` bounded by `limits` (the name reads better at call sites with a time-out).
    boost::asio::awaitable<std::expected<void, SendError>> send_for(T value, WaitLimits limits) {
        co_return co_await send(std::move(value), limits);
    }

    [[nodiscard]] bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return state_->closed_for_senders();
    }

private:
    // Moves from `value` only when it was queued; `count_refusal`: a full queue counts its weight.
    std::expected<void, SendError> try_send_from(T& value, bool count_refusal) {
        if (!state_) return std::unexpected(SendError::closed);
        detail::WaitCore::Wakeups wakeups;
        std::shared_ptr<Notify> watcher;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed_for_senders()) return std::unexpected(SendError::closed);
            if (!state_->has_room_for(value)) {
                if (count_refusal) state_->refused += state_->weight_of(value);
                return std::unexpected(SendError::full);
            }
            if (state_->weigh != nullptr) state_->weight += state_->weigh(value);
            state_->items.push_back(std::move(value));
            state_->wake_one(state_->receivers, wakeups);
            watcher = state_->watcher;
        }
        if (watcher) watcher->notify_one();
        return {};
    }

    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> weighed_channel(std::size_t, std::size_t, std::size_t (*)(const U&));
    explicit Sender(std::shared_ptr<detail::ChanState<T>> s) : state_(std::move(s)) { attach(); }

    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    void detach() {
        if (!state_) return;
        auto state = std::move(state_);
        detail::WaitCore::Wakeups wakeups;
        std::shared_ptr<Notify> watcher;
        {
            std::lock_guard lock(state->mutex);
            if (--state->senders == 0) {
                state->wake_all(state->receivers, wakeups);
                watcher = state->watcher;
            }
        }
        if (watcher) watcher->notify_one();
    }

    std::shared_ptr<detail::ChanState<T>> state_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        state_ = std::move(other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    /// The next queued item; empty, or closed when every sender is gone and nothing is queued.
    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::closed);
        detail::WaitCore::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        if (!state_->items.empty()) {
            T value = std::move(state_->items.front());
            state_->items.pop_front();
            if (state_->weigh != nullptr) state_->weight -= state_->weigh(value);
            state_->wake_one(state_->senders_waiting, wakeups);
            return value;
        }
        if (state_->senders == 0) return std::unexpected(RecvError::closed);
        return std::unexpected(RecvError::empty);
    }

    /// Waits for the next item; closed when every sender is gone and nothing is left.
    boost::asio::awaitable<std::expected<T, RecvError>> recv(WaitLimits limits = {}) {
        auto state = state_;
        if (!state) co_return std::unexpected(RecvError::closed);
        for (;;) {
            auto item = try_recv();
            if (item || item.error() != RecvError::empty) co_return item;
            auto wake = co_await state->wait(
                state->receivers, [&] { return !state->items.empty() || state->senders == 0; }, limits);
            if (wake == Wake::timed_out) co_return std::unexpected(RecvError::timed_out);
            if (wake == Wake::cancelled) co_return std::unexpected(RecvError::cancelled);
        }
    }

    /// Has `watcher` notified (one permit) whenever an item arrives or the last sender goes, so
    /// one task can wait on several channels with one Notify and drain them with try_recv. Any
    /// thread; notifies at once when an item is already queued or the channel already ended.
    void watch(std::shared_ptr<Notify> watcher) {
        if (!state_) return;
        bool ready;
        {
            std::lock_guard lock(state_->mutex);
            state_->watcher = watcher;
            ready = !state_->items.empty() || state_->senders == 0;
        }
        if (ready && watcher) watcher->notify_one();
    }

    /// The weight (items, unless weighed) that `try_send` refused as full so far. Any thread.
    [[nodiscard]] std::uint64_t refused() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mutex);
        return state_->refused;
    }

    /// Refuses further sends; queued items stay readable with try_recv/recv.
    void close() {
        if (!state_) return;
        detail::WaitCore::Wakeups wakeups;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        state_->wake_all(state_->senders_waiting, wakeups);
    }

private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t capacity);
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> weighed_channel(std::size_t, std::size_t, std::size_t (*)(const U&));
    explicit Receiver(std::shared_ptr<detail::ChanState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::ChanState<T>> state_;
};

/// A new channel holding at most `capacity` items (0 counts as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChanState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

/// A new channel holding at most `capacity` items that weigh at most `weight_capacity` together,
/// each weighing `weigh(item)` (an item heavier than that still goes into an empty channel).
template <class T>
std::pair<Sender<T>, Receiver<T>> weighed_channel(std::size_t capacity, std::size_t weight_capacity,
                                                  std::size_t (*weigh)(const T&)) {
    auto state = std::make_shared<detail::ChanState<T>>(capacity, weight_capacity, weigh);
    return {Sender<T>(state), Receiver<T>(state)};
}

/// The house name for the pair's type family.
template <class T>
struct Chan {
    using Tx = Sender<T>;
    using Rx = Receiver<T>;
    static std::pair<Tx, Rx> make(std::size_t capacity) { return channel<T>(capacity); }
};

}  // namespace zub::async

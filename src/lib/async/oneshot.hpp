/*
 * Passes a single value through a state that both ends share, guarded by its mutex. Sending stores
 * the value and marks the sender gone in one locked step; dropping an unsent sender sets the mark
 * alone, so the receiver tells a delivery from a close by whether a value is there. The state,
 * with any value not collected, lives until its last holder lets go.
 */
#pragma once
// OneShot<T>: one value handed from one task to another. The receiver learns `closed` when the
// sender is dropped without sending.
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lib/async/chan.hpp"
#include "lib/async/wait.hpp"

namespace zub::async {

namespace detail {
template <class T>
struct OneShotState : WaitCore {
    std::optional<T> value;
    // Set by a successful send as well as by destruction, so it means that no further value can
    // come.
    bool sender_gone = false;
    bool receiver_gone = false;
    Queue receivers;
};
}  // namespace detail

template <class T>
class OneShot {
public:
    class Sender {
    public:
        Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
        Sender& operator=(Sender&&) = delete;
        Sender(const Sender&) = delete;
        ~Sender() { drop(); }
        /// Hands the value over; false when it was already sent or the receiver is gone.
        bool send(T value) {
            if (!state_) return false;
            // Declared before the lock guard, so it is destroyed after the mutex is released.
            detail::WaitCore::Wakeups wakeups;
            std::lock_guard lock(state_->mutex);
            // The sender_gone test still refuses a second send after the receiver has taken the
            // value and emptied the slot.
            if (state_->value || state_->receiver_gone || state_->sender_gone) return false;
            state_->value = std::move(value);
            state_->sender_gone = true;
            state_->wake_all(state_->receivers, wakeups);
            return true;
        }

    private:
        friend class OneShot;
        explicit Sender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
        // Also runs after a successful send; the stored value is untouched, so the receiver still
        // gets it.
        void drop() {
            if (!state_) return;
            auto state = std::move(state_);
            detail::WaitCore::Wakeups wakeups;
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
            state->wake_all(state->receivers, wakeups);
        }
        std::shared_ptr<detail::OneShotState<T>> state_;
    };

    class Receiver {
    public:
        Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
        Receiver& operator=(Receiver&&) = delete;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!state_) return;
            std::lock_guard lock(state_->mutex);
            state_->receiver_gone = true;
        }
        /// Waits for the value; closed when the sender went without sending.
        boost::asio::awaitable<std::expected<T, RecvError>> recv(WaitLimits limits = {}) {
            auto state = state_;
            auto wake = co_await state->wait(
                state->receivers, [&] { return state->value || state->sender_gone; }, limits);
            if (wake == Wake::timed_out) co_return std::unexpected(RecvError::timed_out);
            if (wake == Wake::cancelled) co_return std::unexpected(RecvError::cancelled);
            std::lock_guard lock(state->mutex);
            // Tests the value and not sender_gone, which is true in both cases. Once the value was
            // taken, another recv() reports closed.
            if (!state->value) co_return std::unexpected(RecvError::closed);
            T value = std::move(*state->value);
            state->value.reset();
            co_return value;
        }

    private:
        friend class OneShot;
        explicit Receiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
        std::shared_ptr<detail::OneShotState<T>> state_;
    };

    /// A connected sender and receiver.
    static std::pair<Sender, Receiver> make() {
        auto state = std::make_shared<detail::OneShotState<T>>();
        return {Sender(state), Receiver(state)};
    }
};

}  // namespace zub::async

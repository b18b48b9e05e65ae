#pragma once
// Cancel: a cancellation token shared by the code that may stop a piece of work and the work
// itself. Copies share one state; cancelling is final and idempotent.
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace zub::async {

class Cancel {
public:
    /// A fresh token that is not cancelled.
    Cancel();

    /// Cancels: runs every registered callback once (on this thread) and wakes every waiter.
    /// Any thread; later calls do nothing.
    void cancel();
    /// True once `cancel()` was called. Never blocks.
    [[nodiscard]] bool cancelled() const;

    /// Removes its callback when destroyed (a callback already running finishes).
    class Registration {
    public:
        Registration() = default;
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        ~Registration();
        void reset();

    private:
        friend class Cancel;
        struct State;
        Registration(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
        std::weak_ptr<State> state_;
        std::uint64_t id_ = 0;
    };

    /// Calls `fn` once when cancelled; at once (on this thread) when it already is.
    /// The callback must not block for long and must not re-enter this token's registration.
    [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

    /// Completes when the token is cancelled (at once when it already is).
    boost::asio::awaitable<void> wait() const;

private:
    std::shared_ptr<Registration::State> state_;
};

}  // namespace zub::async

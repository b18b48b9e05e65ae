/*
 * Turns each notify_one() into a woken waiter or a stored permit, which a later wait() consumes.
 */
#include "lib/async/notify.hpp"

#include <mutex>

namespace zub::async {

struct Notify::State : detail::WaitCore {
    bool permit = false;
    Queue waiters;
};

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
    detail::WaitCore::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    // The permit is a flag, not a count: three calls with nobody waiting let one later wait()
    // through, and the next one suspends.
    if (!state_->wake_one(state_->waiters, wakeups)) state_->permit = true;
}

void Notify::notify_all() {
    detail::WaitCore::Wakeups wakeups;
    std::lock_guard lock(state_->mutex);
    state_->wake_all(state_->waiters, wakeups);
}

boost::asio::awaitable<Wake> Notify::wait(WaitLimits limits) {
    auto state = state_;
    co_return co_await state->wait(
        state->waiters,
        [&] {
            if (!state->permit) return false;
            state->permit = false;
            return true;
        },
        limits);
}

}  // namespace zub::async

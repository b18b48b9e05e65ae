/*
 * Keeps a locked flag under a briefly held state mutex and passes ownership from a Guard to the
 * next waiter. A free lock is taken by setting the flag; a release with waiters leaves it set, and
 * the woken coroutine builds its own Guard.
 */
#include "lib/async/mutex.hpp"

#include <mutex>

namespace zub::async {

struct AsyncMutex::State : detail::WaitCore {
    bool locked = false;
    Queue waiters;
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AsyncMutex::Guard::unlock() {
    if (!state_) return;
    // Moving the pointer out leaves the guard empty, so a second unlock() or the destructor
    // releases nothing.
    auto state = std::move(state_);
    detail::WaitCore::Wakeups wakeups;
    std::lock_guard lock(state->mutex);
    // Hand the lock straight to the next waiter: it stays locked and nobody can barge in.
    if (!state->wake_one(state->waiters, wakeups)) state->locked = false;
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
    for (;;) {
        auto guard = co_await lock(WaitLimits{});
        if (guard) co_return std::move(*guard);
    }
}

boost::asio::awaitable<std::optional<AsyncMutex::Guard>> AsyncMutex::lock(WaitLimits limits) {
    auto state = state_;
    // The predicate also takes the lock when it finds it free. After a handoff the flag is already
    // true, so being woken is itself the grant.
    auto wake = co_await state->wait(
        state->waiters,
        [&] {
            if (state->locked) return false;
            state->locked = true;
            return true;
        },
        limits);
    if (wake != Wake::ready) co_return std::nullopt;
    co_return Guard(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
    std::lock_guard lock(state_->mutex);
    if (state_->locked) return std::nullopt;
    state_->locked = true;
    return Guard(state_);
}

bool AsyncMutex::locked() const {
    std::lock_guard lock(state_->mutex);
    return state_->locked;
}

}  // namespace zub::async

namespace zub::async {

std::size_t AsyncMutex::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters.size();
}

}  // namespace zub::async

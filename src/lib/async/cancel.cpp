/*
 * Keeps a cancelled flag, the pending callbacks and the suspended waiters behind one mutex, which
 * orders registration against cancellation. A callback is either stored before the flag is set and
 * left for cancel() to run, or it finds the flag set and runs inside on_cancel(). Registrations
 * hold the state weakly, so they don't keep it alive.
 */
#include "lib/async/cancel.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "lib/async/wait.hpp"

namespace zub::async {

struct Cancel::Registration::State : detail::WaitCore {
    bool cancelled = false;
    // Starts at 1 because id 0 marks a registration that holds nothing.
    std::uint64_t next_id = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    Queue waiters;
};

Cancel::Cancel() : state_(std::make_shared<Registration::State>()) {}

void Cancel::cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    detail::WaitCore::Wakeups wakeups;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        // Taken out under the lock but run after it: a callback that calls cancelled() would
        // otherwise lock the same mutex twice.
        callbacks.swap(state_->callbacks);
        state_->wake_all(state_->waiters, wakeups);
    }
    wakeups.fire();
    for (auto& [id, fn] : callbacks) fn();
}

bool Cancel::cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

Cancel::Registration Cancel::on_cancel(std::function<void()> fn) const {
    {
        std::unique_lock lock(state_->mutex);
        if (!state_->cancelled) {
            auto id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(fn));
            return Registration(state_, id);
        }
    }
    fn();
    return {};
}

boost::asio::awaitable<void> Cancel::wait() const {
    // This copy keeps the state alive while the coroutine is suspended, even if the token is
    // destroyed.
    auto state = state_;
    co_await state->wait(state->waiters, [&] { return state->cancelled; }, {});
}

Cancel::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Cancel::Registration& Cancel::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Cancel::Registration::~Registration() {
    reset();
}

void Cancel::Registration::reset() {
    if (auto state = state_.lock(); state && id_ != 0) {
        // Declared outside the locked block, so the closure and its captures are destroyed after
        // unlocking.
        std::function<void()> dropped;
        {
            std::lock_guard lock(state->mutex);
            auto it = state->callbacks.find(id_);
            if (it != state->callbacks.end()) {
                dropped = std::move(it->second);
                state->callbacks.erase(it);
            }
        }
    }
    state_.reset();
    id_ = 0;
}

}  // namespace zub::async

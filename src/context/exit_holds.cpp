/*
 * Counts unfinished work per App so that the exit can wait for it. Holds raise and lower the count
 * under one mutex, and each release wakes the waiter to check it again.
 */
#include "context/exit_holds.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "context/app.hpp"

namespace zub {

struct ExitHolds {
    std::mutex mutex;
    std::condition_variable changed;
    int held = 0;
    async::Cancel exiting;
};

namespace {

struct ExitHoldsSlot {
    std::shared_ptr<ExitHolds> holds = std::make_shared<ExitHolds>();
};

ExitHolds& holds_of(App& app) {
    return *app.ensure<ExitHoldsSlot>().holds;
}

}  // namespace

ExitHold::ExitHold(App& app) : holds_(app.ensure<ExitHoldsSlot>().holds) {
    std::lock_guard lock(holds_->mutex);
    ++holds_->held;
}

ExitHold::ExitHold(ExitHold&& other) noexcept : holds_(std::move(other.holds_)) {}

ExitHold& ExitHold::operator=(ExitHold&& other) noexcept {
    if (this != &other) {
        // The hold already owned is given back first; overwriting the pointer alone would leave
        // its count raised until the exit's wait timed out.
        release();
        holds_ = std::move(other.holds_);
    }
    return *this;
}

ExitHold::~ExitHold() {
    release();
}

void ExitHold::release() {
    // Emptying the member first makes a second release do nothing, and the local copy keeps the
    // mutex and condition alive through the notify.
    auto holds = std::move(holds_);
    if (!holds) return;
    {
        std::lock_guard lock(holds->mutex);
        --holds->held;
    }
    holds->changed.notify_all();
}

bool wait_for_exit_holds(App& app, std::chrono::nanoseconds limit) {
    auto& holds = holds_of(app);
    // Cancelled before waiting, so lingering work can end within the limit. With no holds the wait
    // returns true at once; on time-out it returns whether the count is 0.
    holds.exiting.cancel();
    std::unique_lock lock(holds.mutex);
    return holds.changed.wait_for(lock, app.clock().scaled(limit), [&] { return holds.held == 0; });
}

async::Cancel exit_begun(App& app) {
    return holds_of(app).exiting;
}

int exit_holds_held(App& app) {
    auto& holds = holds_of(app);
    std::lock_guard lock(holds.mutex);
    return holds.held;
}

}  // namespace zub

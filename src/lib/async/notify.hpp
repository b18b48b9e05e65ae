#pragma once
// Notify: wakes waiting tasks. `notify_one` wakes the longest waiter or, when none waits,
// leaves one permit that the next `wait` takes at once; `notify_all` wakes every current waiter
// and leaves no permit.
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "lib/async/wait.hpp"

namespace zub::async {

class Notify {
public:
    Notify();
    /// Any thread; never blocks.
    void notify_one();
    /// Any thread; never blocks.
    void notify_all();
    /// Completes ready when notified (or a permit was stored), else timed_out / cancelled.
    boost::asio::awaitable<Wake> wait(WaitLimits limits = {});

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace zub::async

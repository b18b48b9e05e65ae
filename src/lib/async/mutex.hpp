#pragma once
// AsyncMutex: a lock for coroutines. Waiting suspends the task (no runtime thread blocks) and
// waiters get the lock in arrival order. The guard may be released on any thread.
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "lib/async/wait.hpp"

namespace zub::async {

class AsyncMutex {
    struct State;

public:
    class Guard {
    public:
        Guard() = default;
        Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { unlock(); }
        /// Releases the lock early (then does nothing more).
        void unlock();

    private:
        friend class AsyncMutex;
        explicit Guard(std::shared_ptr<State> s) : state_(std::move(s)) {}
        std::shared_ptr<State> state_;
    };

    AsyncMutex();
    /// Waits for the lock (FIFO). Do not race it with `||`: a grant that loses the race is lost.
    boost::asio::awaitable<Guard> lock();
    /// Waits at most as `limits` say; none when the time-out or the token ends the wait first.
    boost::asio::awaitable<std::optional<Guard>> lock(WaitLimits limits);
    /// Takes the lock when it is free; never waits.
    std::optional<Guard> try_lock();
    /// True while someone holds the lock (a snapshot, for tests and diagnostics).
    [[nodiscard]] bool locked() const;
    /// How many tasks wait for the lock (a snapshot, for tests and diagnostics).
    [[nodiscard]] std::size_t waiting() const;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zub::async

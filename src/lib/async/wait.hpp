#pragma once
// The waiting core shared by the asynchronous primitives (AsyncMutex, Notify, OneShot, Chan):
// a queue of suspended coroutines behind one mutex, each woken at most once, by its owner, by
// its time-out or by a Cancel token. Waking never runs a waiter inline: it resumes on its own
// executor.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/clock.hpp"

namespace zub::async {

class Cancel;

/// How a wait ended.
enum class Wake {
    ready,      ///< the owner woke it (lock granted, value available, notified)
    timed_out,  ///< its time-out ran out first
    cancelled,  ///< its Cancel token (or the coroutine's cancellation) fired first
};

/// Optional bounds on one wait.
struct WaitLimits {
    std::optional<std::chrono::nanoseconds> timeout;  ///< real time, already scaled
    const Cancel* cancel = nullptr;

    /// A time-out of `d` as `clock` runs it (scaled in tests).
    template <class Rep, class Period>
    static WaitLimits after(const Clock& clock, std::chrono::duration<Rep, Period> d, const Cancel* cancel = nullptr) {
        return WaitLimits{clock.scaled(d), cancel};
    }
};

namespace detail {

struct Waiter;

/// One mutex and the queues of waiters that the owner's state lives beside. Owners derive
/// from it and keep their own fields under `mutex`. Always owned by a shared_ptr.
class WaitCore : public std::enable_shared_from_this<WaitCore> {
public:
    class Queue {
    public:
        [[nodiscard]] bool empty() const { return waiters_.empty(); }
        [[nodiscard]] std::size_t size() const { return waiters_.size(); }

    private:
        friend class WaitCore;
        std::list<std::shared_ptr<Waiter>> waiters_;
    };

    /// Wakeups collected under the mutex and delivered after it is released.
    class Wakeups {
    public:
        Wakeups() = default;
        Wakeups(Wakeups&&) = default;
        Wakeups& operator=(Wakeups&&) = default;
        ~Wakeups();
        void fire();

    private:
        friend class WaitCore;
        std::vector<std::shared_ptr<Waiter>> waiters_;
    };

    virtual ~WaitCore() = default;

    /// Suspends on `queue` unless `ready_now()` (called under the mutex) answers true, in which
    /// case it answers ready at once. FIFO among waiters of one queue.
    boost::asio::awaitable<Wake> wait(Queue& queue, const std::function<bool()>& ready_now, WaitLimits limits);

    /// Under the mutex: takes the first waiter off `queue` (false when empty).
    bool wake_one(Queue& queue, Wakeups& out);
    /// Under the mutex: takes every waiter off `queue`.
    void wake_all(Queue& queue, Wakeups& out);

    std::mutex mutex;

    /// Takes `waiter` off `queue` when it is still queued (its coroutine went away unwoken).
    void leave(Queue& queue, const std::shared_ptr<Waiter>& waiter);

private:
    void expire(Queue& queue, const std::shared_ptr<Waiter>& waiter, Wake why);
};

}  // namespace detail
}  // namespace zub::async

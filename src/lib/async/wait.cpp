#include "lib/async/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/cancel.hpp"

namespace zub::async::detail {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : signal(ex, 1) {
        if (const auto* io = ex.target<asio::io_context::executor_type>()) context = &io->context();
    }
    Signal signal;
    /// The waiter's runtime when it is an io_context (none for other executors).
    asio::io_context* context = nullptr;
    Wake outcome = Wake::ready;
    bool queued = false;
    WaitCore::Queue* queue = nullptr;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

WaitCore::Wakeups::~Wakeups() {
    fire();
}

void WaitCore::Wakeups::fire() {
    // The signal posts the waiter's resumption to its executor; nothing runs inline here. A
    // runtime that was stopped is being torn down: its channels have abandoned their waiting
    // operations but still believe a receiver waits, so a signal sent now would reach a freed
    // operation. Nobody will resume that waiter any more; it is left alone.
    for (auto& w : waiters_) {
        if (w->context != nullptr && w->context->stopped()) continue;
        w->signal.try_send(boost::system::error_code{});
    }
    waiters_.clear();
}

bool WaitCore::wake_one(Queue& queue, Wakeups& out) {
    if (queue.waiters_.empty()) return false;
    auto w = std::move(queue.waiters_.front());
    queue.waiters_.pop_front();
    w->queued = false;
    w->outcome = Wake::ready;
    out.waiters_.push_back(std::move(w));
    return true;
}

void WaitCore::wake_all(Queue& queue, Wakeups& out) {
    while (wake_one(queue, out)) {
    }
}

void WaitCore::expire(Queue& queue, const std::shared_ptr<Waiter>& waiter, Wake why) {
    Wakeups wakeups;
    {
        std::lock_guard lock(mutex);
        if (!waiter->queued) return;  // already woken by its owner
        queue.waiters_.erase(waiter->position);
        waiter->queued = false;
        waiter->outcome = why;
        wakeups.waiters_.push_back(waiter);
    }
}

void WaitCore::leave(Queue& queue, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mutex);
    if (!waiter->queued) return;
    queue.waiters_.erase(waiter->position);
    waiter->queued = false;
}

namespace {

// Takes a waiter off its queue when the waiting coroutine's frame goes away without having been
// woken (its runtime shut down with the coroutine still suspended): a later owner must not wake a
// waiter nobody waits on any more.
struct LeaveQueueOnDestroy {
    WaitCore* core;
    WaitCore::Queue* queue;
    std::shared_ptr<Waiter> waiter;
    ~LeaveQueueOnDestroy() { core->leave(*queue, waiter); }
};

}  // namespace

asio::awaitable<Wake> WaitCore::wait(Queue& queue, const std::function<bool()>& ready_now, WaitLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    // A wait that completes at once makes no waiter (its signal is a channel with a mutex of its
    // own), takes no reference and arms no timer.
    std::shared_ptr<Waiter> waiter;
    {
        std::lock_guard lock(mutex);
        if (ready_now()) co_return Wake::ready;
        if (limits.cancel != nullptr && limits.cancel->cancelled()) co_return Wake::cancelled;
        waiter = std::make_shared<Waiter>(ex);
        queue.waiters_.push_back(waiter);
        waiter->queued = true;
        waiter->queue = &queue;
        waiter->position = std::prev(queue.waiters_.end());
    }
    const LeaveQueueOnDestroy leave_on_destroy{this, &queue, waiter};
    auto self = shared_from_this();

    std::shared_ptr<asio::steady_timer> timer;
    if (limits.timeout) {
        timer = std::make_shared<asio::steady_timer>(ex, *limits.timeout);
        std::weak_ptr<WaitCore> weak = self;
        timer->async_wait([weak, waiter, &queue, timer](boost::system::error_code ec) {
            if (ec) return;
            if (auto core = weak.lock()) core->expire(queue, waiter, Wake::timed_out);
        });
    }
    Cancel::Registration registration;
    if (limits.cancel != nullptr) {
        std::weak_ptr<WaitCore> weak = self;
        registration = limits.cancel->on_cancel([weak, waiter, &queue] {
            if (auto core = weak.lock()) core->expire(queue, waiter, Wake::cancelled);
        });
    }

    auto [ec] = co_await waiter->signal.async_receive(asio::as_tuple(asio::use_awaitable));
    registration.reset();
    if (timer) timer->cancel();

    std::lock_guard lock(mutex);
    if (waiter->queued) {
        // The coroutine itself was cancelled (its cancellation slot fired) before any wakeup.
        queue.waiters_.erase(waiter->position);
        waiter->queued = false;
        co_return Wake::cancelled;
    }
    (void)ec;
    co_return waiter->outcome;
}

}  // namespace zub::async::detail

#include "lib/async/wait.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/cancel.hpp"

namespace zub::async::detail {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Waiter {
    explicit Waiter(const asio::any_io_executor& ex) : signal(ex, 1) {}
    Signal signal;
    Wake outcome = Wake::ready;
    bool queued = false;
    WaitCore::Queue* queue = nullptr;
    std::list<std::shared_ptr<Waiter>>::iterator position;
};

WaitCore::Wakeups::~Wakeups() {
    fire();
}

void WaitCore::Wakeups::fire() {
    // The signal posts the waiter's resumption to its executor; nothing runs inline here.
    for (auto& w : waiters_) w->signal.try_send(boost::system::error_code{});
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

asio::awaitable<Wake> WaitCore::wait(Queue& queue, const std::function<bool()>& ready_now, WaitLimits limits) {
    auto ex = co_await asio::this_coro::executor;
    auto self = shared_from_this();
    auto waiter = std::make_shared<Waiter>(ex);
    {
        std::lock_guard lock(mutex);
        if (ready_now()) co_return Wake::ready;
        if (limits.cancel != nullptr && limits.cancel->cancelled()) co_return Wake::cancelled;
        queue.waiters_.push_back(waiter);
        waiter->queued = true;
        waiter->queue = &queue;
        waiter->position = std::prev(queue.waiters_.end());
    }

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

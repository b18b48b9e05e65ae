/*
 * Exercises the coroutine primitives (mutex, turns, notify, cancel, channels, one-shot, pool jobs)
 * on a real thread pool and checks the results from the plain test thread. A test either blocks on
 * one coroutine through co_run, or starts detached tasks and polls an atomic counter in a bounded
 * loop, so a lost wakeup there ends in a failed expectation instead of a hang. Many detached tasks
 * hold the test's locals by reference, so they must be done before the test body returns. Timed
 * waits take their deadline from the fixture's clock_.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/cancel.hpp"
#include "lib/async/chan.hpp"
#include "lib/async/mutex.hpp"
#include "lib/async/notify.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/turns.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"

namespace zub::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::co_run;

// A runtime of four threads, like the product's, so wakeups cross threads.
class AsyncTest : public ::testing::Test {
protected:
    AsyncTest() : pool_(4) {}
    ~AsyncTest() override {
        // Stopping first abandons work that is still queued or waiting on a timer; join alone
        // would wait for it. Both run before the members are destroyed, so no pool thread is left
        // using clock_.
        pool_.stop();
        pool_.join();
    }
    asio::any_io_executor ex() { return pool_.get_executor(); }
    asio::thread_pool pool_;
    RealClock clock_;
};

// The timer runs on the executor of the calling coroutine. Even a wait of 0 ms suspends, which
// gives other tasks a chance to run and may resume the caller on another pool thread.
asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

TEST_F(AsyncTest, mutex_serialises_critical_sections_across_threads) {
    AsyncMutex mutex;
    std::atomic<int> inside{0};
    std::atomic<int> worst{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 16; ++i) {
        asio::co_spawn(
            ex(),
            [&]() -> asio::awaitable<void> {
                for (int round = 0; round < 20; ++round) {
                    // The guard lives for one round, so the lock is released before the next round
                    // asks for it and before done is raised. That is why the mutex must be free
                    // once done reaches 16.
                    auto guard = co_await mutex.lock();
                    int now = ++inside;
                    worst = std::max(worst.load(), now);
                    // Suspending while the lock is held opens the critical section to the other 15
                    // tasks. A mutex that let a second one in would push inside to 2, and worst
                    // would record it.
                    co_await pause(0ms);
                    --inside;
                }
                ++done;
            },
            asio::detached);
    }
    // Waits at most 500 x 10 ms = 5 s for the 16 tasks.
    for (int i = 0; i < 500 && done < 16; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(done.load(), 16);
    EXPECT_EQ(worst.load(), 1);
    EXPECT_FALSE(mutex.locked());
}

TEST_F(AsyncTest, mutex_grants_in_arrival_order_and_bounded_wait_gives_up) {
    AsyncMutex mutex;
    // The test thread holds the lock from here to held->unlock(), so what follows meets a taken
    // mutex: a second try_lock gets nothing, a bounded lock runs out after 20 ms, and the three
    // tasks queue up.
    auto held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    // The lambda is called on the spot, so its coroutine uses captures stored in a temporary. That
    // works because co_run blocks until the result is there, within the same full expression.
    // Detached tasks hand the uncalled lambda to co_spawn instead, which keeps it alive.
    auto timed = co_run(ex(), [&]() -> asio::awaitable<bool> {
        auto g = co_await mutex.lock(WaitLimits::after(clock_, 20ms));
        co_return g.has_value();
    }());
    EXPECT_FALSE(timed);

    std::vector<int> order;
    std::mutex order_mutex;
    std::atomic<int> finished{0};
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            ex(),
            [&, i]() -> asio::awaitable<void> {
                auto g = co_await mutex.lock();
                std::lock_guard l(order_mutex);
                order.push_back(i);
                ++finished;
            },
            asio::detached);
        // The next one starts only once this one is queued, so arrival order is known.
        for (int k = 0; k < 1000 && mutex.waiting() < static_cast<std::size_t>(i + 1); ++k)
            std::this_thread::sleep_for(1ms);
        // Without this stop, a task that failed to queue would leave the arrival order unknown and
        // the comparison with {0, 1, 2} meaningless.
        ASSERT_EQ(mutex.waiting(), static_cast<std::size_t>(i + 1));
    }
    // Starts the chain: the first waiter gets the lock, and each one passes it on when its guard
    // goes at the end of its coroutine.
    held->unlock();
    for (int i = 0; i < 200 && finished < 3; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(mutex.locked());
}

TEST_F(AsyncTest, turns_follow_the_tickets_whatever_order_the_waits_come_in_and_a_dropped_ticket_gives_way) {
    Turns turns;
    std::vector<std::optional<Turns::Ticket>> tickets;
    for (int i = 0; i < 7; ++i) tickets.emplace_back(turns.take());
    // Ticket 2 leaves a gap in the middle, so ticket 3 can only get its turn if the dropped ticket
    // is skipped.
    tickets[2].reset();  // given up before its turn
    std::vector<int> order;
    std::mutex order_mutex;
    std::atomic<int> finished{0};
    // The waits come in the reverse order of the tickets, each once the one before waits.
    const std::vector<int> waiting = {5, 4, 3, 1, 0};
    for (std::size_t k = 0; k < waiting.size(); ++k) {
        const int i = waiting[k];
        asio::co_spawn(
            ex(),
            [&, i, ticket = std::move(*tickets[i])]() mutable -> asio::awaitable<void> {
                auto turn = co_await turns.wait(std::move(ticket));
                {
                    // This scope ends before the pause below. A std::mutex must be unlocked by the
                    // thread that locked it, and a coroutine may resume on a different one.
                    std::lock_guard l(order_mutex);
                    order.push_back(i);
                }
                co_await pause(1ms);
                ++finished;
            },
            asio::detached);
        if (i == 0) break;  // its turn comes at once
        for (int n = 0; n < 1000 && turns.waiting() < k + 1; ++n) std::this_thread::sleep_for(1ms);
        // Ticket 0 has not started waiting yet, so nobody can have a turn and the count has to
        // equal the tasks started so far: after ticket 5 it is 1, after ticket 1 it is 4.
        ASSERT_EQ(turns.waiting(), k + 1);
    }
    for (int n = 0; n < 1000 && finished < 5; ++n) std::this_thread::sleep_for(2ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 5}));
    // Ticket 6's turn has come and nobody takes it: dropping it lets the next one in at once.
    tickets[6].reset();
    auto later = co_run(ex(), [&]() -> asio::awaitable<bool> {
        auto ticket = turns.take();
        auto turn = co_await turns.wait(std::move(ticket));
        co_return true;
    }());
    EXPECT_TRUE(later);
}

TEST_F(AsyncTest, notify_keeps_one_permit_and_wakes_all_waiters) {
    Notify notify;
    notify.notify_one();
    notify.notify_one();  // permits do not pile up
    // The two calls above came before any wait, so this one can only succeed on a stored permit.
    // It uses that permit up, and the next wait times out after 20 ms.
    EXPECT_EQ(co_run(ex(), notify.wait(WaitLimits::after(clock_, 1s))), Wake::ready);
    EXPECT_EQ(co_run(ex(), notify.wait(WaitLimits::after(clock_, 20ms))), Wake::timed_out);

    std::atomic<int> woken{0};
    for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            ex(),
            [&]() -> asio::awaitable<void> {
                if (co_await notify.wait() == Wake::ready) ++woken;
            },
            asio::detached);
    }
    // A waiter that was not waiting yet misses a notify_all, so keep waking until all three were.
    for (int i = 0; i < 400 && woken < 3; ++i) {
        notify.notify_all();
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(woken.load(), 3);
    // notify_all stores nothing
    EXPECT_EQ(co_run(ex(), notify.wait(WaitLimits::after(clock_, 20ms))), Wake::timed_out);
}

TEST_F(AsyncTest, cancel_token_ends_waits_sleeps_and_runs_callbacks_once) {
    Cancel cancel;
    int calls = 0;
    auto reg = cancel.on_cancel([&] { ++calls; });
    Notify never;
    std::thread canceller([&] {
        std::this_thread::sleep_for(30ms);
        cancel.cancel();
        cancel.cancel();
    });
    // There is no deadline here, only the token, and nobody notifies never: the cancel from the
    // other thread is the only way out.
    EXPECT_EQ(co_run(ex(), never.wait(WaitLimits{std::nullopt, &cancel})), Wake::cancelled);
    // calls is a plain int that the other thread changes, so it is read only after the join.
    // Joining also makes sure that the second cancel() has happened, and calls must still be 1.
    canceller.join();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(cancel.cancelled());
    // already cancelled: immediate answers
    EXPECT_FALSE(co_run(ex(), sleep_for(clock_, 10s, cancel)));
    co_run(ex(), cancel.wait());
    int late = 0;
    auto late_reg = cancel.on_cancel([&] { ++late; });
    // A callback registered after the cancel runs during the registration itself, so a late
    // subscriber does not miss it.
    EXPECT_EQ(late, 1);

    Cancel fresh;
    // The result tells the two endings apart: true for a sleep that ran its full time, false for
    // one cut short by the token.
    EXPECT_TRUE(co_run(ex(), sleep_for(clock_, 5ms, fresh)));
}

TEST_F(AsyncTest, sleep_follows_the_clock_scale) {
    ManualClock fast(0, 0.001);  // 30 s run as 30 ms
    auto start = std::chrono::steady_clock::now();
    co_run(ex(), sleep_for(fast, 30s));
    // The bound is far above 30 ms to tolerate a busy machine, yet far below the 30 s that an
    // unscaled sleep would take.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Sends `value` on `tx` from a task on `ex`; the flag turns true once the value went in.
std::shared_ptr<std::atomic<bool>> send_from_a_task(asio::any_io_executor ex, Sender<std::string> tx,
                                                    std::string value) {
    // The flag is shared because the task is detached: either side may let go of it first.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [sent, tx = std::move(tx), value = std::move(value)]() mutable -> asio::awaitable<void> {
            auto r = co_await tx.send(std::move(value));
            *sent = r.has_value();
        },
        asio::detached);
    return sent;
}

TEST_F(AsyncTest, channel_is_bounded_and_closes_when_the_last_sender_goes) {
    auto [tx, rx] = channel<std::string>(2);
    EXPECT_TRUE(tx.try_send("a"));
    EXPECT_TRUE(tx.try_send("b"));
    // try_send answers at once when both places are taken, while send_for waits for room and
    // reports the lapse of its limit as a different error.
    EXPECT_EQ(tx.try_send("c").error(), SendError::full);
    auto timed = co_run(ex(), tx.send_for("c", WaitLimits::after(clock_, 20ms)));
    EXPECT_EQ(timed.error(), SendError::timed_out);

    // A blocked sender proceeds once the receiver takes an item.
    auto sent = send_from_a_task(ex(), tx, "c");
    // Gives the task time to reach its send and block there, so that the flag still being false
    // means something.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(*sent);
    EXPECT_EQ(*rx.try_recv(), "a");
    for (int i = 0; i < 200 && !*sent; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(*sent);

    { auto drop = std::move(tx); }
    // Queued items are still delivered, then closed.
    EXPECT_EQ(*co_run(ex(), rx.recv()), "b");
    EXPECT_EQ(*co_run(ex(), rx.recv()), "c");
    // The test's sender was dropped above, and the task's copy goes when its coroutine ends. Only
    // then does recv report closed; until then it would wait.
    EXPECT_EQ(co_run(ex(), rx.recv()).error(), RecvError::closed);
}

// A weighed channel bounds the weight of its items as well as their number; what try_send turns
// away is counted by weight, a send that waits for room refuses nothing and goes in once enough
// weight has left, and one item heavier than the whole channel still goes into an empty one.
TEST_F(AsyncTest, weighed_channel_bounds_the_weight_and_counts_what_it_refuses) {
    // At most 3 items and a total weight of 10, where the weight is the string's length. The unary
    // plus turns the lambda into a plain function pointer.
    auto [tx, rx] = weighed_channel<std::string>(
        3, 10, +[](const std::string& s) -> std::size_t { return s.size(); });
    EXPECT_TRUE(tx.try_send("aaaa"));
    EXPECT_TRUE(tx.try_send("bbbbb"));
    EXPECT_EQ(tx.try_send("cc").error(), SendError::full);  // 11 > 10
    EXPECT_TRUE(tx.try_send("d"));                          // 10
    EXPECT_EQ(tx.try_send("").error(), SendError::full);    // weighs nothing, but three are queued
    // "cc" adds 2 and the empty string 0. The timed-out send that follows must leave this number
    // alone.
    EXPECT_EQ(rx.refused(), 2u);
    EXPECT_EQ(co_run(ex(), tx.send_for("ffffff", WaitLimits::after(clock_, 20ms))).error(), SendError::timed_out);
    EXPECT_EQ(rx.refused(), 2u);

    auto sent = send_from_a_task(ex(), tx, "ffffff");
    EXPECT_EQ(*rx.try_recv(), "aaaa");  // 6 + 6 > 10: still no room
    EXPECT_EQ(*rx.try_recv(), "bbbbb");
    // With "bbbbb" gone only "d" is queued, and 1 + 6 = 7 fits within 10.
    EXPECT_TRUE(test::eventually([&] { return sent->load(); }));
    EXPECT_EQ(*rx.try_recv(), "d");
    EXPECT_EQ(*rx.try_recv(), "ffffff");
    EXPECT_TRUE(tx.try_send(std::string(25, 'g')));
    EXPECT_EQ(tx.try_send("h").error(), SendError::full);
    // The oversized item entered an empty channel without being counted; "h" then adds its weight
    // of 1 to the earlier 2.
    EXPECT_EQ(rx.refused(), 3u);
}

TEST_F(AsyncTest, channel_senders_see_a_gone_receiver_and_many_producers_lose_nothing) {
    {
        auto [tx, rx] = channel<int>(1);
        { auto gone = std::move(rx); }
        // The queue is empty, so a missing receiver has to show as closed and not as full.
        EXPECT_EQ(tx.try_send(1).error(), SendError::closed);
        EXPECT_EQ(co_run(ex(), tx.send(2)).error(), SendError::closed);
    }
    auto [tx, rx] = channel<int>(4);
    for (int p = 0; p < 4; ++p) {
        asio::co_spawn(
            ex(),
            [p, tx = tx]() mutable -> asio::awaitable<void> {
                // Four producers share four places for 1000 items, so senders often have to wait.
                // The factor 1000 keeps the values of different producers apart.
                for (int i = 0; i < 250; ++i) (void)co_await tx.send(p * 1000 + i);
            },
            asio::detached);
    }
    { auto drop = std::move(tx); }
    auto total = co_run(ex(), [&]() -> asio::awaitable<long> {
        long sum = 0;
        int count = 0;
        // The loop ends when recv reports closed, which needs the producers' copies gone as well
        // as the original, dropped just above.
        while (auto v = co_await rx.recv()) {
            sum += *v;
            ++count;
        }
        // A wrong count gives -1, which cannot equal the expected 1,624,500, so a loss and a
        // duplicate cannot cancel out in the sum.
        co_return count == 1000 ? sum : -1;
    }());
    long expected = 0;
    for (int p = 0; p < 4; ++p)
        for (int i = 0; i < 250; ++i) expected += p * 1000 + i;
    EXPECT_EQ(total, expected);
}

TEST_F(AsyncTest, oneshot_delivers_once_or_reports_a_dropped_sender) {
    {
        auto [tx, rx] = OneShot<std::string>::make();
        std::thread t([tx = std::move(tx)]() mutable {
            std::this_thread::sleep_for(10ms);
            EXPECT_TRUE(tx.send("code"));
            // The value can be sent once; a second send is turned down and must not replace
            // "code".
            EXPECT_FALSE(tx.send("again"));
        });
        EXPECT_EQ(*co_run(ex(), rx.recv()), "code");
        t.join();
    }
    {
        auto [tx, rx] = OneShot<int>::make();
        { auto gone = std::move(tx); }
        EXPECT_EQ(co_run(ex(), rx.recv()).error(), RecvError::closed);
    }
    {
        auto [tx, rx] = OneShot<int>::make();
        // tx is still alive in this scope, so the wait ends by its limit and not as closed.
        EXPECT_EQ(co_run(ex(), rx.recv(WaitLimits::after(clock_, 10ms))).error(), RecvError::timed_out);
    }
}

TEST_F(AsyncTest, blocking_work_runs_on_the_pool_and_rethrows) {
    asio::thread_pool blocking(2);
    auto main_id = std::this_thread::get_id();
    auto id = co_run(ex(), on_pool(blocking, [] { return std::this_thread::get_id(); }));
    EXPECT_NE(id, main_id);
    // The exception is thrown on a thread of the blocking pool and has to travel through the
    // co_await and co_run to reach the test thread.
    EXPECT_THROW(co_run(ex(), on_pool(blocking, []() -> int { throw std::runtime_error("boom"); })),
                 std::runtime_error);
    blocking.join();
}

}  // namespace
}  // namespace zub::async

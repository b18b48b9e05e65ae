#include "lib/async/sleep.hpp"

#include <exception>

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "lib/async/cancel.hpp"

namespace zub::async {

namespace {
// A core nobody wakes: a wait on it ends only by its time-out or its token.
struct Never : detail::WaitCore {
    Queue waiters;
};
}  // namespace

boost::asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, clock.scaled(d));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<bool> sleep_for(const Clock& clock, std::chrono::nanoseconds d, const Cancel& cancel) {
    auto never = std::make_shared<Never>();
    auto wake = co_await never->wait(
        never->waiters, [] { return false; }, WaitLimits{clock.scaled(d), &cancel});
    co_return wake == Wake::timed_out;
}

namespace detail {

boost::asio::awaitable<void> run_on_pool(boost::asio::thread_pool& pool, std::move_only_function<void()>& job) {
    // The caller's frame holds `job` and stays suspended until the handler runs, so the pool has
    // it to itself until then.
    auto initiate = [&pool, &job](auto handler) {
        boost::asio::post(pool, [&job, handler = std::move(handler)]() mutable {
            std::exception_ptr error;
            try {
                job();
            } catch (...) {
                error = std::current_exception();
            }
            job = nullptr;
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::post(ex, [handler = std::move(handler), error]() mutable { std::move(handler)(error); });
        });
    };
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(std::exception_ptr)>(
        std::move(initiate), boost::asio::use_awaitable);
}

}  // namespace detail

}  // namespace zub::async

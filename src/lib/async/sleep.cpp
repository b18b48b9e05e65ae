#include "lib/async/sleep.hpp"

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

}  // namespace zub::async

#pragma once
// Sleeping and blocking work, both read from the App's clock and pools.
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/wait.hpp"
#include "lib/clock.hpp"

namespace zub::async {

class Cancel;

/// Sleeps for `d` as `clock` runs it (scaled in tests).
boost::asio::awaitable<void> sleep_for(const Clock& clock, std::chrono::nanoseconds d);
/// Sleeps for `d` unless `cancel` fires first; false when cancelled.
boost::asio::awaitable<bool> sleep_for(const Clock& clock, std::chrono::nanoseconds d, const Cancel& cancel);

namespace detail {
/// The body of every `on_pool`, compiled once: runs `job` on `pool`, destroys it there, and
/// resumes the calling coroutine on its executor, rethrowing what `job` threw.
boost::asio::awaitable<void> run_on_pool(boost::asio::thread_pool& pool, std::move_only_function<void()>& job);
}  // namespace detail

/// Runs `fn` on `pool` and resumes the calling coroutine with its result. An exception thrown by
/// `fn` is rethrown in the coroutine.
///
/// The one coroutine rule of this code base (GCC 12; tests/lib/async/on_pool_test.cpp): inside a
/// `co_await` operand, write no lambda that owns something with a destructor (a copy capture of a
/// string, a shared_ptr, an init-capture) and no braced list. GCC 12 destroys such a temporary
/// twice (a double free under ASan, at -O0 and -O2 alike), and a braced list in the operand does
/// not compile ("array used as initializer"). Two forms are safe and both are used:
///   co_await on_pool(pool, [&store, &id] { ... });     // captures by reference: the frame outlives the wait
///   co_await on_pool(pool, make_job(store, id));       // a job made by a function (or a named lambda moved in)
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> on_pool(boost::asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F>;
    if constexpr (std::is_void_v<R>) {
        std::move_only_function<void()> job(std::move(fn));
        co_await detail::run_on_pool(pool, job);
    } else {
        std::optional<R> slot;
        std::move_only_function<void()> job([&slot, fn = std::move(fn)]() mutable { slot.emplace(fn()); });
        co_await detail::run_on_pool(pool, job);
        co_return std::move(*slot);
    }
}

}  // namespace zub::async

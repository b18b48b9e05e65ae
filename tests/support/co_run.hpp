#pragma once
// Runs a coroutine on an executor from a plain test and waits for its result (or rethrows).
#include <chrono>
#include <future>
#include <stdexcept>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace zub::test {

template <class Executor, class T>
T co_run(const Executor& ex, boost::asio::awaitable<T> work, std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::promise<T> promise;
    auto future = promise.get_future();
    boost::asio::co_spawn(ex, std::move(work), [&promise](std::exception_ptr error, auto... value) {
        if (error) {
            promise.set_exception(error);
        } else if constexpr (sizeof...(value) == 0) {
            promise.set_value();
        } else {
            promise.set_value(std::move(value)...);
        }
    });
    if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("co_run: timed out");
    return future.get();
}

}  // namespace zub::test

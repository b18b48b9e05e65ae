/*
 * Hands a coroutine to co_spawn by move, because an awaitable cannot be copied, and returns to the
 * caller without a handle to wait on it.
 */
#include "lib/async/spawn.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace zub::async {

void spawn_detached(boost::asio::io_context& io, boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
}

void spawn_detached_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(executor, std::move(work), boost::asio::detached);
}

}  // namespace zub::async

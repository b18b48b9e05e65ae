#pragma once
// Starting a coroutine that nobody waits for. `co_spawn` with `detached` instantiates the whole
// spawn machinery of Boost.Asio in every file that calls it; this one compiled copy saves each
// caller that work. The coroutine runs on `io` (or `executor`) exactly as `co_spawn` would run it,
// and an exception it lets escape is dropped, as `detached` drops it.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace zub::async {

/// `co_spawn(io, std::move(work), detached)`.
void spawn_detached(boost::asio::io_context& io, boost::asio::awaitable<void> work);
/// `co_spawn(executor, std::move(work), detached)`. Its own name: with one name, a call with an
/// io_context would need io_context's whole header to choose between the two.
void spawn_detached_on(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> work);

}  // namespace zub::async

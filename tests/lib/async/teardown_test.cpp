// A runtime torn down while one task waits on a channel and another still holds its sender: the
// runtime abandons the waiting receive, then destroys the sender's task, whose last sender wakes
// the receivers. That wakeup must not reach the abandoned receive.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/chan.hpp"

namespace zub::async {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> receive_forever(Receiver<int> rx) {
    (void)co_await rx.recv();
}

asio::awaitable<void> hold_sender(Sender<int> tx) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    (void)co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)tx;
}

TEST(RuntimeTeardown, a_sender_dropped_during_teardown_leaves_the_abandoned_receiver_alone) {
    for (int round = 0; round < 20; ++round) {
        auto io = std::make_unique<asio::io_context>();
        auto [tx, rx] = channel<int>(4);
        asio::co_spawn(*io, receive_forever(std::move(rx)), asio::detached);
        asio::co_spawn(*io, hold_sender(std::move(tx)), asio::detached);
        io->run_for(5ms);
        io->stop();
        io.reset();  // crashed here when the dropped sender woke the abandoned receive
    }
}

}  // namespace
}  // namespace zub::async

// The coroutine rule stated at `async::on_pool`, checked with the compiler the product builds
// with (this file is compiled at -O2 like the product). The forbidden form, an owning lambda
// written inside the co_await operand, is not exercised: under GCC 12 it destroys its captures
// twice (a double free under ASan), which is why the rule exists; `make asan` runs this file with
// ASan, which reports a capture destroyed twice.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "lib/async/sleep.hpp"
#include "support/co_run.hpp"

namespace zub {
namespace {

namespace asio = boost::asio;

std::function<std::string()> make_job(std::shared_ptr<std::string> store, std::string id) {
    return [store = std::move(store), id = std::move(id)] { return *store + "/" + id; };
}

asio::awaitable<int> rounds_of_the_safe_forms(asio::thread_pool& pool, int rounds) {
    int wrong = 0;
    for (int round = 0; round < rounds; ++round) {
        auto store = std::make_shared<std::string>("store");
        std::string id = "meeting-" + std::to_string(round) + std::string(40, 'x');  // not a small string
        std::string expected = "store/" + id;

        auto by_reference = co_await async::on_pool(pool, [&store, &id] { return *store + "/" + id; });
        if (by_reference != expected) ++wrong;

        auto made_outside = co_await async::on_pool(pool, make_job(store, id));
        if (made_outside != expected) ++wrong;

        auto named = [store, id] { return *store + "/" + id; };
        auto moved_in = co_await async::on_pool(pool, std::move(named));
        if (moved_in != expected) ++wrong;
    }
    co_return wrong;
}

TEST(OnPool, jobs_by_reference_or_made_outside_the_co_await_keep_their_captures_intact) {
    asio::io_context io;
    asio::thread_pool pool(4);
    auto work = asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    EXPECT_EQ(test::co_run(io.get_executor(), rounds_of_the_safe_forms(pool, 500)), 0);
    work.reset();
    runner.join();
    pool.join();
}

}  // namespace
}  // namespace zub

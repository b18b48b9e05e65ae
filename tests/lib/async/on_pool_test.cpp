// The coroutine rule stated at `async::on_pool`, checked with the compiler the product builds
// with (this file is compiled at -O2 like the product). The forbidden forms, an owning lambda or
// a braced table of callbacks written inside the co_await operand, are not exercised: under
// GCC 12 they destroy their captures twice (a double free under ASan), which is why the rule
// exists; `make asan` runs this file with ASan, which reports a capture destroyed twice.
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

// A table of callbacks handed to a coroutine by reference, as the AI answer relay is. Written
// as a braced temporary inside the co_await operand it is destroyed twice under GCC 12 once a
// callback owns more than std::function's small buffer; named before the co_await it is safe.
struct Callbacks {
    std::function<std::string(const std::string&)> first;
    std::function<std::string(const std::string&)> second;
    std::function<std::string(const std::string&)> third;
};

asio::awaitable<std::string> call_each(asio::thread_pool& pool, const Callbacks& callbacks, std::string text) {
    auto joined =
        co_await async::on_pool(pool, [&callbacks, &text] { return callbacks.first(text) + callbacks.second(text); });
    co_return joined + callbacks.third(text);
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

        // Each callback owns a string and a shared_ptr, past the small buffer.
        const Callbacks table{
            .first = [store, id](const std::string& text) { return *store + text; },
            .second = [store, id](const std::string& text) { return id + text; },
            .third = [store, id, expected](const std::string& text) { return text + expected; },
        };
        auto called = co_await call_each(pool, table, "/");
        if (called != "store/" + id + "//" + expected) ++wrong;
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

#pragma once
// Holds every worker of a runtime (an io_context run by a known number of threads) until the
// hold goes, so a test can queue work for several tasks that then all find it on their first
// step: an ordering that no longer depends on how fast the machine runs the test thread.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace zub::test {

/// The runtime workers of a test App (App::Parts' default).
inline constexpr int kRuntimeWorkers = 2;

class RuntimeHold {
public:
    /// Blocks until each of the `workers` threads of `io` waits inside the hold.
    RuntimeHold(boost::asio::io_context& io, int workers = kRuntimeWorkers) {
        auto released = release_.get_future().share();
        for (int i = 0; i < workers; ++i) {
            boost::asio::post(io, [held = held_, released] {
                ++*held;
                released.wait();
            });
        }
        while (held_->load() < workers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    /// Lets the workers go.
    ~RuntimeHold() { release_.set_value(); }
    RuntimeHold(const RuntimeHold&) = delete;
    RuntimeHold& operator=(const RuntimeHold&) = delete;

private:
    std::promise<void> release_;
    std::shared_ptr<std::atomic<int>> held_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace zub::test

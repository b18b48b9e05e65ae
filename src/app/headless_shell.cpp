/*
 * Runs the app without windows, using a task queue as its main loop. `build` must come first: it
 * stores the app and hooks that `run_loop` uses and routes posted functions into the queue. The
 * loop runs them on its own thread until an exit request or a signal ends it.
 */
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

#include "context/app.hpp"
#include "platform/process_restart.hpp"
#include "platform/shell.hpp"

namespace zub::platform {
namespace {

std::atomic<bool> g_signalled{false};
extern "C" void on_terminate_signal(int) {
    // The handler only sets a flag, since locking or notifying is not allowed in a signal handler.
    g_signalled = true;
}

class HeadlessShell final : public Shell {
public:
    std::shared_ptr<EventSink> event_sink() override { return events_; }

    Result<void> build(App& app, std::shared_ptr<const config::AppContext>, ShellHooks hooks) override {
        app_ = &app;
        hooks_ = std::move(hooks);
        app.set_main_poster([this](std::function<void()> fn) { post(std::move(fn)); });
        return {};
    }

    int run_loop() override {
        std::signal(SIGINT, on_terminate_signal);
        std::signal(SIGTERM, on_terminate_signal);
        if (hooks_.on_run_event) hooks_.on_run_event(*app_, RunEvent::ready);
        if (hooks_.setup) {
            auto ok = hooks_.setup(*app_);
            if (!ok) {
                std::fprintf(stderr, "%s\n", ok.error().code.c_str());
                return 1;
            }
        }
        std::unique_lock lock(mutex_);
        while (!exit_status_ && !g_signalled) {
            // A signal does not wake this wait, so the 200 ms limit bounds how long an idle loop
            // takes to notice one.
            wake_.wait_for(lock, std::chrono::milliseconds(200), [&] { return exit_status_ || !tasks_.empty(); });
            while (!tasks_.empty()) {
                auto fn = std::move(tasks_.front());
                tasks_.pop_front();
                // Released while the task runs, because a task may post or request an exit, and
                // both take this mutex.
                lock.unlock();
                fn();
                lock.lock();
            }
        }
        // A signal without an exit request ends with status 0.
        int status = exit_status_.value_or(0);
        lock.unlock();
        if (hooks_.on_run_event) hooks_.on_run_event(*app_, RunEvent::exit);
        if (restart_) restart_current_process();
        return status;
    }

    void request_exit(int status) override {
        std::lock_guard lock(mutex_);
        // The first status wins; later requests cannot change it.
        if (!exit_status_) exit_status_ = status;
        wake_.notify_all();
    }

    void request_restart() override {
        // Set before the exit request, so the loop sees it once woken.
        restart_ = true;
        request_exit(0);
    }

    bool window_exists(std::string_view) override { return false; }
    void show_main_window() override {}

private:
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(fn));
        wake_.notify_all();
    }

    std::shared_ptr<EventSink> events_ = std::make_shared<NullEventSink>();
    App* app_ = nullptr;
    ShellHooks hooks_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::optional<int> exit_status_;
    std::atomic<bool> restart_{false};
};

}  // namespace

std::unique_ptr<Shell> make_headless_shell() {
    return std::make_unique<HeadlessShell>();
}

}  // namespace zub::platform

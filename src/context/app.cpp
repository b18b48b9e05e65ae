/*
 * Runs an App's threads and guards the parts a shell may attach later. Construction gives absent
 * parts a default and starts workers that wait for handlers on the io_context, while blocking work
 * has its own pool so it cannot hold them up. Shutdown, run by the destructor at the latest, joins
 * both sets of threads while the members they may use still exist.
 */
#include "context/app.hpp"

#include <atomic>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/audio_backend.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_dialog.hpp"
#include "platform/file_watcher.hpp"
#include "platform/launcher.hpp"
#include "platform/mic_users.hpp"
#include "platform/toasts.hpp"
#include "platform/window_lister.hpp"
#include "platform/windows.hpp"

namespace zub {

struct App::Runtime {
    boost::asio::io_context io;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
    std::vector<std::thread> workers;
    boost::asio::thread_pool blocking;
    bool stopped = false;

    Runtime(std::size_t worker_count, std::size_t blocking_count)
        : io(static_cast<int>(worker_count)), blocking(blocking_count) {
        // The guard must exist before the threads start: run() returns once the io_context has no
        // work, so the workers would end at once.
        guard.emplace(io.get_executor());
        for (std::size_t i = 0; i < worker_count; ++i) workers.emplace_back([this] { io.run(); });
    }

    void stop() {
        if (stopped) return;
        stopped = true;
        guard.reset();
        // Handlers still queued are abandoned, but a running one finishes and the joins wait for
        // it. A worker must therefore not call this, as it would join itself.
        io.stop();
        for (auto& t : workers)
            if (t.joinable()) t.join();
        // The pool stops after the workers, since a finishing handler may still post to it.
        blocking.stop();
        blocking.join();
    }
};

// A thread count of 0 becomes 1: without a worker, posted handlers would queue and never run.
App::App(Parts parts)
    : settings_(std::move(parts.settings)),
      background_(parts.background),
      clock_(parts.clock ? std::move(parts.clock) : std::make_shared<RealClock>()),
      events_(parts.events ? std::move(parts.events) : std::make_shared<NullEventSink>()),
      launcher_(parts.launcher ? std::move(parts.launcher) : platform::make_system_launcher()),
      credentials_(parts.credentials ? std::move(parts.credentials) : platform::make_system_credential_store()),
      audio_(parts.audio ? std::move(parts.audio) : platform::make_system_audio()),
      mic_users_(parts.mic_users ? std::move(parts.mic_users) : platform::make_system_mic_users()),
      window_lister_(parts.window_lister ? std::move(parts.window_lister) : platform::make_system_window_lister()),
      file_watcher_(parts.file_watcher ? std::move(parts.file_watcher) : platform::make_system_file_watcher()),
      windows_(parts.windows ? std::move(parts.windows) : platform::make_no_windows()),
      file_dialog_(parts.file_dialog ? std::move(parts.file_dialog) : platform::make_headless_file_dialog()),
      runtime_(std::make_unique<Runtime>(parts.workers == 0 ? 1 : parts.workers,
                                         parts.blocking_threads == 0 ? 1 : parts.blocking_threads)),
      toasts_(parts.toasts ? std::move(parts.toasts) : platform::make_system_toasts()) {}

App::~App() {
    shutdown();
}

boost::asio::io_context& App::runtime() {
    return runtime_->io;
}
boost::asio::thread_pool& App::blocking() {
    return runtime_->blocking;
}

void App::shutdown() {
    if (runtime_) runtime_->stop();
}

platform::Windows& App::windows() {
    std::lock_guard lock(windows_mutex_);
    return *windows_;
}

void App::set_windows(std::shared_ptr<platform::Windows> windows) {
    std::lock_guard lock(windows_mutex_);
    if (windows) windows_ = std::move(windows);
}

// Returns a shared copy, so a caller's dialog survives a later set_file_dialog; windows() hands
// out a plain reference without that protection.
std::shared_ptr<platform::FileDialog> App::file_dialog() {
    std::lock_guard lock(windows_mutex_);
    return file_dialog_;
}

void App::set_file_dialog(std::shared_ptr<platform::FileDialog> dialog) {
    std::lock_guard lock(windows_mutex_);
    if (dialog) file_dialog_ = std::move(dialog);
}

std::vector<std::string> App::registration_order() const {
    std::lock_guard lock(states_mutex_);
    return registration_order_;
}

void App::post_to_main(std::function<void()> fn) {
    // The poster is copied and called outside the lock, because `fn` may run inline and call back
    // into post_to_main or set_main_poster.
    std::function<void(std::function<void()>)> poster;
    {
        std::lock_guard lock(main_mutex_);
        poster = main_poster_;
    }
    if (poster) {
        poster(std::move(fn));
    } else {
        fn();
    }
}

void App::set_main_poster(std::function<void(std::function<void()>)> poster) {
    std::lock_guard lock(main_mutex_);
    main_poster_ = std::move(poster);
}

namespace {
std::atomic<App*> g_app_handle{nullptr};
}

App* global_app_handle() {
    return g_app_handle.load();
}

void set_global_app_handle(App* app) {
    // The exchange succeeds only on a null slot: after set(A), set(B) leaves A.
    App* expected = nullptr;
    g_app_handle.compare_exchange_strong(expected, app);
}

}  // namespace zub

#pragma once
// App: the context object. It owns the settings, the state registry (the seventeen shared state
// objects, reached by type), the runtime (an io_context run by a few workers), the blocking pool,
// the clock, the event sink, the platform layers and the process-wide services (token refresh
// lock, session cache, photo cache, ...), so two Apps can live in one process.
#include <any>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "config/settings.hpp"
#include "lib/clock.hpp"
#include "lib/event_sink.hpp"
#include "lib/http/host.hpp"
#include "lib/services.hpp"

namespace boost::asio {
class io_context;
class thread_pool;
}  // namespace boost::asio

namespace zub {

namespace platform {
class Launcher;
class Toasts;
class CredentialStore;
class AudioBackend;
class MicUsers;
class WindowLister;
class Windows;
class FileWatcher;
class FileDialog;
}  // namespace platform

/// Whether the work that start-up sets going in the background (the call watcher, the sweep of
/// transcription sessions a previous run left open, the sync worker, the clean-up of an older
/// installation, ...) runs: on in the product; off in test Apps and the headless driver unless
/// they ask for it, so a test sees only the work it started.
enum class BackgroundWork { off, on };

class App final : public http::Host {
public:
    struct Parts {
        Settings settings = Settings::from_build();
        std::shared_ptr<Clock> clock;                            ///< default: RealClock
        std::shared_ptr<EventSink> events;                       ///< default: NullEventSink
        std::shared_ptr<platform::Launcher> launcher;            ///< default: the system's launcher
        std::shared_ptr<platform::Toasts> toasts;                ///< default: the system's desktop toasts
        std::shared_ptr<platform::CredentialStore> credentials;  ///< default: the system's keyring
        std::shared_ptr<platform::AudioBackend> audio;           ///< default: the system's sound server
        std::shared_ptr<platform::MicUsers> mic_users;           ///< default: the system's sound server
        std::shared_ptr<platform::WindowLister> window_lister;   ///< default: the system's display
        std::shared_ptr<platform::Windows> windows;              ///< default: none (the shell attaches its own)
        std::shared_ptr<platform::FileWatcher> file_watcher;     ///< default: the system's (inotify)
        std::shared_ptr<platform::FileDialog> file_dialog;       ///< default: headless (the shell attaches its own)
        std::size_t workers = 2;                                 ///< runtime worker threads
        std::size_t blocking_threads = 4;                        ///< blocking pool threads
        BackgroundWork background = BackgroundWork::off;         ///< the product turns it on
    };

    explicit App(Parts parts);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const Settings& settings() const { return settings_; }
    /// Whether start-up's background work runs for this App.
    bool background_work() const { return background_ == BackgroundWork::on; }
    Clock& clock() { return *clock_; }
    /// The clock for tasks that may outlive a call into the App.
    std::shared_ptr<const Clock> shared_clock() const { return clock_; }
    EventSink& events() { return *events_; }
    platform::Launcher& launcher() { return *launcher_; }
    /// The desktop toasts (any thread).
    platform::Toasts& toasts() { return *toasts_; }
    /// The credential store that keeps the session.
    platform::CredentialStore& credentials() { return *credentials_; }
    /// The sound server: devices and capture streams (any thread).
    platform::AudioBackend& audio() { return *audio_; }
    /// The applications holding the microphone (blocking reads; any thread).
    platform::MicUsers& mic_users() { return *mic_users_; }
    /// The desktop's top-level windows and process names (blocking reads; any thread).
    platform::WindowLister& window_lister() { return *window_lister_; }
    /// The file-system watcher (any thread).
    platform::FileWatcher& file_watcher() { return *file_watcher_; }
    /// The application's own windows (any thread; the shell carries the work to the main thread).
    platform::Windows& windows();
    /// Attaches the shell's windows (the shell's `build`, before the loop runs).
    void set_windows(std::shared_ptr<platform::Windows> windows);
    /// The save dialog (any thread: the dialog itself runs on the main thread).
    std::shared_ptr<platform::FileDialog> file_dialog();
    /// Attaches the shell's save dialog (the shell's `build`, before the loop runs).
    void set_file_dialog(std::shared_ptr<platform::FileDialog> dialog);
    /// The runtime that runs every asynchronous command and background task.
    boost::asio::io_context& runtime();
    /// The pool for blocking work (slow SQLite calls, file reads, transfers, process waits).
    boost::asio::thread_pool& blocking();

    /// Registers a shared state object; a type registered twice keeps its first object (false).
    template <class S>
    bool manage(std::shared_ptr<S> state) {
        std::lock_guard lock(states_mutex_);
        auto [it, inserted] = states_.try_emplace(std::type_index(typeid(S)), std::move(state));
        if (inserted) registration_order_.emplace_back(S::kTypeName);
        return inserted;
    }

    /// The shared state object of type S, or null when it was never registered.
    template <class S>
    std::shared_ptr<S> state() const {
        std::lock_guard lock(states_mutex_);
        auto it = states_.find(std::type_index(typeid(S)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<S>(it->second);
    }

    /// Type names of the registered states, in registration order.
    std::vector<std::string> registration_order() const;

    /// A process-wide service of this App, created on first use (thread-safe).
    template <class T>
    T& ensure() {
        return services_.ensure<T>();
    }
    Services& services() override { return services_; }
    bool allow_loopback_http() const override { return settings_.allow_loopback_http; }
    http::LowSpeed low_speed() const override { return {settings_.low_speed_window, settings_.low_speed_bytes}; }

    /// Runs `fn` on the main thread (the shell's loop); inline when no shell loop is attached.
    void post_to_main(std::function<void()> fn);
    /// Attaches the shell's main-thread poster.
    void set_main_poster(std::function<void(std::function<void()>)> poster);

    /// Stops the runtime and joins its workers and the blocking pool (tests; the product never
    /// calls it: the process ends from inside the event loop).
    void shutdown();

private:
    Settings settings_;
    BackgroundWork background_;
    std::shared_ptr<Clock> clock_;
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<platform::Launcher> launcher_;
    std::shared_ptr<platform::CredentialStore> credentials_;
    std::shared_ptr<platform::AudioBackend> audio_;
    std::shared_ptr<platform::MicUsers> mic_users_;
    std::shared_ptr<platform::WindowLister> window_lister_;
    std::shared_ptr<platform::FileWatcher> file_watcher_;
    std::mutex windows_mutex_;
    std::shared_ptr<platform::Windows> windows_;
    std::shared_ptr<platform::FileDialog> file_dialog_;

    struct Runtime;
    std::unique_ptr<Runtime> runtime_;

    mutable std::mutex states_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::string> registration_order_;

    Services services_;

    std::mutex main_mutex_;
    std::function<void(std::function<void()>)> main_poster_;

    // Last, so it goes first: toast handlers may still run while it is being torn down.
    std::shared_ptr<platform::Toasts> toasts_;
};

/// The process-wide, set-once copy of the application handle (code that has none, such as the
/// session-expiry notice, emits through it). Null before the first `setup`.
App* global_app_handle();
/// Sets the slot once; later calls keep the first value.
void set_global_app_handle(App* app);

}  // namespace zub

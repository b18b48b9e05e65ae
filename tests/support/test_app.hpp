#pragma once
// An App for tests: settings pointing at a temp data folder, a recording event sink, a recording
// launcher, fake toasts, an in-memory credential store and (optionally) a manual clock.
// `with_store()` opens the database and registers the states in the product's order.
#include <memory>

#include "app/dispatcher.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/error.hpp"
#include "platform/credential_store.hpp"
#include "platform/launcher.hpp"
#include "platform/toasts.hpp"
#include "support/fake_mic_users.hpp"
#include "support/fake_toasts.hpp"
#include "support/fake_windows.hpp"
#include "support/manual_file_watcher.hpp"
#include "support/memory_credential_store.hpp"
#include "support/recording_launcher.hpp"
#include "support/scripted_audio.hpp"
#include "support/scripted_file_dialog.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {

struct TestAppOptions {
    bool manual_clock = false;
    bool register_states = true;  ///< open the store and register the seventeen states
    Settings settings = Settings::from_build();
    /// A launcher of the test's own (e.g. test::ScriptedBrowser); default: a recording one.
    std::shared_ptr<platform::Launcher> launcher = nullptr;
    /// A sound server of the test's own (e.g. the private PulseAudio daemon's); default: a
    /// ScriptedAudio.
    std::shared_ptr<platform::AudioBackend> audio = nullptr;
    /// A clock of the test's own (e.g. a ScaledClock); ignored with `manual_clock`.
    std::shared_ptr<zub::Clock> clock = nullptr;
    /// Start-up's background work (off, as in every test App, unless a test turns it on).
    BackgroundWork background = BackgroundWork::off;
    /// A file watcher of the test's own (e.g. the system's inotify one); default: a
    /// ManualFileWatcher (`manual_file_watcher()`).
    std::shared_ptr<platform::FileWatcher> file_watcher = nullptr;
    /// An event sink of the test's own (e.g. the shell's event bus); `events()` then records
    /// nothing.
    std::shared_ptr<EventSink> events = nullptr;
};

/// The real clocks with loops and waits shortened by `scale` (0.05: an 80 ms tick takes 4 ms).
class ScaledClock final : public zub::Clock {
public:
    explicit ScaledClock(double scale) : scale_(scale) {}
    std::chrono::steady_clock::time_point steady_now() const override { return std::chrono::steady_clock::now(); }
    std::int64_t system_now_ms() const override { return RealClock().system_now_ms(); }
    double time_scale() const override { return scale_; }

private:
    double scale_;
};

class TestApp {
public:
    explicit TestApp(TestAppOptions options = {});
    ~TestApp();

    App& app() { return *app_; }
    RecordingEventSink& events() { return *events_; }
    platform::RecordingLauncher& launcher() { return *launcher_; }
    platform::FakeToasts& toasts() { return *toasts_; }
    /// The headless windows the App uses (no window exists until the test adds one).
    platform::FakeWindows& windows() { return *windows_; }
    /// The in-memory credential store the App uses (tests never touch the real keyring).
    platform::MemoryCredentialStore& credentials() { return *credentials_; }
    ManualClock* manual_clock() { return manual_clock_.get(); }
    /// The scripted sound server (null when the test gave its own).
    platform::ScriptedAudio* scripted_audio() { return scripted_audio_.get(); }
    /// The save dialog the App shows (scripted; no answer unless the test scripts one).
    platform::ScriptedFileDialog& file_dialog() { return *file_dialog_; }
    /// The microphone users the App reads (a fake).
    platform::FakeMicUsers& mic_users() { return *mic_users_; }
    /// The desktop windows the App reads (a fake).
    platform::FakeWindowLister& window_lister() { return *window_lister_; }
    /// The hand-driven file watcher (null when the test gave its own).
    platform::ManualFileWatcher* manual_file_watcher() { return manual_file_watcher_.get(); }
    const std::filesystem::path& data_dir() const { return dir_.path(); }

    /// Dispatches a call and waits for its answer (up to 30 s). An unknown name answers the
    /// bridge's "Command {name} not found" text as the error.
    Result<nlohmann::json> invoke(const std::string& name, nlohmann::json args = nlohmann::json::object());
    /// Same, keeping the answer's key order (records are written in declaration order).
    Result<Answer> invoke_ordered(const std::string& name, nlohmann::json args = nlohmann::json::object());
    /// `invoke` expected to answer: the answer, or "<failed>" after a test failure naming the code.
    nlohmann::json ok(const std::string& name, nlohmann::json args = nlohmann::json::object());
    /// `invoke` expected to fail: the error code, or "" after a test failure showing the answer.
    std::string error_code(const std::string& name, nlohmann::json args = nlohmann::json::object());

private:
    TempDir dir_;
    std::shared_ptr<RecordingEventSink> events_;
    std::shared_ptr<platform::RecordingLauncher> launcher_;
    std::shared_ptr<platform::FakeToasts> toasts_;
    std::shared_ptr<platform::FakeWindows> windows_;
    std::shared_ptr<platform::MemoryCredentialStore> credentials_;
    std::shared_ptr<ManualClock> manual_clock_;
    std::shared_ptr<platform::ScriptedAudio> scripted_audio_;
    std::shared_ptr<platform::ScriptedFileDialog> file_dialog_ = std::make_shared<platform::ScriptedFileDialog>();
    std::shared_ptr<platform::FakeMicUsers> mic_users_ = std::make_shared<platform::FakeMicUsers>();
    std::shared_ptr<platform::FakeWindowLister> window_lister_ = std::make_shared<platform::FakeWindowLister>();
    std::shared_ptr<platform::ManualFileWatcher> manual_file_watcher_;
    std::unique_ptr<App> app_;
};

}  // namespace zub::test

/*
 * Assembles an App from fakes that stay reachable as members, so a test can send a command and
 * then look at what the fakes recorded. The constructor fills App::Parts, preferring the parts
 * given in the options, builds the App and, if asked, opens the store and registers the states.
 * Every command goes through invoke_ordered, which waits for the reply; invoke converts it to
 * plain JSON, and ok and error_code add the expectation of success or failure.
 */
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "app/startup.hpp"
#include "lib/json/prewritten.hpp"
#include "storage/store.hpp"

namespace zub::test {

TestApp::TestApp(TestAppOptions options)
    : events_(std::make_shared<RecordingEventSink>()),
      launcher_(std::make_shared<platform::RecordingLauncher>()),
      toasts_(std::make_shared<platform::FakeToasts>()),
      windows_(std::make_shared<platform::FakeWindows>()),
      credentials_(std::make_shared<platform::MemoryCredentialStore>()) {
    App::Parts parts;
    parts.settings = std::move(options.settings);
    // These two settings are overwritten after the copy, so values given for them in the options
    // have no effect.
    parts.settings.data_dir = dir_.path();
    parts.settings.allow_loopback_http = true;
    // The recording sink exists even when the test gives its own, so events() stays a valid
    // reference.
    parts.events = options.events ? options.events : events_;
    parts.launcher = options.launcher ? options.launcher : launcher_;
    parts.toasts = toasts_;
    parts.windows = windows_;
    parts.file_dialog = file_dialog_;
    parts.background = options.background;
    parts.credentials = credentials_;
    parts.mic_users = mic_users_;
    parts.window_lister = window_lister_;
    parts.background = options.background;
    if (options.audio) {
        parts.audio = options.audio;
    } else {
        scripted_audio_ = std::make_shared<platform::ScriptedAudio>();
        parts.audio = scripted_audio_;
    }
    if (options.file_watcher) {
        parts.file_watcher = options.file_watcher;
    } else {
        manual_file_watcher_ = std::make_shared<platform::ManualFileWatcher>();
        parts.file_watcher = manual_file_watcher_;
    }
    // With neither option set, the clock part keeps the default of App::Parts.
    if (options.manual_clock) {
        manual_clock_ = std::make_shared<ManualClock>();
        parts.clock = manual_clock_;
    } else if (options.clock) {
        parts.clock = options.clock;
    }
    app_ = std::make_unique<App>(std::move(parts));
    if (options.register_states) {
        auto store = open_store(dir_.path());
        if (!store) throw std::runtime_error("open_store failed in TestApp");
        app_->manage(std::move(*store));
        register_states_after_store(*app_);
    }
}

TestApp::~TestApp() {
    // Runs while the fakes and the data folder still exist: app_ is the last member, so it is also
    // destroyed before them.
    app_->shutdown();
}

Result<Answer> TestApp::invoke_ordered(const std::string& name, nlohmann::json args) {
    // The reply holds a share of the promise, so an answer that comes after the timeout still has
    // a valid promise to set.
    auto promise = std::make_shared<std::promise<Result<Answer>>>();
    auto future = promise->get_future();
    Call call;
    call.name = name;
    call.args = std::move(args);
    call.reply = [promise](Result<Answer> r) { promise->set_value(std::move(r)); };
    // A false result is taken as an unknown name and returned at once, without waiting for a
    // reply.
    if (!dispatch_command(*app_, std::move(call))) return fail(command_not_found_text(name));
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return fail("test_timeout");
    // A prewritten answer is read back as the page reads its text.
    auto answer = future.get();
    if (answer) *answer = zub::json::expand_prewritten(std::move(*answer));
    return answer;
}

Result<nlohmann::json> TestApp::invoke(const std::string& name, nlohmann::json args) {
    auto r = invoke_ordered(name, std::move(args));
    if (!r) return std::unexpected(std::move(r).error());
    // Plain nlohmann::json keeps object keys sorted by name, so the order of the answer is lost
    // here.
    return nlohmann::json(std::move(*r));
}

nlohmann::json TestApp::ok(const std::string& name, nlohmann::json args) {
    auto r = invoke(name, std::move(args));
    // EXPECT records the failure and lets the test go on, which is why a placeholder is returned.
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
    return r ? *r : nlohmann::json("<failed>");
}

std::string TestApp::error_code(const std::string& name, nlohmann::json args) {
    auto r = invoke(name, std::move(args));
    EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
    return r ? "" : r.error().code;
}

}  // namespace zub::test

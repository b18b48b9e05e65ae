/*
 * Sends page calls through a real Bridge and checks who may run what. A call must come from the
 * top frame of one of the interface's own pages, then pass the permissions of its window, before
 * it reaches the dispatcher, the native commands or the event bus. The fixture wires the bridge to
 * a test app, a shared bus and a recorder of native commands, and turns the answer callback into a
 * plain return value. Event tests attach windows to the bus, subscribe them through the bridge and
 * then compare what was delivered.
 */
#include "app/bridge.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "config/app_config.hpp"
#include "platform/window_events.hpp"
#include "support/test_app.hpp"

namespace zub::platform {
namespace {

using nlohmann::json;

// Records what gets past the permission checks, so a test can prove that a refused call never came
// this far.
class RecordingNative final : public NativeCommands {
public:
    std::optional<Result<json>> run(std::string_view window, std::string_view command, const json&) override {
        calls.push_back(std::string(window) + " " + std::string(command));
        // The one command it carries out; nullopt tells the bridge that a name is not handled
        // here, which differs from an error.
        if (command == "plugin:window|minimize") return json(nullptr);
        return std::nullopt;
    }
    // One "window command" entry per call, in order of arrival.
    std::vector<std::string> calls;
};

class BridgeTest : public ::testing::Test {
protected:
    // The bus is missing from this list but ready in time: members are built in the order of their
    // declaration, and bus_ has its own initializer above bridge_. Moving bridge_ up would hand it
    // members not yet built.
    BridgeTest()
        : context_(std::make_shared<const config::AppContext>(
              config::build_context(Settings::from_build(), config::EmbeddedFiles::compiled_in()))),
          bridge_(app_.app(), context_, bus_, native_) {}

    // Sends one call and waits for its one answer.
    Result<json> call(PageCall page) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<json>> got;
        int answers = 0;
        // The mutex is not held during this call, because the answer may come on this same thread
        // before handle returns and the callback locks it.
        bridge_.handle(std::move(page), [&](Result<json> r) {
            std::lock_guard lock(m);
            ++answers;
            got = std::move(r);
            cv.notify_all();
        });
        std::unique_lock lock(m);
        // The predicate also covers an answer that came before the wait began. After ten seconds
        // without one the call fails instead of hanging the test run.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); });
        EXPECT_EQ(answers, 1);
        return got.value_or(fail("no answer"));
    }

    // A call that passes the page checks, so that only window, command and arguments decide its
    // fate.
    static PageCall own(std::string window, std::string command, std::string args = "{}") {
        return {.window = std::move(window),
                .page_url = "zub://localhost/index.html",
                .from_top_frame = true,
                .command = std::move(command),
                .args_text = std::move(args)};
    }

    test::TestApp app_;
    std::shared_ptr<const config::AppContext> context_;
    std::shared_ptr<WindowEventBus> bus_ = std::make_shared<WindowEventBus>();
    RecordingNative native_;
    Bridge bridge_;
};

// The version is written out here and again in the framework commands test. An unknown name
// answers "not found" rather than "not allowed by ACL", which shows that the call got through the
// page checks.
TEST_F(BridgeTest, a_page_of_the_interface_reaches_the_dispatcher) {
    EXPECT_EQ(call(own("main", "app_version")), Result<json>(json("1.0.27")));
    EXPECT_EQ(call(own("invite", "app_version")), Result<json>(json("1.0.27")));
    EXPECT_EQ(call(own("main", "no_such_command")).error().code, "Command no_such_command not found");
}

TEST_F(BridgeTest, frames_and_outside_pages_are_refused_before_the_dispatcher) {
    struct Case {
        std::string window, url;
        bool top;
        std::string command;
    };
    // Each row breaks one condition: not the top frame, or a page address that is not the
    // interface's. An empty address counts as foreign. The host localhost.evil.example begins like
    // the real one, so comparing only the start of the address would let it in. Ordinary and
    // framework commands are both tried, as neither may skip the check.
    for (const auto& c : std::vector<Case>{
             {"main", "zub://localhost/index.html", false, "app_version"},  // a frame inside our page
             {"main", "zub://localhost/index.html", false, "plugin:event|listen"},
             {"main", "https://evil.example/", true, "app_version"},  // main showing an outside page
             {"visualizador-1", "https://docs.example/", true, "app_version"},
             {"visualizador-1", "https://docs.example/", true, "plugin:window|close"},
             {"main", "zub://localhost.evil.example/", true, "app_version"},
             {"main", "", true, "app_version"},
         }) {
        auto r = call(
            {.window = c.window, .page_url = c.url, .from_top_frame = c.top, .command = c.command, .args_text = "{}"});
        ASSERT_FALSE(r) << c.window << " " << c.url;
        EXPECT_EQ(r.error().code, "Command " + c.command + " not allowed by ACL") << c.window << " " << c.url;
    }
    // The refusals must also come before the native commands, not only carry the right message.
    EXPECT_TRUE(native_.calls.empty());
}

// Permission depends on the window as well as the command: main may minimize and buddy may not,
// while set_title is refused even to main.
TEST_F(BridgeTest, framework_commands_follow_the_window_permissions) {
    EXPECT_EQ(call(own("main", "plugin:window|minimize")), Result<json>(json(nullptr)));
    EXPECT_EQ(call(own("buddy", "plugin:window|minimize")).error().code,
              "Command plugin:window|minimize not allowed by ACL");
    EXPECT_EQ(call(own("main", "plugin:window|set_title")).error().code,
              "Command plugin:window|set_title not allowed by ACL");
    // Three calls were made and one entry is left, so the refused two never reached the native
    // side.
    EXPECT_EQ(native_.calls, (std::vector<std::string>{"main plugin:window|minimize"}));
    // Carried by the desktop shell, which this one is not: refused like an unknown name.
    EXPECT_EQ(call(own("main", "plugin:window|title")).error().code, "Command plugin:window|title not found");
    EXPECT_EQ(call(own("main", "plugin:app|version")), Result<json>(json("1.0.27")));
    // The same window may call app_version, so the two ways to ask for the version are permitted
    // separately.
    EXPECT_EQ(call(own("invite", "plugin:app|version")).error().code, "Command plugin:app|version not allowed by ACL");
}

TEST_F(BridgeTest, arguments_are_read_strictly) {
    // A repeated key is an error here instead of the last value winning. The bridge gets the
    // arguments as text, since a parsed object would no longer show the repetition.
    auto r = call(own("main", "plugin:event|listen", R"({"event":"a:b","event":"c:d"})"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().code.find("duplicate field `event`"), std::string::npos) << r.error().code;
    r = call(own("main", "plugin:event|listen", R"({"event":"bad name!"})"));
    ASSERT_FALSE(r);
    // Only the start of the message is fixed; the reason that follows may change its wording.
    EXPECT_TRUE(r.error().code.starts_with("invalid args `event` for command `plugin:event|listen`: "))
        << r.error().code;
    r = call(own("main", "plugin:event|listen", "{}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code,
              "invalid args `event` for command `plugin:event|listen`: command plugin:event|listen missing required "
              "key event");
}

TEST_F(BridgeTest, events_reach_only_windows_that_were_allowed_to_listen) {
    std::vector<std::string> got;
    // All four windows are attached to the bus, so whatever a window does not receive is down to
    // its subscriptions and not to a missing connection.
    for (std::string label : {"main", "buddy", "invite", "visualizador-1"})
        bus_->attach(label,
                     [&got, label](const std::string& e, const std::string& p, platform::WindowEventBus::Receipt) {
                         got.push_back(label + " " + e + " " + p);
                     });

    EXPECT_TRUE(call(own("main", "plugin:event|listen", R"({"event":"audio:level"})")));
    EXPECT_TRUE(call(own("buddy", "plugin:event|listen", R"({"event":"audio:level"})")));
    EXPECT_TRUE(call(own("buddy", "plugin:event|listen", R"({"event":"buddy:recording"})")));
    EXPECT_TRUE(call(own("invite", "plugin:event|listen", R"({"event":"buddy:recording"})")));
    // A viewer pane has no grant; a frame of "invite" is not its page.
    EXPECT_FALSE(call(own("visualizador-1", "plugin:event|listen", R"({"event":"audio:level"})")));
    // The window and address are right and only the frame is wrong, so this subscription must fail
    // and leave invite out of the audio events below.
    auto frame = own("invite", "plugin:event|listen", R"({"event":"audio:level"})");
    frame.from_top_frame = false;
    EXPECT_FALSE(call(frame));

    bus_->emit("audio:level", json{{"db", -12.5}});
    // Invite listens to this event as well but gets nothing, because emit_to reaches only the
    // window it names.
    bus_->emit_to("buddy", "buddy:recording", json(true));
    bus_->emit("nobody:listens", nullptr);
    // Buddy comes before main although main was attached and subscribed first. Payloads arrive as
    // JSON text, and the list is read directly after the emits, so delivery has to be finished
    // when they return.
    EXPECT_EQ(got, (std::vector<std::string>{"buddy audio:level {\"db\":-12.5}", "main audio:level {\"db\":-12.5}",
                                             "buddy buddy:recording true"}));

    // A page emit goes through the same bus.
    got.clear();
    // Sending needs no subscription: invite may emit an event it does not receive. The string
    // keeps its quotes because it too is delivered as JSON.
    EXPECT_TRUE(call(own("invite", "plugin:event|emit", R"({"event":"audio:level","payload":"x"})")));
    EXPECT_EQ(got, (std::vector<std::string>{"buddy audio:level \"x\"", "main audio:level \"x\""}));
}

}  // namespace
}  // namespace zub::platform

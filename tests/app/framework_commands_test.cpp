/*
 * Checks the framework's own commands at three levels: the command table against the permission
 * table, the path functions called directly, and whole requests sent through a Bridge. The bridge
 * tests share one fixture whose call() sends a request under a chosen window label and waits for
 * the reply. What a notification command did is then read from the toasts and events that TestApp
 * records. State builds up within a test, so the order of the calls matters.
 */
#include "app/framework_commands.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "app/bridge.hpp"
#include "app/framework_path.hpp"
#include "config/app_config.hpp"
#include "config/permissions.hpp"
#include "platform/window_events.hpp"
#include "support/test_app.hpp"

namespace zub::platform {
namespace {

using nlohmann::json;

// Declines every command by returning nullopt, so an answer seen in these tests cannot come from
// the native side.
class NoNative final : public NativeCommands {
public:
    std::optional<Result<json>> run(std::string_view, std::string_view, const json&) override { return std::nullopt; }
};

TEST(FrameworkCommands, the_table_is_sorted_and_holds_only_granted_keys) {
    auto table = framework_commands();
    auto permissions = config::build_permission_table();
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (i > 0) {
            // Strictly smaller, so a name given twice fails as well as a wrong order.
            EXPECT_LT(table[i - 1].name, table[i].name);
        }
        EXPECT_TRUE(permissions.allowed.contains(std::string(table[i].name))) << table[i].name;
        // Exactly one of the two pointers is set: the check fails when both are null and when
        // neither is.
        EXPECT_NE(table[i].sync == nullptr, table[i].task == nullptr) << table[i].name;
        EXPECT_EQ(find_framework_command(table[i].name), &table[i]);
    }
    EXPECT_EQ(find_framework_command("plugin:window|set_title"), nullptr);
    // The reverse direction: every allowed key must have a command. Together with the check in the
    // loop, table and permissions must list the same names. Collecting them in a set makes a
    // failure show all the missing ones at once.
    std::set<std::string> missing;
    for (const auto& [key, grants] : permissions.allowed)
        if (find_framework_command(key) == nullptr) missing.insert(key);
    EXPECT_EQ(missing, std::set<std::string>{});
}

TEST(FrameworkPath, lexical_paths) {
    struct Case {
        std::string path, normal;
    };
    // Works on the text alone. In a/../../x the first .. cancels a, and the second finds nothing
    // left to cancel and stays, giving ../x. In /../x the root absorbs it, giving /x. A path with
    // nothing left becomes a single dot.
    for (const auto& c : std::vector<Case>{{"", "."},
                                           {"/", "/"},
                                           {"a/b/../c", "a/c"},
                                           {"/a//b/./c/", "/a/b/c"},
                                           {"../x", "../x"},
                                           {"a/../../x", "../x"},
                                           {"/../x", "/x"},
                                           {"./", "."}})
        EXPECT_EQ(normalize_path(c.path), c.normal) << c.path;
    EXPECT_EQ(join_paths({"a", "b/../c", "d"}), "a/c/d");
    // An absolute piece discards everything before it, so a is dropped. The same holds for
    // resolve_paths, where /etc replaces the base /home/u.
    EXPECT_EQ(join_paths({"a", "/abs", "b"}), "/abs/b");
    EXPECT_EQ(join_paths({}), ".");
    EXPECT_EQ(resolve_paths("/home/u", {"x", "../y"}), "/home/u/y");
    EXPECT_EQ(resolve_paths("/home/u", {"/etc", "z"}), "/etc/z");
    EXPECT_EQ(path_dirname("/a/b/c.txt"), Result<std::string>("/a/b"));
    EXPECT_EQ(path_dirname("/a"), Result<std::string>("/"));
    EXPECT_EQ(path_dirname("c.txt"), Result<std::string>("."));
    // The root has neither a parent nor a base name; both are answered as errors, not as empty
    // strings.
    EXPECT_EQ(path_dirname("/").error().code, "Couldn't get the parent directory");
    // Only the part after the last dot counts, and a leading dot starts a hidden name, not an
    // extension.
    EXPECT_EQ(path_extname("/a/b.tar.gz"), Result<std::string>("gz"));
    EXPECT_EQ(path_extname("/a/.hidden").error().code, "Couldn't get the extension of the file");
    EXPECT_EQ(path_extname("/a/b").error().code, "Couldn't get the extension of the file");
    EXPECT_EQ(path_basename("/a/b.txt", std::nullopt), Result<std::string>("b.txt"));
    // The given ending is removed only if the name really ends in it; with .md the name b.txt
    // stays whole.
    EXPECT_EQ(path_basename("/a/b.txt", ".txt"), Result<std::string>("b"));
    EXPECT_EQ(path_basename("/a/b.txt", ".md"), Result<std::string>("b.txt"));
    EXPECT_EQ(path_basename("/", std::nullopt).error().code, "Couldn't get the basename");
    EXPECT_TRUE(path_is_absolute("/x"));
    EXPECT_FALSE(path_is_absolute("x/y"));
}

// Sets both variables itself, replacing any existing value, so the expected paths do not depend on
// the desktop the test runs on. They stay set for the rest of the process.
TEST(FrameworkPath, base_directories_follow_the_desktop_and_stay_inside) {
    ::setenv("XDG_CONFIG_HOME", "/tmp/zub-config", 1);
    ::setenv("XDG_CACHE_HOME", "/tmp/zub-cache", 1);
    Settings settings = Settings::from_build();
    settings.data_dir = "/tmp/zub-data/com.orvaneit.zub.desktop";
    struct Case {
        std::int64_t directory;
        std::optional<std::string> path;
        Result<std::string> answer;
    };
    // A .. is allowed as long as the result stays inside: x/../y becomes y under the cache folder,
    // while ../escape and an absolute path are refused. Without a path the answer is the folder
    // itself. Directory numbers such as 0 and 24 are errors, not a fallback to some default
    // folder.
    const Case cases[] = {
        {3, std::nullopt, "/tmp/zub-config"},
        {13, std::nullopt, "/tmp/zub-config/com.orvaneit.zub.desktop"},
        {14, "notes/a.txt", "/tmp/zub-data/com.orvaneit.zub.desktop/notes/a.txt"},
        {16, "x/../y", "/tmp/zub-cache/com.orvaneit.zub.desktop/y"},
        {17, std::nullopt, "/tmp/zub-data/com.orvaneit.zub.desktop/logs"},
        {14, "../escape", fail("path must be relative and stay inside its folder")},
        {14, "/etc/passwd", fail("path must be relative and stay inside its folder")},
        {0, std::nullopt, fail("unknown base directory")},
        {24, std::nullopt, fail("unknown base directory")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resolve_base_directory(settings, c.directory, c.path), c.answer) << c.directory;
}

class FrameworkBridgeTest : public ::testing::Test {
protected:
    FrameworkBridgeTest()
        : context_(std::make_shared<const config::AppContext>(
              config::build_context(Settings::from_build(), config::EmbeddedFiles::compiled_in()))),
          bridge_(app_.app(), context_, bus_, native_) {}

    Result<json> call(std::string window, std::string command, json args = json::object()) {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Result<json>> got;
        // Page address and top frame are the same for every request, so only window, command and
        // arguments vary between tests. The arguments travel as text, which takes the bridge
        // through its own parsing.
        bridge_.handle({.window = std::move(window),
                        .page_url = "zub://localhost/index.html",
                        .from_top_frame = true,
                        .command = std::move(command),
                        .args_text = args.dump()},
                       [&](Result<Answer> r) {
                           std::lock_guard lock(m);
                           // Turns the Answer into plain json so tests can compare values without
                           // regard to key order; an error is passed on unchanged.
                           got = r ? Result<json>(json(*r)) : std::unexpected(r.error());
                           cv.notify_all();
                       });
        std::unique_lock lock(m);
        // The predicate also covers a reply given before handle() returned. With none after 10
        // seconds the result is the error "no answer", which a test can tell from a real refusal.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.has_value(); });
        return got.value_or(fail("no answer"));
    }

    test::TestApp app_;
    std::shared_ptr<const config::AppContext> context_;
    std::shared_ptr<WindowEventBus> bus_ = std::make_shared<WindowEventBus>();
    NoNative native_;
    // Must stay below the other members: they are initialised in order of declaration, and the
    // bridge is built from all four. It is also destroyed first, while they still exist.
    Bridge bridge_;
};

TEST_F(FrameworkBridgeTest, application_queries_and_fixed_refusals) {
    struct Case {
        std::string command;
        json args;
        Result<json> answer;
    };
    const Case cases[] = {
        {"plugin:app|bundle_type", json::object(), json(nullptr)},
        {"plugin:app|supports_multiple_windows", json::object(), json(true)},
        {"plugin:app|register_listener", {{"event", "reopen"}, {"handler", 3}}, json(nullptr)},
        {"plugin:app|remove_listener", {{"event", "reopen"}, {"id", 3}}, json(nullptr)},
        {"plugin:path|join", {{"paths", {"a", "b"}}}, json("a/b")},
        {"plugin:path|basename", {{"path", "/x/y.txt"}, {"ext", ".txt"}}, json("y")},
        {"plugin:path|join", {{"paths", "a"}}, fail("")},  // argument error, checked by prefix
        {"plugin:window|activity_name", json::object(),
         fail("Command plugin:window|activity_name is not supported on Linux")},
        {"plugin:window|scene_identifier", json::object(),
         fail("Command plugin:window|scene_identifier is not supported on Linux")},
        {"plugin:menu|set_as_app_menu", json::object(),
         fail("Command plugin:menu|set_as_app_menu is not supported on Linux")},
    };
    for (const auto& c : cases) {
        auto got = call("main", c.command, c.args);
        if (c.answer) {
            EXPECT_EQ(got, c.answer) << c.command;
        } else if (c.answer.error().code.empty()) {
            // Here join got a single string where it takes a list. Only the start of the message
            // is compared, so the wording after it may change.
            ASSERT_FALSE(got) << c.command;
            EXPECT_TRUE(got.error().code.starts_with("invalid args `paths` for command `plugin:path|join`"))
                << got.error().code;
        } else {
            EXPECT_EQ(got, c.answer) << c.command;
        }
    }
    // The first case of the table answers this very command with null for main, so the refusal
    // depends on the window alone.
    EXPECT_EQ(call("buddy", "plugin:app|bundle_type").error().code,
              "Command plugin:app|bundle_type not allowed by ACL");
}

TEST_F(FrameworkBridgeTest, framework_notifications_are_toasts_of_their_own_and_never_reach_the_answer_queue) {
    EXPECT_EQ(call("buddy", "plugin:notification|is_permission_granted"), Result<json>(json(true)));
    EXPECT_EQ(call("main", "plugin:notification|request_permission"), Result<json>(json("granted")));
    // Must come before the notify, which names the type call to get its Entrar button. It is
    // registered from main and used from invite, so the types are not kept per window.
    ASSERT_TRUE(call("main", "plugin:notification|register_action_types",
                     {{"types", {{{"id", "call"}, {"actions", {{{"id", "join"}, {"title", "Entrar"}}}}}}}}));
    ASSERT_TRUE(
        call("invite", "plugin:notification|notify",
             {{"options", {{"id", 7}, {"title", "Reunião <já>"}, {"body", "agora"}, {"actionTypeId", "call"}}}}));
    auto shown = app_.toasts().last();
    EXPECT_EQ(shown.toast.group, "zub-framework");
    EXPECT_EQ(shown.toast.lines, (std::vector<std::string>{"Reunião <já>", "agora"}));
    ASSERT_EQ(shown.toast.buttons.size(), 1u);
    EXPECT_EQ(shown.toast.buttons[0].id, "join");
    // The markup document needs the angle brackets escaped, while the toast's lines and get_active
    // keep the title as it was given.
    EXPECT_NE(shown.toast.document.find("Reunião &lt;já&gt;"), std::string::npos);
    EXPECT_EQ(call("main", "plugin:notification|get_active"),
              Result<json>(json::array({{{"id", 7}, {"title", "Reunião <já>"}, {"body", "agora"}}})));
    EXPECT_EQ(call("main", "plugin:notification|get_pending"), Result<json>(json::array()));

    // The first argument is the toast's position among those shown, not its id 7; the event must
    // carry the id.
    app_.toasts().press(0, "join");
    auto actions = app_.events().named(kNotificationActionEvent);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(json::parse(actions[0].payload), (json{{"id", 7}, {"action", "join"}}));
    // The application's own response event and answer queue stay empty, so a press on a framework
    // toast is not taken for an answer to one of its own notifications.
    EXPECT_TRUE(app_.events().named("notification:response").empty());
    EXPECT_EQ(app_.invoke("notification_responses"), Result<json>(json::array()));
    // Pressing a button also ends the notification: it is no longer active.
    EXPECT_EQ(call("main", "plugin:notification|get_active"), Result<json>(json::array()));

    ASSERT_TRUE(call("main", "plugin:notification|notify", {{"options", {{"title", "b"}}}}));
    // Position 1 is the toast just shown. A click on the body, away from any button, is reported
    // as the action open.
    app_.toasts().click_body(1);
    EXPECT_EQ(json::parse(app_.events().named(kNotificationActionEvent).back().payload)["action"], "open");

    ASSERT_TRUE(call("main", "plugin:notification|batch",
                     {{"notifications", {{{"id", 20}, {"title", "x"}}, {{"id", 21}, {"title", "y"}}}}}));
    ASSERT_TRUE(call("main", "plugin:notification|remove_active", {{"notifications", {{{"id", 20}}}}}));
    ASSERT_EQ(app_.toasts().removed().size(), 1u);
    EXPECT_EQ(app_.toasts().removed()[0].group, "zub-framework");
    // Only 21 is left: 20 was removed by id, and the two earlier ones ended when they were pressed
    // or clicked. A notification sent without a body is listed with null.
    EXPECT_EQ(call("main", "plugin:notification|get_active"),
              Result<json>(json::array({{{"id", 21}, {"title", "y"}, {"body", nullptr}}})));
}

TEST_F(FrameworkBridgeTest, scheduled_notifications_and_a_desktop_without_a_service_are_errors) {
    auto scheduled = call("main", "plugin:notification|notify",
                          {{"options", {{"title", "later"}, {"schedule", {{"at", {{"date", "2030-01-01"}}}}}}}});
    ASSERT_FALSE(scheduled);
    EXPECT_NE(scheduled.error().code.find("not supported on Linux"), std::string::npos);
    // The schedule is refused outright; the toast must not appear at once in its place.
    EXPECT_TRUE(app_.toasts().shown().empty());
    // From here on there is no notification service, so the permission queries that gave true and
    // granted above must give false and denied.
    app_.toasts().set_available(false);
    EXPECT_EQ(call("main", "plugin:notification|is_permission_granted"), Result<json>(json(false)));
    EXPECT_EQ(call("main", "plugin:notification|permission_state"), Result<json>(json("denied")));
    // The error of a failed show reaches the window with its own text instead of being swallowed.
    app_.toasts().fail_show_with("no service");
    EXPECT_EQ(call("main", "plugin:notification|notify", {{"options", {{"title", "x"}}}}).error().code, "no service");
}

}  // namespace
}  // namespace zub::platform

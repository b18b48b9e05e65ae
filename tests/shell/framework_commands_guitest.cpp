// The framework commands the desktop shell carries, under a private X server: window and webview
// queries of a real "main" window, and the images, menus and tray of the pages.
#include <sys/stat.h>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "app/bridge.hpp"
#include "config/app_config.hpp"
#include "context/app.hpp"
#include "shell/framework_resources.hpp"
#include "shell/gtk_shell.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace zub::shell {
namespace {

using namespace zub::platform;

using nlohmann::json;

// Gives each test its own X server and scratch directory, so windows, files and the display of one
// test never reach the next.
class FrameworkGui : public ::testing::Test {
protected:
    // An empty answer means the display is open; otherwise it holds the reason. GTEST_SKIP here
    // also keeps the test body from running, so a machine without an X server reports a skipped
    // test and not a failed one.
    void SetUp() override {
        if (auto why = test::open_private_display(xvfb_, dir_.path()))
            GTEST_SKIP() << "no X server can start here: " << *why;
    }
    std::optional<test::Child> xvfb_;
    test::TempDir dir_;
};

// Asks every question inside the setup hook, while the shell has its "main" window, and checks the
// stored answers only after the loop has ended.
TEST_F(FrameworkGui, window_and_webview_queries_of_the_main_window) {
    Settings settings = Settings::from_build();
    settings.data_dir = dir_ / "data";
    // Built after data_dir is changed, so the context and the App work from the same settings.
    auto shared = std::make_shared<const config::AppContext>(
        config::build_context(settings, config::EmbeddedFiles::compiled_in()));
    // The shell comes before the App because the App takes its event sink; being declared first,
    // it is also destroyed after the App.
    auto shell = make_gtk_shell();
    App::Parts parts;
    parts.settings = settings;
    parts.events = shell->event_sink();
    App app(std::move(parts));
    // The key is the command followed by its arguments as compact JSON with sorted names, for
    // example plugin:window|monitor_from_point{"x":1,"y":1}. The arguments are part of it because
    // some commands are asked twice with different values.
    std::map<std::string, Result<json>> got;
    ShellHooks hooks;
    Shell* s = shell.get();
    hooks.setup = [&](App&) -> Result<void> {
        auto* native = dynamic_cast<NativeCommands*>(s);
        for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
                 {"plugin:window|available_monitors", json::object()},
                 {"plugin:window|primary_monitor", json::object()},
                 {"plugin:window|current_monitor", json::object()},
                 {"plugin:window|monitor_from_point", {{"x", 1}, {"y", 1}}},
                 {"plugin:window|monitor_from_point", {{"x", -50000}, {"y", 1}}},
                 {"plugin:window|cursor_position", json::object()},
                 {"plugin:window|get_all_windows", json::object()},
                 {"plugin:window|is_always_on_top", json::object()},
                 {"plugin:window|is_enabled", json::object()},
                 {"plugin:window|theme", json::object()},
                 {"plugin:webview|get_all_webviews", json::object()},
                 {"plugin:webview|webview_position", json::object()},
                 {"plugin:webview|set_webview_zoom", {{"value", 1.25}}},
                 {"plugin:webview|set_webview_zoom", {{"value", 0}}},
                 {"plugin:webview|internal_toggle_devtools", json::object()},
                 {"plugin:app|framework_version", json::object()},
             }) {
            // Two layers: an empty outer answer means the shell does not carry the command, while
            // the inner Result is the command's own success or failure. The first is turned into a
            // "not carried" failure so that one map holds both.
            auto answer = native->run("main", command, args);
            std::string key = command + args.dump();
            got.emplace(key, answer ? std::move(*answer) : Result<json>(fail("not carried")));
        }
        // Nothing else in this test ends the loop; without this request run_loop would not return.
        s->request_exit(0);
        return {};
    };
    ASSERT_TRUE(shell->build(app, shared, std::move(hooks)));
    EXPECT_EQ(shell->run_loop(), 0);

    // at() throws for a key that was never stored, so a change to the table above or to its
    // arguments must be repeated in these strings.
    auto monitors = got.at("plugin:window|available_monitors{}");
    ASSERT_TRUE(monitors) << monitors.error().code;
    ASSERT_GE(monitors->size(), 1u);
    EXPECT_GT((*monitors)[0]["size"]["width"].get<int>(), 0);
    EXPECT_TRUE((*monitors)[0].contains("scaleFactor"));
    EXPECT_TRUE((*monitors)[0].contains("workArea"));
    EXPECT_TRUE(got.at("plugin:window|primary_monitor{}"));
    EXPECT_TRUE(got.at("plugin:window|current_monitor{}")->is_object());
    EXPECT_TRUE(got.at(R"(plugin:window|monitor_from_point{"x":1,"y":1})")->is_object());
    // A point 50000 pixels to the left lies on no monitor: the answer is a successful null, not an
    // error.
    EXPECT_TRUE(got.at(R"(plugin:window|monitor_from_point{"x":-50000,"y":1})")->is_null());
    EXPECT_TRUE(got.at("plugin:window|cursor_position{}")->contains("x"));
    EXPECT_EQ(got.at("plugin:window|get_all_windows{}"), Result<json>(json::array({"main"})));
    EXPECT_EQ(got.at("plugin:window|is_always_on_top{}"), Result<json>(json(false)));
    EXPECT_EQ(got.at("plugin:window|is_enabled{}"), Result<json>(json(true)));
    auto theme = got.at("plugin:window|theme{}");
    EXPECT_TRUE(*theme == json("light") || *theme == json("dark"));
    EXPECT_EQ(got.at("plugin:webview|get_all_webviews{}"),
              Result<json>(json::array({{{"label", "main"}, {"windowLabel", "main"}}})));
    EXPECT_EQ(got.at("plugin:webview|webview_position{}"), Result<json>(json{{"x", 0}, {"y", 0}}));
    // A setter answers with null on success. A zoom of 0 is refused, as the next check expects.
    EXPECT_EQ(got.at(R"(plugin:webview|set_webview_zoom{"value":1.25})"), Result<json>(json(nullptr)));
    EXPECT_FALSE(got.at(R"(plugin:webview|set_webview_zoom{"value":0})"));
#ifndef ZUB_DEV_BUILD
    // Checked only outside development builds, where opening the developer tools from a page has
    // to fail.
    EXPECT_FALSE(got.at("plugin:webview|internal_toggle_devtools{}"));
#endif
    // The dot matters: it accepts 2.x and would turn down a version such as 20.1.
    EXPECT_TRUE(got.at("plugin:app|framework_version{}")->get<std::string>().starts_with("2."));
    app.shutdown();
}

// Keeps what the resources emit, in order, so that a test can check both the number of events and
// their payloads.
struct Emitted {
    std::vector<std::pair<std::string, json>> events;
};

// Drives FrameworkResources directly, with no shell or App: GTK is started by hand on the
// fixture's display, and a plain window plays the part of "main".
TEST_F(FrameworkGui, images_menus_and_a_tray_without_a_host) {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(window);
    Emitted emitted;
    // Both callbacks capture locals by reference, so the window and the event list are declared
    // first. The lookup gives null for every label but "main", which is what the popup on
    // "nowhere" relies on below.
    FrameworkResources resources(
        [&](std::string_view event, const json& payload) { emitted.events.emplace_back(std::string(event), payload); },
        [&](std::string_view label) -> GtkWindow* { return label == "main" ? GTK_WINDOW(window) : nullptr; });
    // A command that is not carried fails the test here, so a later EXPECT_FALSE on the result
    // really means that a known command refused its arguments.
    auto run = [&](std::string command, json args = json::object()) {
        auto answer = resources.run("main", command, args);
        EXPECT_TRUE(answer) << command;
        return answer ? std::move(*answer) : Result<json>(fail("not carried"));
    };

    // Images.
    json rgba = json::array({255, 0, 0, 255, 0, 255, 0, 128});
    // Four bytes a pixel: 2 x 1 x 4 is the 8 bytes given. With width 3 the same bytes fall short
    // of the 12 needed and the image is refused.
    auto image = run("plugin:image|new", {{"rgba", rgba}, {"width", 2}, {"height", 1}});
    ASSERT_TRUE(image) << image.error().code;
    EXPECT_EQ(run("plugin:image|size", {{"rid", *image}}), Result<json>(json{{"width", 2}, {"height", 1}}));
    EXPECT_EQ(run("plugin:image|rgba", {{"rid", *image}}), Result<json>(rgba));
    EXPECT_FALSE(run("plugin:image|new", {{"rgba", rgba}, {"width", 3}, {"height", 1}}));
    EXPECT_FALSE(run("plugin:image|new", {{"rgba", json::array()}, {"width", 4097}, {"height", 1}}));
    // A real PNG one pixel over the limit, so that the refusal comes from the decoded size; the
    // exact message is checked. A new pixbuf's memory is not initialised, hence the fill.
    GdkPixbuf* big = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4097, 1);
    gdk_pixbuf_fill(big, 0);
    gchar* png = nullptr;
    gsize png_size = 0;
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(big, &png, &png_size, "png", nullptr, nullptr));
    json big_bytes = json::array();
    // gchar may be signed: without the cast the first PNG byte, 137, would enter the JSON as -119.
    for (gsize i = 0; i < png_size; ++i) big_bytes.push_back(static_cast<unsigned char>(png[i]));
    g_free(png);
    g_object_unref(big);
    EXPECT_EQ(run("plugin:image|from_bytes", {{"bytes", big_bytes}}).error().code,
              "the image is larger than 4096 pixels a side");
    EXPECT_FALSE(run("plugin:image|from_bytes", {{"bytes", json::array({1, 2, 3})}}));
    EXPECT_FALSE(run("plugin:image|from_path", {{"path", (dir_ / "missing.png").string()}}));
    ASSERT_TRUE(run("plugin:resources|close", {{"rid", *image}}));
    // Closing drops the resource, and its number then answers like one that never existed.
    EXPECT_EQ(run("plugin:image|size", {{"rid", *image}}).error().code, "resource not found");

    // Menus.
    auto menu =
        run("plugin:menu|new", {{"kind", "Menu"},
                                {"options",
                                 {{"id", "ctx"},
                                  {"items",
                                   {{{"id", "open"}, {"text", "Abrir"}},
                                    {{"item", "Separator"}},
                                    {{"kind", "Check"}, {"id", "pin"}, {"text", "Fixar"}, {"checked", false}}}}}}});
    ASSERT_TRUE(menu) << menu.error().code;
    // A new menu answers with a pair, its resource number and its id. Entries of the items list
    // add the kind as a third element.
    auto rid = (*menu)[0];
    EXPECT_EQ((*menu)[1], "ctx");
    auto items = run("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}});
    ASSERT_EQ(items->size(), 3u);
    EXPECT_EQ((*items)[0][1], "open");
    // The separator takes a place of its own, so the check item is at index 2.
    EXPECT_EQ((*items)[2][2], "Check");
    auto pin = run("plugin:menu|get", {{"rid", rid}, {"kind", "Menu"}, {"id", "pin"}});
    ASSERT_TRUE(pin->is_array());
    json pin_rid = (*pin)[0];
    ASSERT_TRUE(run("plugin:menu|set_text", {{"rid", pin_rid}, {"kind", "Check"}, {"text", "Fixar aqui"}}));
    EXPECT_EQ(run("plugin:menu|text", {{"rid", pin_rid}, {"kind", "Check"}}), Result<json>(json("Fixar aqui")));
    ASSERT_TRUE(run("plugin:menu|set_enabled", {{"rid", pin_rid}, {"kind", "Check"}, {"enabled", false}}));
    EXPECT_EQ(run("plugin:menu|is_enabled", {{"rid", pin_rid}, {"kind", "Check"}}), Result<json>(json(false)));
    // Activation goes by id and stands in for a click. It flips the check from false to true and
    // emits one menu:action, and it is expected to work although the item was disabled just above.
    EXPECT_TRUE(resources.activate_item("pin"));
    EXPECT_EQ(run("plugin:menu|is_checked", {{"rid", pin_rid}, {"kind", "Check"}}), Result<json>(json(true)));
    // Exactly one event: creating the menu and changing its text or enabled state emit nothing.
    ASSERT_EQ(emitted.events.size(), 1u);
    EXPECT_EQ(emitted.events[0].first, "menu:action");
    EXPECT_EQ(emitted.events[0].second, (json{{"id", "pin"}}));
    auto extra = run("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "late"}, {"text", "Depois"}}}});
    // Positions count from 0. The order becomes open, late, separator, pin, so removing position 0
    // afterwards hands back "open".
    ASSERT_TRUE(run("plugin:menu|insert", {{"rid", rid}, {"kind", "Menu"}, {"items", {*extra}}, {"position", 1}}));
    EXPECT_EQ((*run("plugin:menu|items", {{"rid", rid}, {"kind", "Menu"}}))[1][1], "late");
    auto removed = run("plugin:menu|remove_at", {{"rid", rid}, {"kind", "Menu"}, {"position", 0}});
    EXPECT_EQ((*removed)[1], "open");
    EXPECT_EQ(run("plugin:menu|popup", {{"rid", rid}, {"kind", "Menu"}}), Result<json>(json(nullptr)));
    EXPECT_EQ(run("plugin:menu|popup", {{"rid", rid}, {"kind", "Menu"}, {"window", "nowhere"}}).error().code,
              "window not found");
    EXPECT_EQ(run("plugin:menu|text", {{"rid", 9999}, {"kind", "Menu"}}).error().code, "resource not found");
    auto created = run("plugin:menu|create_default");
    EXPECT_TRUE(created && created->size() == 2);

    // The tray needs a StatusNotifierWatcher on the session bus; there is none here.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir_ / "no-bus").string()).c_str(), 1);
    EXPECT_EQ(run("plugin:tray|new", {{"options", {{"id", "zub"}}}}).error().code, "tray_unavailable");
    // The failed creation leaves no tray registered under its id; looking it up succeeds with
    // null.
    EXPECT_EQ(run("plugin:tray|get_by_id", {{"id", "zub"}}), Result<json>(json(nullptr)));
    while (gtk_events_pending()) gtk_main_iteration();
    // GTK holds its own reference to a toplevel window, so it has to be destroyed explicitly;
    // events still pending are handled first, while it exists.
    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace zub::shell

// Floating windows and viewer panes on the desktop shell in this process, under a private X
// server: a pane opens a page served on 127.0.0.1, shows when it has loaded and closes when the
// page's Escape goes to the closing address; the recording widget appears while a recording runs
// with "main" minimised, stands where it is moved and hides when the recording ends; closing
// "main" during a recording hides it instead of ending the program.
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "app/bridge.hpp"
#include "commands/visualizador.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "lib/event_sink.hpp"
#include "overlay/floating_windows.hpp"
#include "platform/windows.hpp"
#include "support/child_process.hpp"
#include "support/page_server.hpp"
#include "support/processes.hpp"
#include "support/shell_page.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;

// The application's page: blank (the windows are what the tests look at).
constexpr const char* kBlankPage = "<!doctype html><html><body></body></html>";

// The page presses Escape a moment after it has loaded; the pane's own script takes it from there.
constexpr const char* kPage =
    "<!doctype html><html><body>documento<script>"
    "setTimeout(function(){document.dispatchEvent(new KeyboardEvent('keydown',{key:'Escape'}));}, 1500);"
    "</script></body></html>";

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// What windows are made of, counted as each piece is finalized: the window, its view and the
// view's user content manager.
struct Finalized {
    std::atomic<int> windows{0};
    std::atomic<int> views{0};
    std::atomic<int> managers{0};
};

void count_finalized(gpointer counter, GObject*) {
    static_cast<std::atomic<int>*>(counter)->fetch_add(1);
}

// On the GTK thread: weak references on the pieces of every top-level window whose page address
// starts with `prefix` and that is not watched yet; answers how many windows it took on.
int watch_windows_showing(const std::string& prefix, Finalized& into) {
    int taken = 0;
    GList* all = gtk_window_list_toplevels();
    for (GList* item = all; item != nullptr; item = item->next) {
        GObject* window = G_OBJECT(item->data);
        GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        if (child == nullptr || !WEBKIT_IS_WEB_VIEW(child) || g_object_get_data(window, "watched") != nullptr) continue;
        auto* view = WEBKIT_WEB_VIEW(child);
        const char* uri = webkit_web_view_get_uri(view);
        if (uri == nullptr || !std::string_view(uri).starts_with(prefix)) continue;
        g_object_set_data(window, "watched", window);
        g_object_weak_ref(window, count_finalized, &into.windows);
        g_object_weak_ref(G_OBJECT(view), count_finalized, &into.views);
        g_object_weak_ref(G_OBJECT(webkit_web_view_get_user_content_manager(view)), count_finalized, &into.managers);
        ++taken;
    }
    g_list_free(all);
    return taken;
}

// From another thread: watch_windows_showing on the GTK thread; -1 when the loop did not run it.
int watch_from_driver(App& app, const std::string& prefix, Finalized& into) {
    auto answer = std::make_shared<std::promise<int>>();
    auto taken = answer->get_future();
    app.post_to_main([answer, prefix, &into] { answer->set_value(watch_windows_showing(prefix, into)); });
    if (taken.wait_for(10s) != std::future_status::ready) return -1;
    return taken.get();
}

// "main", the hidden invitation and the recording widget: three interface windows, one web
// process (each used to start its own).
TEST(FloatingWindowsGui, the_interface_windows_share_one_web_process) {
    std::optional<test::Child> xvfb;
    test::TempDir dir;
    if (auto why = test::open_private_display(xvfb, dir.path())) GTEST_SKIP() << "no X server can start here: " << *why;

    test::ShellPage page({
        .files = {{"/index.html", kBlankPage}},
        .data_dir = dir / "data",
        .events = std::make_shared<RecordingEventSink>(),
        .setup = [](App& a) -> Result<void> {
            a.manage(std::make_shared<Live>());
            a.manage(std::make_shared<Watcher>());
            overlay::open_invite_window(a);
            return {};
        },
    });
    ASSERT_TRUE(page.built()) << page.built().error().code;
    auto& shell = page.shell();
    auto& app = page.app();

    std::atomic<bool> all_built{false};
    std::atomic<int> most = 0, last = 0;
    std::thread driver([&] {
        auto& w = app.windows();
        wait_until([&] { return w.exists("main") && w.exists("invite"); }, 30s);
        (void)w.hide("main");
        *app.state<Live>()->current.lock() =
            LiveSession{.snapshot = LiveSnapshot{.meeting_id = "m1", .room_id = std::nullopt}, .room_sender = {}};
        overlay::refresh_floating_windows(app);
        all_built = w.exists("main") && w.exists("invite") && w.exists("buddy");
        // Each view starts loading its page as it is made; a process of its own would show up
        // within this wait. More than one ends the wait at once.
        wait_until(
            [&] {
                int now = static_cast<int>(test::web_processes_below().size());
                last = now;
                most = std::max(most.load(), now);
                return now > 1;
            },
            10s);
        app.state<Live>()->current.lock()->reset();
        shell.request_exit(0);
    });
    EXPECT_EQ(shell.run_loop(), 0);
    driver.join();
    EXPECT_TRUE(all_built);
    EXPECT_EQ(most.load(), 1) << "web processes for main, the invitation and the widget";
    EXPECT_EQ(last.load(), 1);
    app.shutdown();
}

TEST(FloatingWindowsGui, a_viewer_pane_and_the_recording_widget_on_a_real_display) {
    std::optional<test::Child> xvfb;
    test::TempDir dir;
    if (auto why = test::open_private_display(xvfb, dir.path())) GTEST_SKIP() << "no X server can start here: " << *why;

    test::PageServer server(kPage);
    auto events = std::make_shared<RecordingEventSink>();
    test::ShellPage page({
        .files = {{"/index.html", kBlankPage}},
        .data_dir = dir / "data",
        .allow_loopback_http = true,
        .events = events,
        .setup = [](App& a) -> Result<void> {
            a.manage(std::make_shared<Live>());
            a.manage(std::make_shared<Watcher>());
            a.manage(std::make_shared<Visualizador>());
            overlay::open_invite_window(a);
            overlay::install_main_window_handler(a);
            return {};
        },
    });
    ASSERT_TRUE(page.built()) << page.built().error().code;
    auto& shell = page.shell();
    auto& app = page.app();

    std::atomic<bool> pane_opened{false}, pane_shown{false}, pane_closed{false};
    std::atomic<bool> widget_shown{false}, widget_moved{false}, widget_hidden{false};
    std::atomic<bool> main_hidden{false}, still_running{false}, invite_built{false};
    std::thread driver([&] {
        auto& w = app.windows();
        invite_built = w.exists("invite");
        wait_until([&] { return w.exists("main"); }, 30s);

        // A viewer pane over an area of "main".
        auto opened = commands::viewer_open(
            Args(app, "viewer_open",
                 {{"url", server.url()}, {"area", {{"x", 10}, {"y", 10}, {"width", 200}, {"height", 100}}}}));
        pane_opened = opened && *opened == 1;
        pane_shown = wait_until([&] { return w.is_visible("visualizador-1").value_or(false); }, 30s);
        pane_closed = wait_until([&] { return !events->named("visualizador:fechou").empty(); }, 30s) &&
                      !w.exists("visualizador-1");

        // The widget: a recording with "main" minimised.
        (void)w.hide("main");
        *app.state<Live>()->current.lock() =
            LiveSession{.snapshot = LiveSnapshot{.meeting_id = "m1", .room_id = std::nullopt}, .room_sender = {}};
        overlay::refresh_floating_windows(app);
        widget_shown = w.is_visible("buddy").value_or(false);
        (void)w.set_position("buddy", platform::Point{40, 50});
        widget_moved = wait_until(
            [&] {
                auto p = w.outer_position("buddy");
                return p && *p == platform::Point{40, 50};
            },
            10s);

        // Closing "main" during the recording hides it; the program goes on.
        (void)w.show("main");
        auto* native = dynamic_cast<platform::NativeCommands*>(&shell);
        std::atomic<bool> asked{false};
        app.post_to_main([&] {
            if (native != nullptr) (void)native->run("main", "plugin:window|close", nlohmann::json::object());
            asked = true;
        });
        wait_until([&] { return asked.load(); }, 10s);
        main_hidden = wait_until([&] { return !w.is_visible("main").value_or(true); }, 10s);
        still_running = w.exists("main");

        app.state<Live>()->current.lock()->reset();
        overlay::refresh_floating_windows(app);
        widget_hidden = !w.is_visible("buddy").value_or(true);
        shell.request_exit(0);
    });
    int status = shell.run_loop();
    driver.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(invite_built);
    EXPECT_TRUE(pane_opened);
    EXPECT_GE(server.requests(), 1);
    EXPECT_TRUE(pane_shown);
    EXPECT_TRUE(pane_closed);
    auto closed = events->named("visualizador:fechou");
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed[0].window, std::optional<std::string>("main"));
    EXPECT_EQ(closed[0].payload, "1");
    EXPECT_TRUE(widget_shown);
    EXPECT_TRUE(widget_moved);
    EXPECT_TRUE(main_hidden);
    EXPECT_TRUE(still_running);
    EXPECT_TRUE(widget_hidden);
    auto announced = events->named("buddy:recording");
    ASSERT_EQ(announced.size(), 2u);
    EXPECT_EQ(announced[0].payload, "true");
    EXPECT_EQ(announced[1].payload, "false");
    app.shutdown();
}

// Viewer panes opened and closed in turn, then "main" closed: each window lets its view and the
// view's user content manager go with it (the managers used to stay for the rest of the run).
TEST(FloatingWindowsGui, a_closed_window_lets_its_view_and_user_content_manager_go) {
    std::optional<test::Child> xvfb;
    test::TempDir dir;
    if (auto why = test::open_private_display(xvfb, dir.path())) GTEST_SKIP() << "no X server can start here: " << *why;

    test::PageServer server(kBlankPage);
    test::ShellPage page({
        .files = {{"/index.html", kBlankPage}},
        .data_dir = dir / "data",
        .allow_loopback_http = true,
        .events = std::make_shared<RecordingEventSink>(),
        .setup = [](App& a) -> Result<void> {
            a.manage(std::make_shared<Live>());
            a.manage(std::make_shared<Watcher>());
            a.manage(std::make_shared<Visualizador>());
            return {};
        },
    });
    ASSERT_TRUE(page.built()) << page.built().error().code;
    auto& shell = page.shell();
    auto& app = page.app();

    constexpr int kPanes = 4;
    // Static: a piece finalized after the test has ended still counts into live memory.
    static Finalized finalized;
    std::atomic<int> panes_watched{0}, main_watched{0};
    std::atomic<bool> all_closed{false};
    std::thread driver([&] {
        auto& w = app.windows();
        wait_until([&] { return w.exists("main"); }, 30s);
        for (int round = 0; round < kPanes; ++round) {
            auto opened = commands::viewer_open(
                Args(app, "viewer_open",
                     {{"url", server.url()}, {"area", {{"x", 10}, {"y", 10}, {"width", 200}, {"height", 100}}}}));
            if (!opened) break;
            std::string label = "visualizador-" + opened->dump();
            wait_until([&] { return w.is_visible(label).value_or(false); }, 30s);
            panes_watched += std::max(0, watch_from_driver(app, server.url(), finalized));
            (void)commands::viewer_close(Args(app, "viewer_close", {{"id", *opened}}));
            wait_until([&] { return !w.exists(label); }, 30s);
        }
        main_watched = std::max(0, watch_from_driver(app, "zub://localhost/", finalized));
        (void)w.close("main");
        all_closed = wait_until([&] { return !w.exists("main"); }, 30s);
        int watched = panes_watched + main_watched;
        wait_until([&] { return finalized.windows + finalized.views + finalized.managers == 3 * watched; }, 30s);
        shell.request_exit(0);
    });
    EXPECT_EQ(shell.run_loop(), 0);
    driver.join();
    EXPECT_EQ(panes_watched.load(), kPanes);
    EXPECT_EQ(main_watched.load(), 1);
    EXPECT_TRUE(all_closed);
    EXPECT_EQ(finalized.windows.load(), kPanes + 1);
    EXPECT_EQ(finalized.views.load(), kPanes + 1);
    EXPECT_EQ(finalized.managers.load(), kPanes + 1) << "user content managers left behind by closed windows";
    app.shutdown();
}

}  // namespace
}  // namespace zub

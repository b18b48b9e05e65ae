// Floating windows and viewer panes on the desktop shell in this process, under a private X
// server: a pane opens a page served on 127.0.0.1, shows when it has loaded and closes when the
// page's Escape goes to the closing address; the recording widget appears while a recording runs
// with "main" minimised, stands where it is moved and hides when the recording ends; closing
// "main" during a recording hides it instead of ending the program.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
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
#include "support/watched_windows.hpp"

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
    static test::WatchedWindows panes, main_window;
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
            (void)test::watch_windows_from(app, server.url(), panes);
            (void)commands::viewer_close(Args(app, "viewer_close", {{"id", *opened}}));
            wait_until([&] { return !w.exists(label); }, 30s);
        }
        (void)test::watch_windows_from(app, "zub://localhost/", main_window);
        (void)w.close("main");
        all_closed = wait_until([&] { return !w.exists("main"); }, 30s);
        wait_until([&] { return panes.all_gone() && main_window.all_gone(); }, 30s);
        shell.request_exit(0);
    });
    EXPECT_EQ(shell.run_loop(), 0);
    driver.join();
    EXPECT_TRUE(all_closed);
    for (auto* watched : {&panes, &main_window}) {
        SCOPED_TRACE(watched == &panes ? "viewer panes" : "main");
        EXPECT_EQ(watched->watched.load(), watched == &panes ? kPanes : 1);
        EXPECT_EQ(watched->windows.load(), watched->watched.load());
        EXPECT_EQ(watched->views.load(), watched->watched.load());
        EXPECT_EQ(watched->managers.load(), watched->watched.load()) << "user content managers left behind";
    }
    app.shutdown();
}

}  // namespace
}  // namespace zub

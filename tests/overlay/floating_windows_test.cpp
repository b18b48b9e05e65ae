// The floating windows on the headless windows double: the rule's decisions reach the windows,
// the close rule, the events to the widget, the sizing commands and the widget's commands.
#include "overlay/floating_windows.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/settings_store.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace zub::overlay {
namespace {

using platform::FakeWindows;
using platform::MonitorArea;
using platform::WindowEvent;

// At scale 1.0 logical and physical pixels are equal, so the expected positions below can be
// worked out directly from 1920 and 1040.
constexpr MonitorArea kMonitor{.left = 0, .top = 0, .width = 1920, .height = 1040, .scale = 1.0};

// Drives the overlay through its public entry points, namely refreshes, window events and
// commands, then reads the outcome from the windows double and the recorded events.
class FloatingWindows : public ::testing::Test {
protected:
    // Main starts visible, focused and on a known monitor, the state in which no floating window
    // is wanted. The handler is what makes events sent to main, such as a close request or gained
    // focus, reach the overlay.
    void SetUp() override {
        FakeWindows::Window main;
        main.visible = true;
        main.focused = true;
        main.monitor = kMonitor;
        t_.windows().add("main", main);
        install_main_window_handler(t_.app());
    }

    // Writes the live session directly and does not refresh, so a test decides when the windows
    // learn of the change. The lock guard ends with this function, which keeps the session free
    // for the refresh that follows.
    void record(bool on) {
        auto live = t_.app().state<Live>();
        auto current = live->current.lock();
        if (on) {
            *current =
                LiveSession{.snapshot = LiveSnapshot{.meeting_id = "m1", .room_id = std::nullopt}, .room_sender = {}};
        } else {
            // An empty optional is what counts as no recording.
            current->reset();
        }
    }

    // A window that does not exist also answers false. Tests that must tell hidden from never
    // created check exists as well.
    bool visible(const std::string& label) {
        auto w = t_.windows().get(label);
        return w && w->visible;
    }

    // Changes only the state of the double. A test that needs the floating windows to react
    // follows it with a refresh or with an event sent to main.
    void main_state(bool minimized, bool focused) {
        t_.windows().change("main", [&](FakeWindows::Window& w) {
            w.minimized = minimized;
            w.focused = focused;
        });
    }

    // Flattens each event to target and payload, for example "buddy true", with "*" when no window
    // was named. Comparing the whole list therefore checks target, value, order and number at
    // once.
    std::vector<std::string> recording_events() {
        std::vector<std::string> out;
        for (const auto& e : t_.events().named("buddy:recording"))
            out.push_back(e.window.value_or("*") + " " + e.payload);
        return out;
    }

    test::TestApp t_;
};

// Checks exists and not just visible: even an active recording must not create the windows when
// there is no main to stand in for.
TEST_F(FloatingWindows, without_a_main_window_nothing_shows_whatever_the_recording) {
    t_.windows().change("main", [](FakeWindows::Window&) {});
    ASSERT_TRUE(t_.windows().close("main"));
    record(true);
    refresh_floating_windows(t_.app());
    EXPECT_FALSE(t_.windows().exists("buddy"));
    EXPECT_FALSE(t_.windows().exists("copilot-toasts"));
}

// The position follows from the work area: 1920 - 164 = 1756 and 1040 - 134 = 906. Nothing is
// being recorded, so the tips column is not even created.
TEST_F(FloatingWindows, an_enabled_widget_shows_while_main_is_minimised_and_hides_when_main_returns) {
    main_state(true, false);
    refresh_floating_windows(t_.app());
    ASSERT_TRUE(visible("buddy"));
    EXPECT_FALSE(t_.windows().exists("copilot-toasts"));
    EXPECT_EQ(t_.windows().get("buddy")->position, (platform::Point{1756, 906}));
    EXPECT_TRUE(t_.windows().get("buddy")->always_on_top);

    main_state(false, true);
    // No direct refresh here: the handler on main has to start it, and the widget must be hidden
    // by the time send returns.
    t_.windows().send("main", WindowEvent::focus_gained);
    EXPECT_FALSE(visible("buddy"));
    EXPECT_TRUE(t_.windows().exists("buddy"));  // hidden, never destroyed
}

TEST_F(FloatingWindows, a_disabled_widget_shows_only_during_a_recording) {
    ASSERT_TRUE(t_.invoke("buddy_set_enabled", {{"enabled", false}}));
    // Neither minimised nor focused stands for main being behind another application. That would
    // be enough for an enabled widget, so what keeps it hidden here is the setting alone.
    main_state(false, false);
    refresh_floating_windows(t_.app());
    EXPECT_FALSE(visible("buddy"));

    record(true);
    refresh_floating_windows(t_.app());
    EXPECT_TRUE(visible("buddy"));
    EXPECT_TRUE(t_.windows().exists("copilot-toasts"));
    EXPECT_FALSE(visible("copilot-toasts"));  // shown by its page through copilot_toasts_size
}

// The second refresh with an unchanged recording must add no event, and the first one, while idle,
// must not announce a "false" nobody needs. Main keeps the focus throughout, so the announcement
// does not depend on the widget being shown.
TEST_F(FloatingWindows, the_recording_is_announced_to_the_widget_once_per_change) {
    refresh_floating_windows(t_.app());
    EXPECT_TRUE(recording_events().empty());
    record(true);
    refresh_floating_windows(t_.app());
    refresh_floating_windows(t_.app());
    record(false);
    refresh_floating_windows(t_.app());
    EXPECT_EQ(recording_events(), (std::vector<std::string>{"buddy true", "buddy false"}));
}

// A refresh that read the recording state and then waits for the window thread must not apply it
// after a newer refresh applied the end of the recording.
TEST_F(FloatingWindows, a_refresh_held_by_the_window_thread_does_not_bring_back_an_ended_recording) {
    ASSERT_TRUE(t_.invoke("buddy_set_enabled", {{"enabled", false}}));
    main_state(false, false);  // another application has the focus: the widget shows while recording
    record(true);
    refresh_floating_windows(t_.app());
    ASSERT_TRUE(visible("buddy"));

    // The mutex guards held, released and older, which three threads share. One condition variable
    // serves both directions: this thread waits for held and the older refresh waits for released.
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    std::thread::id older;
    // Runs inside a refresh whenever it asks whether a window exists. Only the older thread stops
    // here, and only the first time, because held stays true; the newer refresh and later
    // questions pass straight through.
    t_.windows().on_exists([&] {
        std::unique_lock lock(m);
        if (std::this_thread::get_id() != older || held) return;
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
    });
    std::thread refresher([&] {
        {
            // The id is stored before the refresh starts, so the hook recognises this thread from
            // its very first question.
            std::lock_guard lock(m);
            older = std::this_thread::get_id();
        }
        refresh_floating_windows(t_.app());
    });
    {
        // Goes on only once the older pass is stopped halfway. Ending the recording any earlier
        // could let that pass read the new state, and the stale case would never arise.
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return held; });
    }
    record(false);
    // The newer refresh, while the older one waits; the older goes on once the newer has ended or
    // waits its turn.
    std::atomic<bool> newer_done{false};
    std::thread newer([&] {
        refresh_floating_windows(t_.app());
        newer_done = true;
    });
    // The newer refresh may either finish by itself or queue behind the held one, so the loop
    // accepts both ends. Waiting for only one of them could hang, and releasing without waiting
    // could let the older pass finish before the newer request was made.
    auto& turns = t_.app().state<Watcher>()->refreshes;
    for (;;) {
        std::unique_lock lock(turns.mutex);
        if (newer_done || turns.asked >= 2) break;
        // Unlocked before sleeping, since the refreshes need this same mutex to register
        // themselves.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        // Set under the mutex so that the waiting thread cannot check the flag, miss the change
        // and then sleep through the notification.
        std::lock_guard lock(m);
        released = true;
    }
    cv.notify_all();
    // Both threads must end before the results are read and before the hook goes, since the hook
    // refers to local variables of this test.
    refresher.join();
    newer.join();
    t_.windows().on_exists(nullptr);

    EXPECT_FALSE(visible("buddy"));
    // The first refresh already announced the start, so the list cannot be empty. Only the last
    // entry matters: a "true" at the end would mean the stale state won.
    auto told = recording_events();
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), "buddy false");
}

// Window work can set off an event whose handler refreshes, on the thread of the pass itself: the
// request is left to that pass, which applies it on the state read afterwards.
TEST_F(FloatingWindows, a_refresh_asked_from_inside_a_pass_is_applied_by_that_pass) {
    ASSERT_TRUE(t_.invoke("buddy_set_enabled", {{"enabled", false}}));
    main_state(false, false);
    record(true);
    // Set before the inner refresh, otherwise a question asked by that refresh would enter the
    // hook again and recurse without end.
    bool asked = false;
    t_.windows().on_exists([&] {
        if (asked) return;
        asked = true;
        record(false);
        refresh_floating_windows(t_.app());
    });
    // Starts with the recording on, and the hook ends it in the middle of the pass. The outer call
    // must not return before the nested request has been applied.
    refresh_floating_windows(t_.app());
    t_.windows().on_exists(nullptr);
    EXPECT_TRUE(asked);
    EXPECT_FALSE(visible("buddy"));
    // Two outcomes are valid: the pass saw the end before announcing anything, or it announced the
    // start and then the end. A final "buddy true" is not.
    EXPECT_TRUE(recording_events().empty() || recording_events().back() == "buddy false");
}

TEST_F(FloatingWindows, closing_main_without_a_recording_exits_with_zero) {
    t_.windows().send("main", WindowEvent::close_requested);
    EXPECT_EQ(t_.windows().exit_status(), std::optional<int>(0));
}

// With a recording running, a close request must not end the program, so no exit status is set.
// Main is only hidden, because overlay_restore brings the same window back later, whereas the
// viewer is really closed.
TEST_F(FloatingWindows, closing_main_during_a_recording_hides_it_closes_viewers_and_shows_the_widget) {
    record(true);
    FakeWindows::Window viewer;
    viewer.visible = true;
    t_.windows().add("visualizador-3", viewer);
    t_.windows().send("main", WindowEvent::close_requested);
    EXPECT_EQ(t_.windows().exit_status(), std::nullopt);
    EXPECT_FALSE(visible("main"));
    EXPECT_TRUE(t_.windows().exists("main"));
    EXPECT_FALSE(t_.windows().exists("visualizador-3"));
    EXPECT_TRUE(visible("buddy"));
    EXPECT_TRUE(t_.windows().exists("copilot-toasts"));

    ASSERT_TRUE(t_.invoke("overlay_restore"));
    EXPECT_TRUE(visible("main"));
    EXPECT_FALSE(visible("buddy"));
}

TEST_F(FloatingWindows, focus_moving_into_a_viewer_keeps_the_floating_windows_hidden) {
    // A separate app, because the clock is chosen at construction and the fixture's app uses the
    // default one.
    test::TestApp scaled({.clock = std::make_shared<test::ScaledClock>(0.01)});
    FakeWindows::Window main;
    main.visible = true;
    main.focused = true;
    main.monitor = kMonitor;
    scaled.windows().add("main", main);
    install_main_window_handler(scaled.app());
    FakeWindows::Window viewer;
    viewer.visible = true;
    scaled.windows().add("visualizador-1", viewer);
    {
        auto live = scaled.app().state<Live>();
        *live->current.lock() =
            LiveSession{.snapshot = LiveSnapshot{.meeting_id = "m1", .room_id = std::nullopt}, .room_sender = {}};
    }
    // Both focus flags change before the event is sent, so the check that follows focus_lost can
    // already find the focus in another window of the app.
    scaled.windows().change("main", [](FakeWindows::Window& w) { w.focused = false; });
    scaled.windows().change("visualizador-1", [](FakeWindows::Window& w) { w.focused = true; });
    scaled.windows().send("main", WindowEvent::focus_lost);
    // There is no event to wait for when nothing should happen, so the test leaves time for a
    // delayed refresh to do its harm before looking.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(scaled.windows().exists("buddy"));
    EXPECT_FALSE(scaled.windows().exists("copilot-toasts"));
}

// The threshold is inclusive and works on fractions: 7.9 leaves the window hidden, 8 shows it.
TEST_F(FloatingWindows, the_invitation_is_sized_placed_and_shown_from_eight_pixels) {
    ASSERT_TRUE(t_.windows().exists("invite"));  // built at start-up
    ASSERT_TRUE(t_.invoke("invite_size", {{"height", 7.9}}));
    EXPECT_FALSE(visible("invite"));
    ASSERT_TRUE(t_.invoke("invite_size", {{"height", 8}}));
    EXPECT_TRUE(visible("invite"));

    main_state(true, false);
    refresh_floating_windows(t_.app());  // the widget shows at its place
    // Gives the double a real size so that the overlap can be computed. The widget's top is at
    // 906, so an invitation 96 high moves up to 906 - 96 = 810, which is 1040 - 230.
    t_.windows().change("buddy", [](FakeWindows::Window& w) { w.size = {92, 62}; });
    ASSERT_TRUE(t_.invoke("invite_size", {{"height", 96}}));
    EXPECT_EQ(t_.windows().get("invite")->position, (platform::Point{1536, 1040 - 230}));
}

// The refresh creates the column but leaves it hidden; the size command both places and shows it.
// Its left edge is 1920 - 360 = 1560.
TEST_F(FloatingWindows, the_tips_column_stays_hidden_until_its_page_reports_a_height) {
    record(true);
    main_state(true, false);
    refresh_floating_windows(t_.app());
    ASSERT_TRUE(t_.windows().exists("copilot-toasts"));
    EXPECT_FALSE(visible("copilot-toasts"));
    ASSERT_TRUE(t_.invoke("copilot_toasts_size", {{"height", 120}}));
    EXPECT_TRUE(visible("copilot-toasts"));
    EXPECT_EQ(t_.windows().get("copilot-toasts")->position, (platform::Point{1560, 24}));
}

// The first address a window loads becomes the only one it accepts, so a reload passes and any
// other page is refused.
TEST_F(FloatingWindows, a_floating_window_keeps_its_first_page) {
    main_state(true, false);
    refresh_floating_windows(t_.app());
    EXPECT_EQ(t_.windows().navigate("buddy", "zub://localhost/index.html"), platform::Navigation::allow);
    EXPECT_EQ(t_.windows().navigate("buddy", "zub://localhost/index.html"), platform::Navigation::allow);
    EXPECT_EQ(t_.windows().navigate("buddy", "https://example.com/"), platform::Navigation::refuse);
}

TEST_F(FloatingWindows, invite_accept_hides_the_invitation_and_opens_the_meeting_in_main) {
    ASSERT_TRUE(t_.invoke("invite_size", {{"height", 96}}));
    // Main is minimised first so that the later check proves the command restored it.
    main_state(true, false);
    ASSERT_TRUE(t_.invoke("invite_accept", {{"meetingId", "m-7"}}));
    EXPECT_FALSE(visible("invite"));
    EXPECT_FALSE(t_.windows().get("main")->minimized);
    auto opened = t_.events().named("live:open");
    ASSERT_EQ(opened.size(), 1u);
    // The payload is JSON text, which is why the id carries its quotes.
    EXPECT_EQ(opened[0].payload, "\"m-7\"");
}

TEST_F(FloatingWindows, widget_commands_answer_the_recording_the_cursor_and_the_setting) {
    EXPECT_EQ(*t_.invoke("buddy_recording"), false);
    record(true);
    EXPECT_EQ(*t_.invoke("buddy_recording"), true);

    EXPECT_EQ(*t_.invoke("buddy_cursor"), nullptr);  // no widget yet
    main_state(true, false);
    refresh_floating_windows(t_.app());
    // Moves and scales the widget so that the answer needs both steps: (115 - 100) / 1.5 = 10 and
    // (192.5 - 200) / 1.5 = -5. The negative value means the cursor is above the widget.
    t_.windows().change("buddy", [](FakeWindows::Window& w) {
        w.position = {100, 200};
        w.scale = 1.5;
    });
    t_.windows().set_cursor(std::pair{115.0, 192.5});
    EXPECT_EQ(*t_.invoke("buddy_cursor"), nlohmann::json::array({10.0, -5.0}));
    // The cursor has not moved; hiding the widget alone turns the answer back to null, the same as
    // having no widget.
    t_.windows().change("buddy", [](FakeWindows::Window& w) { w.visible = false; });
    EXPECT_EQ(*t_.invoke("buddy_cursor"), nullptr);

    EXPECT_EQ(*t_.invoke("buddy_enabled"), true);
    ASSERT_TRUE(t_.invoke("buddy_set_enabled", {{"enabled", false}}));
    EXPECT_EQ(*t_.invoke("buddy_enabled"), false);
    auto store = t_.app().state<Store>();
    EXPECT_EQ(*get_setting(*store, "buddy.enabled"), std::optional<std::string>("0"));
    // Read back at the next start.
    t_.app().state<Watcher>()->ligado = true;
    // The flag was forced to true just before, so the false that follows can only come from the
    // stored "0".
    buddy_enabled_setting(t_.app());
    EXPECT_FALSE(t_.app().state<Watcher>()->ligado.load());
}

// Follows the watcher's whole life: rodando is set by the time the start call returns, stays set
// while there is a session and clears itself once the session is gone.
TEST(FloatingWatcher, refreshes_while_recording_and_ends_after_the_recording) {
    test::TestApp t({.clock = std::make_shared<test::ScaledClock>(0.01), .background = BackgroundWork::on});
    FakeWindows::Window main;
    main.visible = true;
    main.minimized = true;
    main.monitor = kMonitor;
    t.windows().add("main", main);
    {
        auto live = t.app().state<Live>();
        *live->current.lock() =
            LiveSession{.snapshot = LiveSnapshot{.meeting_id = "m1", .room_id = std::nullopt}, .room_sender = {}};
    }
    auto watcher = t.app().state<Watcher>();
    start_overlay_watcher(t.app(), true);
    EXPECT_TRUE(watcher->rodando.load());
    start_overlay_watcher(t.app(), true);  // a second start finds it running
    {
        auto live = t.app().state<Live>();
        live->current.lock()->reset();
    }
    // Polls for about one second at most, so a watcher that never ends fails the test instead of
    // hanging it.
    for (int i = 0; i < 200 && watcher->rodando.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(watcher->rodando.load());
    // The last refresh follows on the blocking pool.
    auto told_stopped = [&] {
        auto told = t.events().named("buddy:recording");
        return !told.empty() && told.back().payload == "false";
    };
    for (int i = 0; i < 400 && !told_stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(told_stopped());
}

// Each refresh asks the window thread several questions and waits for the answers; the runtime
// threads that carry the mixer's ticks must never be the ones waiting.
TEST(FloatingWatcher, refreshes_wait_for_the_window_thread_on_the_blocking_pool) {
    test::TestApp t({.clock = std::make_shared<test::ScaledClock>(0.01), .background = BackgroundWork::on});
    FakeWindows::Window main;
    main.visible = true;
    main.monitor = kMonitor;
    t.windows().add("main", main);
    {
        auto live = t.app().state<Live>();
        *live->current.lock() =
            LiveSession{.snapshot = LiveSnapshot{.meeting_id = "m1", .room_id = std::nullopt}, .room_sender = {}};
    }
    // Atomic because the hook runs on the refreshing threads while this thread reads the counts.
    std::atomic<int> asked{0};
    std::atomic<int> on_runtime{0};
    auto runtime = t.app().runtime().get_executor();
    t.windows().on_exists([&] {
        ++asked;
        // True only on a thread currently running the app's io_context, which is exactly where a
        // refresh must not wait.
        if (runtime.running_in_this_thread()) ++on_runtime;
    });
    start_overlay_watcher(t.app(), true);
    // Twenty questions are demanded so that the zero checked at the end covers repeated refreshes
    // and not just the first.
    for (int i = 0; i < 400 && asked.load() < 20; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        auto live = t.app().state<Live>();
        live->current.lock()->reset();
    }
    auto watcher = t.app().state<Watcher>();
    // The watcher is left to finish before the hook is removed, so its regular passes are all
    // counted.
    for (int i = 0; i < 400 && watcher->rodando.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    t.windows().on_exists(nullptr);
    EXPECT_GE(asked.load(), 20);
    EXPECT_EQ(on_runtime.load(), 0);
}

// A default TestApp has no background work, so the start request must leave rodando false even
// though the widget is enabled.
TEST(FloatingWatcher, does_not_start_without_background_work) {
    test::TestApp t;
    start_overlay_watcher(t.app(), true);
    EXPECT_FALSE(t.app().state<Watcher>()->rodando.load());
}

}  // namespace
}  // namespace zub::overlay

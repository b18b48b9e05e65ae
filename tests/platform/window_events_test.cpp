#include "platform/window_events.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace zub::platform {
namespace {

using nlohmann::json;

struct Fixture {
    WindowEventBus bus;
    std::vector<std::string> got;
    void attach(const std::string& label) {
        bus.attach(label, [this, label](const std::string& e, const std::string& p, WindowEventBus::Receipt) {
            got.push_back(label + "|" + e + "|" + p);
        });
    }
};

TEST(WindowEvents, a_page_load_and_a_closed_window_stop_the_deliveries) {
    Fixture f;
    f.attach("main");
    f.bus.listen("main", "meetings:changed");
    f.bus.emit("meetings:changed", nullptr);
    f.bus.forget_listeners("main");  // the page is reloading
    f.bus.emit("meetings:changed", nullptr);
    f.bus.listen("main", "meetings:changed");
    f.bus.detach("main");
    f.bus.emit("meetings:changed", nullptr);
    f.bus.listen("main", "meetings:changed");  // a window that is gone cannot listen
    f.bus.emit("meetings:changed", nullptr);
    EXPECT_EQ(f.got, (std::vector<std::string>{"main|meetings:changed|null"}));
}

TEST(WindowEvents, unlisten_counts_each_listen) {
    Fixture f;
    f.attach("main");
    f.bus.listen("main", "chat:delta");
    f.bus.listen("main", "chat:delta");
    f.bus.unlisten("main", "chat:delta");
    f.bus.emit("chat:delta", "a");
    f.bus.unlisten("main", "chat:delta");
    f.bus.emit("chat:delta", "b");
    EXPECT_EQ(f.got, (std::vector<std::string>{"main|chat:delta|\"a\""}));
}

TEST(WindowEvents, payload_text_is_passed_as_data_never_as_code) {
    Fixture f;
    f.attach("main");
    f.bus.listen("main", "chat:delta");
    f.bus.emit("chat:delta", json{{"text", "\"); alert(1); (\"\u2028"}});
    f.bus.emit("chat:delta", json(std::string("bad \xff utf8")));
    f.bus.emit("chat:delta\"); alert(1", nullptr);  // not an event name: dropped
    ASSERT_EQ(f.got.size(), 2u);
    EXPECT_EQ(f.got[0], "main|chat:delta|{\"text\":\"\\\"); alert(1); (\\\"\u2028\"}");
    EXPECT_EQ(f.got[1], "main|chat:delta|\"bad \xEF\xBF\xBD utf8\"");
}

TEST(WindowEvents, deliveries_run_through_the_poster) {
    Fixture f;
    std::deque<std::function<void()>> queued;
    f.bus.set_poster([&](std::function<void()> fn) { queued.push_back(std::move(fn)); });
    f.attach("main");
    f.bus.listen("main", "a:b");
    f.bus.emit("a:b", 1);
    EXPECT_TRUE(f.got.empty());
    // A window reloaded between the emit and the delivery does not get the stale event.
    f.bus.emit("a:b", 2);
    queued.front()();
    queued.pop_front();
    f.bus.forget_listeners("main");
    queued.front()();
    EXPECT_EQ(f.got, (std::vector<std::string>{"main|a:b|1"}));
}

TEST(WindowEvents, a_tracked_event_is_delivered_once_every_listening_page_took_it_in) {
    WindowEventBus bus;
    std::vector<WindowEventBus::Receipt> running;  // a page still running its listeners
    bus.attach("main", [&](const std::string&, const std::string&, WindowEventBus::Receipt r) {
        running.push_back(std::move(r));
    });
    bus.attach("buddy", [](const std::string&, const std::string&, WindowEventBus::Receipt) {});
    bus.listen("main", "plugin-motor");
    bus.listen("buddy", "plugin-motor");
    int delivered = 0;
    auto count = [&] { ++delivered; };

    bus.emit_tracked("plugin-motor", 1, count);
    EXPECT_EQ(delivered, 0);
    ASSERT_EQ(running.size(), 1u);
    running.clear();  // the page's listeners ran
    EXPECT_EQ(delivered, 1);

    // Nothing to wait for: no window listens, or the name is not an event name.
    bus.emit_tracked("nobody:listens", 1, count);
    bus.emit_tracked("bad name", 1, count);
    EXPECT_EQ(delivered, 3);

    // Posted to the main thread: a window closed before the delivery runs, and a delivery thrown
    // away unrun (the loop ended), both count as taken in, so the producer is never stuck.
    std::deque<std::function<void()>> queued;
    bus.set_poster([&](std::function<void()> fn) { queued.push_back(std::move(fn)); });
    bus.emit_tracked("plugin-motor", 2, count);
    bus.emit_tracked("plugin-motor", 3, count);
    bus.detach("main");
    EXPECT_EQ(delivered, 3);
    queued.front()();
    queued.pop_front();
    EXPECT_EQ(delivered, 4);
    queued.clear();
    EXPECT_EQ(delivered, 5);
    EXPECT_TRUE(running.empty());
}

}  // namespace
}  // namespace zub::platform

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
        bus.attach(label, [this, label](const std::string& e, const std::string& p) {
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

}  // namespace
}  // namespace zub::platform

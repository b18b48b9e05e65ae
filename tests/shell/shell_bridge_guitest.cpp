// The bridge and the event bus inside a real webview: the desktop shell in this process, under a
// private X server, showing a table of test pages. A frame of the application's own page is not
// the page: its calls are refused. Events reach the page as data, and what a delivery holds in
// this process goes once the page has taken it in.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "lib/log.hpp"
#include "support/child_process.hpp"
#include "support/processes.hpp"
#include "support/shell_page.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTricky = "</script>\"'`${1}\u2028";

// Each report is a call to a command that does not exist, "report_<what>": the bridge logs the
// name at debug level and answers "Command ... not found".
const char* kTopScript = R"JS(
const z = window.__ZUB_INTERNALS__;
const report = (what) => z.invoke("report_" + what).catch(() => {});
window.__report = report;
z.invoke("app_version").then((v) => report(v === "1.0.27" ? "top_answered" : "top_wrong"), () => report("top_refused"));
z.listen("test:flood", () => {})
  .then(() => z.listen("test:ping", (e) => report(e.payload && e.payload.x === "</script>\"'`${1}\u2028" ? "ping_ok" : "ping_bad")))
  .then(() => report("listening"));
const frame = document.createElement("iframe");
frame.src = "/frame.html";
document.body.appendChild(frame);
)JS";

const char* kFrameScript = R"JS(
const tell = (what) => parent.__report(what);
if (window.__ZUB_INTERNALS__) tell("frame_has_bridge");
fetch("zub://localhost/.zub-bridge", {
  method: "POST",
  body: JSON.stringify({ token: "guessed", cmd: "app_version", args: "{}" }),
})
  .then((answer) => answer.text())
  .then((text) => {
    const a = JSON.parse(text);
    tell(a.ok ? "frame_answered" : (a.error === "Command app_version not allowed by ACL" ? "frame_refused" : "frame_other"));
  })
  .catch(() => tell("frame_failed"));
)JS";

bool reported(const log::Capture& capture, const std::string& what) {
    for (const auto& r : capture.records())
        for (const auto& [name, value] : r.fields)
            if (name == "comando" && value == "report_" + what) return true;
    return false;
}

TEST(ShellBridge, frames_are_refused_and_events_arrive_as_data) {
    std::optional<test::Child> xvfb;
    test::TempDir dir;
    if (auto why = test::open_private_display(xvfb, dir.path())) GTEST_SKIP() << "no X server can start here: " << *why;

    log::Capture capture;
    test::ShellPage page({
        .files = {{"/index.html", test::page_loading("/assets/top.js")},
                  {"/frame.html", test::page_loading("/assets/frame.js")},
                  {"/assets/top.js", kTopScript},
                  {"/assets/frame.js", kFrameScript}},
        .data_dir = dir / "data",
        .csp = "default-src 'self'; script-src 'self'; frame-src 'self'",
    });
    ASSERT_TRUE(page.built()) << page.built().error().code;
    auto& shell = page.shell();
    auto& app = page.app();

    // Tracked events count as taken in only once the page ran them; each one comes back.
    constexpr int kFlood = 1000;
    std::atomic<int> taken_in{0};
    std::thread driver([&] {
        auto deadline = std::chrono::steady_clock::now() + 90s;
        bool pinged = false;
        while (std::chrono::steady_clock::now() < deadline) {
            if (!pinged && reported(capture, "listening")) {
                app.events().emit("test:ping", nlohmann::json{{"x", kTricky}});
                for (int i = 0; i < kFlood; ++i) app.events().emit_tracked("test:flood", i, [&] { ++taken_in; });
                pinged = true;
            }
            bool frame_done = reported(capture, "frame_refused") || reported(capture, "frame_answered") ||
                              reported(capture, "frame_failed") || reported(capture, "frame_other");
            if (frame_done && (reported(capture, "ping_ok") || reported(capture, "ping_bad")) && taken_in == kFlood)
                break;
            std::this_thread::sleep_for(50ms);
        }
        shell.request_exit(0);
    });
    int status = shell.run_loop();
    driver.join();
    EXPECT_EQ(status, 0);

    EXPECT_TRUE(reported(capture, "top_answered"));
    EXPECT_TRUE(reported(capture, "ping_ok"));
    EXPECT_EQ(taken_in.load(), kFlood);
    EXPECT_FALSE(reported(capture, "ping_bad"));
    EXPECT_FALSE(reported(capture, "frame_answered"));
    EXPECT_FALSE(reported(capture, "frame_has_bridge"));
    // A frame reaches the bridge address (same origin) but has no token: its call is refused.
    EXPECT_TRUE(reported(capture, "frame_refused"));
    app.shutdown();
}

const char* kListenerScript = R"JS(
const z = window.__ZUB_INTERNALS__;
let seen = 0;
z.listen("test:flood", (e) => { seen += e.payload.text.length > 0 ? 1 : 0; })
  .then(() => z.invoke("report_listening").catch(() => {}));
)JS";

// Tens of thousands of events, one in eight of 10 KB, delivered in rounds that each wait for the
// page to have taken every event in: after a warm-up, the memory malloc holds in this process
// stays where it was (a delivery that kept its arguments would keep about 35 MB here).
TEST(ShellBridge, delivered_events_leave_nothing_behind_in_the_app) {
    std::optional<test::Child> xvfb;
    test::TempDir dir;
    if (auto why = test::open_private_display(xvfb, dir.path())) GTEST_SKIP() << "no X server can start here: " << *why;

    log::Capture capture;
    test::ShellPage page({
        .files = {{"/index.html", test::page_loading("/assets/listener.js")}, {"/assets/listener.js", kListenerScript}},
        .data_dir = dir / "data",
        .csp = "default-src 'self'; script-src 'self'",
    });
    ASSERT_TRUE(page.built()) << page.built().error().code;
    auto& shell = page.shell();
    auto& app = page.app();

    constexpr int kWarmUp = 4'000;
    constexpr int kMeasured = 24'000;
    constexpr int kRound = 250;
    const std::string large(10'000, 'L');
    std::atomic<int> taken_in{0};
    std::size_t malloced_after_warm_up = 0;
    std::size_t malloced_at_end = 0;
    long rss_after_warm_up = 0;
    long rss_at_end = 0;
    bool listening = false;
    std::thread driver([&] {
        auto deadline = std::chrono::steady_clock::now() + 90s;
        while (!(listening = reported(capture, "listening")) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        int sent = 0;
        // Each round waits for the page's receipts: the measurements see no event in flight.
        auto send_round = [&] {
            for (int i = 0; i < kRound; ++i, ++sent) {
                nlohmann::json payload{{"i", sent}, {"text", sent % 8 == 0 ? large : std::string("small event")}};
                app.events().emit_tracked("test:flood", payload, [&] {
                    taken_in.fetch_add(1);
                    taken_in.notify_all();
                });
            }
            for (int now = taken_in.load(); now < sent; now = taken_in.load()) taken_in.wait(now);
        };
        if (listening) {
            while (sent < kWarmUp) send_round();
            malloced_after_warm_up = test::malloced_bytes();
            rss_after_warm_up = test::status_kib("VmRSS");
            while (sent < kWarmUp + kMeasured) send_round();
            malloced_at_end = test::malloced_bytes();
            rss_at_end = test::status_kib("VmRSS");
        }
        shell.request_exit(0);
    });
    int status = shell.run_loop();
    driver.join();
    EXPECT_EQ(status, 0);
    ASSERT_TRUE(listening) << "the page never listened";
    EXPECT_EQ(taken_in.load(), kWarmUp + kMeasured);

    auto growth = static_cast<long long>(malloced_at_end) - static_cast<long long>(malloced_after_warm_up);
    std::cout << "malloc'd after the warm-up " << malloced_after_warm_up / 1024 << " KiB, at the end "
              << malloced_at_end / 1024 << " KiB; RSS " << rss_after_warm_up << " KiB, then " << rss_at_end << " KiB\n";
    EXPECT_LT(growth, 4ll << 20) << "the app kept memory for the events it delivered";
    app.shutdown();
}

}  // namespace
}  // namespace zub

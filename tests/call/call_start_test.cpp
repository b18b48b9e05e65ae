/*
 * Checks how a meeting that nobody is recording gets noticed and announced. A pure rule follows
 * which applications hold the microphone and returns one that has held it for 15 s. The watcher's
 * cycle feeds that rule, stores the resulting call, emits it when it changes and looks up its
 * window title. What was seen must be kept between cycles, since both the waits and the marks left
 * by a recording live there. The last test lets the background task run the cycles itself.
 */
#include "call/call_start.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "lib/log.hpp"
#include "support/co_run.hpp"
#include "support/test_app.hpp"

namespace zub::call {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

constexpr const char* kZoom = "#opt#zoom#zoom";
constexpr const char* kTeams = "C:#Apps#ms-teams.exe";
constexpr const char* kRecorder = "#usr#bin#parecord";

// Elapsed time is cut down to whole seconds before it is compared with 15. The rows share `vistas`
// and have to stay in order.
TEST(CallsSoltasRule, announces_after_fifteen_whole_seconds_once_per_stretch) {
    CallsVistas vistas;
    Instant t0{};
    struct Step {
        std::chrono::milliseconds at;
        std::set<std::string> in_use;
        bool recording;
        std::optional<std::string> announced;
    };
    const Step steps[] = {
        {0ms, {kZoom, kRecorder}, false, std::nullopt},
        {14'999ms, {kZoom, kRecorder}, false, std::nullopt},  // 14 whole seconds
        {15'000ms, {kZoom, kRecorder}, false, kZoom},
        {17'000ms, {kZoom, kRecorder}, false, std::nullopt},  // not again in the same stretch
        {60'000ms, {kRecorder}, false, std::nullopt},         // let go; never a non-meeting app
        {62'000ms, {kZoom}, false, std::nullopt},             // a new stretch starts a new wait
        {76'000ms, {kZoom}, false, std::nullopt},
        {77'000ms, {kZoom}, false, kZoom},
    };
    for (const auto& s : steps) {
        // The steady instant measures the wait, while the system time in milliseconds is kept as
        // the start of the call. The offset of 1000 keeps the two apart, so mixing them up would
        // show.
        auto got = atualizar_calls_soltas(vistas, t0 + s.at, 1000 + s.at.count(), s.in_use, s.recording);
        EXPECT_EQ(got ? std::optional<std::string>(got->first) : std::nullopt, s.announced) << s.at.count();
    }
    // The start of the second stretch: letting go at 60 s discarded the first one.
    EXPECT_EQ(vistas.desde.at(kZoom).second, 1000 + 62'000);
}

TEST(CallsSoltasRule, recording_marks_apps_until_they_let_go_and_order_is_by_key) {
    CallsVistas vistas;
    Instant t0{};
    // Nothing is announced during a recording, but Zoom is marked as seen.
    EXPECT_FALSE(atualizar_calls_soltas(vistas, t0, 0, {kZoom}, true));
    EXPECT_FALSE(atualizar_calls_soltas(vistas, t0 + 30s, 0, {kZoom}, false));  // seen while recording
    // A step without the application ends its stretch and removes the mark.
    EXPECT_FALSE(atualizar_calls_soltas(vistas, t0 + 32s, 0, {}, false));
    EXPECT_FALSE(atualizar_calls_soltas(vistas, t0 + 34s, 34'000, {kZoom, kTeams}, false));
    // Both have now waited 15 s, but one call is returned at a time; the other follows in the next
    // step.
    auto first = atualizar_calls_soltas(vistas, t0 + 49s, 49'000, {kZoom, kTeams}, false);
    auto second = atualizar_calls_soltas(vistas, t0 + 51s, 51'000, {kZoom, kTeams}, false);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->first, "#opt#zoom#zoom");  // "#" sorts before "C"
    EXPECT_EQ(second->first, kTeams);
    // The start is when the stretch was first seen, not the 51 s at which its turn came.
    EXPECT_EQ(second->second, 34'000);
    // The smaller key wins even with the later start. The start decides between equal keys, as in
    // the next line.
    EXPECT_TRUE(ordenar_calls_soltas({"ab", 5}, {"abc", 1}));
    EXPECT_TRUE(ordenar_calls_soltas({"a", 1}, {"a", 2}));
    // As a signed char, 0xC3 would be negative and sort before `Z`.
    EXPECT_TRUE(ordenar_calls_soltas({"Z", 9}, {"\xc3\xa9", 1}));  // bytes compare unsigned
}

// The watcher's cycles driven one by one against a manual clock.
class CallWatcher : public ::testing::Test {
protected:
    test::TestApp t{test::TestAppOptions{.manual_clock = true}};
    // One object for the whole test. With a fresh one in each cycle, every sighting would be the
    // first and no wait would ever complete.
    WatcherMemory memoria;

    // The clock moves before the cycle runs, so the first cycle sees the start plus 2 s.
    void cycle(std::chrono::milliseconds advance = 2s) {
        t.manual_clock()->advance(advance);
        test::co_run(t.app().runtime().get_executor(), call_cycle(t.app(), memoria));
    }
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        for (const auto& e : t.events().named(kCallOngoing)) out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
    // The guard is held until the function returns and is free again before the next cycle.
    void set_recording(bool on) {
        auto live = t.app().state<Live>()->current.lock();
        if (on) {
            live->emplace(LiveSnapshot{"m1", std::nullopt});
        } else {
            live->reset();
        }
    }
};

TEST_F(CallWatcher, announces_at_fifteen_seconds_then_clears_on_release) {
    std::int64_t start_ms = t.app().clock().system_now_ms();
    cycle();  // nothing on the microphone
    t.mic_users().set({kZoom});
    cycle();                              // first sighting at +4 s
    for (int i = 0; i < 7; ++i) cycle();  // +18 s: 14 s held
    EXPECT_TRUE(events().empty());
    cycle();  // +20 s: 16 s held
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    // The 15 s are complete at +19 s, between two cycles, so the announcement carries the time of
    // the next one, +20 s.
    EXPECT_EQ(ev[0].dump(), nlohmann::json({{"app", "Zoom"},
                                            {"titulo", nullptr},
                                            {"appId", kZoom},
                                            {"desdeMs", start_ms + 4000},
                                            {"avisadaMs", start_ms + 20000}})
                                .dump());
    // Whoever asks later gets the same value the event carried.
    EXPECT_EQ(*t.invoke("ongoing_call"), ev[0]);
    cycle();
    cycle();
    EXPECT_EQ(events().size(), 1u);  // once per stretch; storing the same value emits nothing
    t.mic_users().set({});
    cycle();
    ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(ev[1].is_null());
    EXPECT_TRUE(t.invoke("ongoing_call")->is_null());
}

TEST_F(CallWatcher, recording_clears_the_call_and_blocks_the_stretch) {
    t.mic_users().set({kZoom});
    // The first cycle sights the application and the ninth comes 16 s later. Eight cycles would
    // give 14 s, which is too few.
    for (int i = 0; i < 9; ++i) cycle();
    ASSERT_EQ(events().size(), 1u);
    set_recording(true);
    cycle();
    ASSERT_EQ(events().size(), 2u);
    EXPECT_TRUE(events()[1].is_null());
    set_recording(false);
    // Twenty seconds more, enough to announce if the recording had left no mark.
    for (int i = 0; i < 10; ++i) cycle();
    EXPECT_EQ(events().size(), 2u);  // still the stretch seen while recording
    t.mic_users().set({});
    // A cycle with the microphone free is needed to end the marked stretch.
    cycle();
    t.mic_users().set({kZoom});
    for (int i = 0; i < 9; ++i) cycle();
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(CallWatcher, a_teams_window_found_later_retitles_the_call) {
    t.mic_users().set({kTeams});
    // The number ties windows to their executable, whose name is compared with the key's without
    // regard to ASCII case.
    t.window_lister().set_executable(40, "MS-TEAMS.EXE");
    for (int i = 0; i < 9; ++i) cycle();
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0]["app"], "Teams");
    EXPECT_TRUE(events()[0]["titulo"].is_null());
    // Both the unread count and the application suffix are stripped from the title.
    t.window_lister().set_windows({{40, "(2) Weekly sync | Microsoft Teams"}});
    cycle();
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1]["titulo"], "Weekly sync");
    EXPECT_EQ(ev[1]["app"], "Teams");
    // A title found later updates the same call, so both of its times stay as they were.
    EXPECT_EQ(ev[1]["desdeMs"], ev[0]["desdeMs"]);
    EXPECT_EQ(ev[1]["avisadaMs"], ev[0]["avisadaMs"]);
    cycle();
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(CallWatcher, unreadable_microphone_users_warn_once_and_change_nothing) {
    log::Capture logs;
    t.mic_users().fail("no sound server");
    // The failure repeats in each of the five cycles but is logged in the first alone.
    for (int i = 0; i < 5; ++i) cycle();
    int warns = 0;
    for (const auto& r : logs.records())
        if (r.message == "não deu para saber quem usa o microfone") ++warns;
    EXPECT_EQ(warns, 1);
    EXPECT_TRUE(events().empty());
}

TEST(CallWatcherTask, runs_only_with_background_work_and_announces_on_a_scaled_clock) {
    for (auto background : {BackgroundWork::off, BackgroundWork::on}) {
        test::TestApp t{
            test::TestAppOptions{.clock = std::make_shared<test::ScaledClock>(0.002), .background = background}};
        t.mic_users().set({kZoom});  // start-up (the TestApp's state registration) started the watcher
        // With the watcher on, 15 s take 30 ms of real time, so 3 s is a generous limit. With it
        // off, 100 ms cover 50 s of the app's clock, long enough for a wrongly started watcher to
        // announce.
        auto deadline = std::chrono::steady_clock::now() + (background == BackgroundWork::on ? 3000ms : 100ms);
        while (t.events().named(kCallOngoing).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        if (background == BackgroundWork::off) {
            // Stronger than a missing event: the microphone users were not even read.
            EXPECT_EQ(t.mic_users().reads(), 0);
            EXPECT_TRUE(t.events().named(kCallOngoing).empty());
        } else {
            ASSERT_EQ(t.events().named(kCallOngoing).size(), 1u);
        }
    }
}

}  // namespace
}  // namespace zub::call

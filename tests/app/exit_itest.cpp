// The exit path (a closed window, SIGTERM or SIGINT, a restart) while a transcription runs: the
// transcription ends in its order and the exit waits for what its end sends, within a bound.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "app/startup_hooks.hpp"
#include "context/exit_holds.hpp"
#include "context/states.hpp"
#include "sessions/stt_session.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(ExitWhileRecording, the_transcription_ends_and_its_last_session_point_is_sent_before_the_exit) {
    test::FakeBackend server;
    auto options = test::backend_options(server);
    test::TestApp t(options);
    test::sign_in_directly(t, server.identity(), 3600s);
    server.route("POST", "/api/v1/sessions", [](const test::FakeRequest&) { return test::Reply::empty(204); });
    Meeting m;
    m.id = "m1";
    m.startedAtMs = 1;
    ASSERT_TRUE(insert_meeting(*t.app().state<Store>(), m).has_value());
    std::vector<sessions::SessionStop> stops;
    stops.push_back(sessions::abrir_sessao_stt(t.app(), "m1"));
    {
        LiveSession s;
        s.snapshot.meeting_id = "m1";
        s.snapshot.recording = true;
        s.holds = LiveHolds({}, std::move(stops), nullptr);
        *t.app().state<Live>()->current.lock() = std::move(s);
    }

    startup::end_live_work_before_exit(t.app());

    EXPECT_FALSE(t.app().state<Live>()->current.lock()->has_value());
    EXPECT_EQ(exit_holds_held(t.app()), 0);
    bool final_point = false;
    for (const auto& r : server.requests_to("/api/v1/sessions", "POST"))
        final_point |= json::parse(r.body)["ended"] == true;
    EXPECT_TRUE(final_point);
    EXPECT_FALSE(t.events().named("transcription:state").empty());  // the interface was told
}

TEST(ExitWhileRecording, the_wait_for_what_is_left_is_bounded) {
    test::TestApp t({.clock = std::make_shared<test::ScaledClock>(0.01)});  // 3 s: 30 ms
    ExitHold stuck(t.app());
    EXPECT_FALSE(wait_for_exit_holds(t.app(), startup::kExitWait));
    EXPECT_EQ(exit_holds_held(t.app()), 1);
    { ExitHold gone = std::move(stuck); }
    EXPECT_TRUE(wait_for_exit_holds(t.app(), startup::kExitWait));
}

TEST(ExitWhileRecording, without_a_transcription_the_exit_does_not_wait) {
    test::TestApp t;
    ExitHold unrelated(t.app());  // e.g. a room a viewer follows
    startup::end_live_work_before_exit(t.app());
    EXPECT_TRUE(t.events().named("transcription:state").empty());
}

}  // namespace
}  // namespace zub

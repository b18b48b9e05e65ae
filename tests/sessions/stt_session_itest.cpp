// Transcription sessions against a real SQLite file and the fake backend: points while a session
// runs, the final point when its handle goes, and the start-up sweep of rows that a killed
// process left open.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/startup_hooks.hpp"
#include "lib/log.hpp"
#include "sessions/stt_session.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/stt_sessions.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

// POSIX leaves this declaration to the program. The sweep test copies the list into the child's
// environment.
extern char** environ;

namespace zub::sessions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Set by the sweep test for its child only. In a normal run it is absent and the initializer below
// returns at once.
constexpr const char* kChildVariable = "ZUB_SESSAO_CHILD_DIR";
constexpr const char* kChildOpened = "sessão aberta no filho";

// Run as a child (the variable names a data folder): open a session there, say so, and wait to
// be killed. Done before the tests run so the child never reaches the test list.
const bool child_ran = [] {
    const char* dir = std::getenv(kChildVariable);
    if (!dir) return false;
    App::Parts parts;
    parts.settings.data_dir = dir;
    // The child's points do not go to the parent's fake backend, so the single request counted
    // there later can only come from the sweep.
    parts.settings.backend_url = "http://127.0.0.1:9";
    parts.settings.allow_loopback_http = true;
    // Never deleted: this process ends only through _Exit or a signal.
    auto* app = new App(std::move(parts));
    auto store = open_store(dir);
    // Leaves without running destructors or tests. The parent then fails while waiting for the
    // opening message.
    if (!store) std::_Exit(3);
    app->manage(std::move(*store));
    // The handle has to stay alive, because dropping it would end the session and close the row
    // that the parent must find open.
    static auto stop = abrir_sessao_stt(*app, "reuniao-do-filho");
    std::fprintf(stdout, "%s\n", kChildOpened);
    // Output that does not go to a terminal is usually held in a buffer. Without the flush the
    // parent could wait its full 20 s for a line already printed.
    std::fflush(stdout);
    // pause returns after a handled signal, so the loop puts the process back to sleep until it is
    // killed.
    for (;;) ::pause();
}();

// The condition is tested before the deadline, so it runs at least once even with a limit of zero.
// The steady clock keeps the limit independent of changes to the system time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class Sessions : public ::testing::Test {
protected:
    // The members already exist when this body runs. The route and the sign-in come before any
    // session, so that its first point finds an accepting backend and carries a bearer token.
    Sessions() {
        server.route("POST", "/api/v1/sessions", [](const test::FakeRequest&) { return test::Reply::empty(204); });
        test::sign_in_directly(t, server.identity(), 3600s);
        Meeting m;
        m.id = "m1";
        m.title = "Planejamento";
        m.startedAtMs = 1;
        EXPECT_TRUE(insert_meeting(store(), m).has_value());
    }
    // Static and given the server as an argument because it runs while the fixture is still being
    // built, inside the initializer of t.
    static test::TestAppOptions options(test::FakeBackend& server) {
        auto o = test::backend_options(server);
        o.clock = std::make_shared<test::ScaledClock>(0.002);  // 30 s → 60 ms
        return o;
    }
    Store& store() { return *t.app().state<Store>(); }
    // Parses every request received so far on each call, so a polling test sees new points, and
    // two calls may return different lists.
    std::vector<json> points() {
        std::vector<json> out;
        for (const auto& r : server.requests_to("/api/v1/sessions", "POST")) out.push_back(json::parse(r.body));
        return out;
    }

    // Must stay above t: members are built in order, and t's options read the server. It also
    // means the server outlives the app.
    test::FakeBackend server;
    test::TestApp t{options(server)};
};

TEST_F(Sessions, a_running_session_sends_points_and_closes_its_row_when_the_handle_drops) {
    std::optional<SessionStop> stop = abrir_sessao_stt(t.app(), "m1");
    auto open = open_stt_sessions(store()).value();
    ASSERT_EQ(open.size(), 1u);
    // Three points show that the session keeps sending on its timer, not just once at the start.
    ASSERT_TRUE(wait_until([&] { return points().size() >= 3; }));
    stop.reset();  // dropped without a value: ends like a sent one
    // The last point is sent in the background after the handle goes, so its arrival has to be
    // waited for.
    ASSERT_TRUE(wait_until([&] { return !points().empty() && points().back()["ended"] == true; }));
    EXPECT_TRUE(open_stt_sessions(store()).value().empty());
    auto all = points();
    EXPECT_EQ(all.front()["ended"], false);
    EXPECT_EQ(all.front()["meetingTitle"], "Planejamento");
    EXPECT_EQ(all.front()["id"], open[0].id);
    auto bearer = server.requests_to("/api/v1/sessions", "POST").front().header("authorization");
    ASSERT_TRUE(bearer.has_value());
    EXPECT_TRUE(bearer->starts_with("Bearer "));
}

TEST_F(Sessions, the_sweep_reports_and_closes_every_open_row_with_the_time_of_the_start) {
    const auto now = t.app().clock().system_now_ms();
    // These rows are written directly, with no running session behind them, as a dead process
    // would leave them. They start 3 h and 1.5 h ago, and "gone" names a meeting that was never
    // inserted.
    ASSERT_TRUE(open_stt_session(store(), "s-old", "m1", "mixed", now - 3 * 3'600'000).has_value());
    ASSERT_TRUE(open_stt_session(store(), "s-new", "gone", "mixed", now - 90 * 60'000).has_value());
    // Has to exist before the sweep, so that it catches the lines the sweep logs.
    log::Capture capture;
    EXPECT_EQ(fechar_sessoes_orfas(t.app()), 2u);
    EXPECT_TRUE(open_stt_sessions(store()).value().empty());
    EXPECT_TRUE(capture.has("sessão de transcrição ficou aberta no fechamento anterior"));
    EXPECT_TRUE(capture.has("sessões órfãs fechadas na abertura"));
    ASSERT_TRUE(wait_until([&] { return points().size() == 2; }));
    for (const auto& p : points()) EXPECT_EQ(p["ended"], true);
    auto titles = points();
    // The two points may arrive in either order. Sorted by id, "s-new" comes before "s-old".
    std::sort(titles.begin(), titles.end(), [](const json& a, const json& b) { return a["id"] < b["id"]; });
    EXPECT_EQ(titles[0]["id"], "s-new");
    EXPECT_TRUE(titles[0]["meetingTitle"].is_null());  // the meeting is not here
    EXPECT_EQ(titles[1]["meetingTitle"], "Planejamento");
}

TEST_F(Sessions, no_open_rows_log_nothing_and_a_refused_point_is_not_retried) {
    log::Capture capture;
    EXPECT_EQ(fechar_sessoes_orfas(t.app()), 0u);
    EXPECT_FALSE(capture.has("sessões órfãs fechadas na abertura"));
    // Takes the place of the fixture's 204 answer for this path.
    server.route("POST", "/api/v1/sessions", [](const test::FakeRequest&) { return test::Reply::empty(503); });
    enviar_ponto_da_sessao(t.app(), "s1", "m1", true);
    // The counter shows that the refused attempt is over, and only then does a count of one
    // request say anything about retries.
    ASSERT_TRUE(wait_until([&] { return session_counters(t.app()).pontos_perdidos.load() == 1; }));
    EXPECT_EQ(points().size(), 1u);
}

TEST(SessionSweep, a_session_left_open_by_a_killed_process_is_closed_at_the_next_start) {
    test::FakeBackend server;
    server.route("POST", "/api/v1/sessions", [](const test::FakeRequest&) { return test::Reply::empty(200); });
    auto options = test::backend_options(server);
    // The start-up hook closes rows only with background work on, as the last test shows.
    options.background = BackgroundWork::on;
    test::TestApp t{options};
    // The child writes into this App's data folder, opened by a second connection.
    std::vector<std::string> env;
    // The list ends with a null pointer. The child gets the whole environment plus the variable
    // that sends it into the initializer above.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back(std::string(kChildVariable) + "=" + t.data_dir().string());
    // On Linux this link names the running executable, so the child is this same test program.
    auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    {
        test::Child child({self}, env);
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(child.wait_for_output(kChildOpened, 20s)) << child.output();
        // SIGKILL cannot be caught, so no destructor gets to close the row. The exit is reported
        // as 128 + 9 = 137.
        child.signal(SIGKILL);
        EXPECT_EQ(child.wait_exit(10s), 128 + SIGKILL);
    }
    auto& store = *t.app().state<Store>();
    auto open = open_stt_sessions(store).value();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].meeting_id, "reuniao-do-filho");
    // Signing in comes before the hook because the point for the orphaned row is sent with this
    // identity.
    test::sign_in_directly(t, server.identity(), 3600s);
    startup::fechar_sessoes_orfas(t.app());
    EXPECT_TRUE(open_stt_sessions(store).value().empty());
    ASSERT_TRUE(wait_until([&] { return server.requests_to("/api/v1/sessions", "POST").size() == 1; }));
    auto point = json::parse(server.requests_to("/api/v1/sessions", "POST")[0].body);
    EXPECT_EQ(point["id"], open[0].id);
    EXPECT_EQ(point["ended"], true);
}

TEST(SessionSweep, the_hook_does_nothing_without_background_work) {
    test::TestApp t;
    auto& store = *t.app().state<Store>();
    // The row is there to be swept, so finding it still open shows that the hook returned without
    // touching it.
    ASSERT_TRUE(open_stt_session(store, "s1", "m1", "mixed", 1).has_value());
    startup::fechar_sessoes_orfas(t.app());
    EXPECT_EQ(open_stt_sessions(store).value().size(), 1u);
    (void)child_ran;
}

}  // namespace
}  // namespace zub::sessions

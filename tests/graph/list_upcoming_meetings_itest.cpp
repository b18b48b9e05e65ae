// `list_upcoming_meetings` against a fake Microsoft Graph and identity platform on 127.0.0.1.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/session.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// The settings put "/v1.0" after the fake server's address, so this is the full path under which
// its requests are found.
constexpr std::string_view kCalendarView = "/v1.0/me/calendarView";

// One fake server plays both Graph and the backend, so its total request count also shows whether
// the backend was asked. It is declared before the App, whose options need its address, and before
// the identity reference, which points into it.
class Calendar : public ::testing::Test {
protected:
    Calendar() : t(options(server)), identity(server.identity()) {}

    // Static because the constructor calls it while the App member is still being built.
    static test::TestAppOptions options(test::FakeBackend& fake) {
        test::TestAppOptions o;
        o.register_states = false;
        o.settings.backend_url = fake.base_url();
        o.settings.graph_url = fake.base_url() + "/v1.0";
        return o;
    }
    // Read from the App's own clock, so that the expiry times set in tests are measured on the
    // same clock the App uses.
    std::int64_t now() { return t.app().clock().system_now_ms(); }
    /// Signed in with an access token good for another hour.
    auth::StoredSession sign_in() {
        return test::with_access_expiry(t, test::sign_in_directly(t, identity, 3600s), now() + 3'600'000);
    }
    void graph_answers(Reply reply) { server.reply("GET", std::string(kCalendarView), std::move(reply)); }
    // The default is a valid week, for tests in which the window does not matter.
    Result<Answer> list(json args = {{"start", "2026-03-02T00:00:00"}, {"end", "2026-03-09T00:00:00"}}) {
        return t.invoke_ordered("list_upcoming_meetings", std::move(args));
    }
    // Success reads as "ok", so one comparison covers both outcomes and a call that unexpectedly
    // works fails with a clear message.
    std::string code(const Result<Answer>& r) { return r ? "ok" : r.error().code; }
    std::vector<test::FakeRequest> graph_requests() { return server.requests_to(kCalendarView); }
    // The outer result says whether the read worked and is taken as given here; the inner optional
    // is empty when nobody is signed in.
    std::optional<auth::StoredSession> stored() { return *auth::load_stored_session(t.app()); }

    test::FakeBackend server;
    test::TestApp t;
    test::FakeIdentity& identity;
};

TEST_F(Calendar, the_request_carries_the_bearer_the_utc_preference_and_the_encoded_window_only) {
    auto session = sign_in();
    graph_answers(Reply::json({{"value", json::array()}}));
    // The two ends are written in different forms, one with a space and one with milliseconds and
    // an offset. Both must reach Graph as typed, only percent-encoded: the space becomes "+" and
    // each ":" becomes "%3A".
    auto r = list({{"start", "2026-03-02 00:00:00"}, {"end", "2026-03-09T00:00:00.000-03:00"}});
    ASSERT_TRUE(r) << r.error().code;
    EXPECT_EQ(zub::json::compact(*r), "[]");

    auto requests = graph_requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& q = requests[0];
    EXPECT_EQ(q.method, "GET");
    EXPECT_EQ(
        q.query,
        "startDateTime=2026-03-02+00%3A00%3A00&endDateTime=2026-03-09T00%3A00%3A00.000-03%3A00"
        "&%24orderby=start%2FdateTime&%24top=50"
        "&%24select=id%2CiCalUId%2Csubject%2Cstart%2Cend%2Corganizer%2Cattendees%2CisOnlineMeeting%2ConlineMeeting");
    EXPECT_EQ(q.header("authorization"), "Bearer " + session.access_token);
    EXPECT_EQ(q.header("prefer"), R"(outlook.timezone="UTC")");
    // outlook.timezone= is 17 characters and "UTC" with its quotes is 5, so 22 shows that the
    // quotes go out bare, without backslashes.
    EXPECT_EQ(q.header("prefer")->size(), 22u);
    // A list of allowed names, so any header added to the request later fails here until it is
    // added on purpose.
    for (const auto& [name, value] : q.headers)
        EXPECT_TRUE(name == "host" || name == "accept" || name == "authorization" || name == "prefer") << name;
    EXPECT_TRUE(q.body.empty());
    // The backend itself is not asked anything: the access token was fresh.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(Calendar, events_are_answered_in_graphs_order_and_the_next_page_is_not_followed) {
    sign_in();
    // The next-page link points back at the fake server on the same path, so following it would
    // show up as a second calendar request in the count at the end.
    graph_answers(Reply::text(R"({
        "@odata.context": "https://graph.microsoft.com/v1.0/$metadata#users('x')/calendarView",
        "@odata.nextLink": ")" + server.base_url() +
                                  R"(/v1.0/me/calendarView?$skip=50",
        "value": [
          {"@odata.etag": "W/\"1\"", "id": "AAMk-2", "iCalUId": "  040000008200E00074C5 ",
           "subject": "  Revisão semanal\n", "isOnlineMeeting": true,
           "onlineMeeting": {"joinUrl": "https://teams.microsoft.com/l/meetup-join/x"},
           "start": {"dateTime": "2026-03-02T13:00:00.0000000", "timeZone": "UTC"},
           "end": {"dateTime": "2026-03-02T14:00:00.0000000", "timeZone": "UTC"},
           "organizer": {"emailAddress": {"name": " ", "address": " org@orvane.com.br "}},
           "attendees": [
             {"type": "required", "status": {"response": "none"}, "emailAddress": {"name": "Bia", "address": "bia@x.com"}},
             {"emailAddress": {"address": "caio@x.com"}},
             {"emailAddress": {"name": "Davi"}},
             {"emailAddress": {"name": "", "address": "  "}},
             {"type": "resource"}
           ]},
          {"id": "AAMk-1", "iCalUId": " ", "subject": null, "isOnlineMeeting": true, "onlineMeeting": null,
           "start": {"dateTime": "2026-03-03T09:00:00Z"}, "end": {"dateTime": ""}}
        ]})",
                              200, "application/json"));
    auto r = list();
    ASSERT_TRUE(r) << r.error().code;
    // A time without a zone gets a "Z", one that already ends in "Z" is left alone, and an empty
    // one becomes just "Z". The organizer's blank name gives way to the trimmed address. An
    // attendee without a name is shown by address, one without an address gets a null email, and
    // those with neither are left out. A blank iCalUId becomes a null meetingKey, and isOnline
    // stays true even without a join link.
    EXPECT_EQ(zub::json::compact(*r),
              R"([{"id":"AAMk-2","subject":"Revisão semanal","start":"2026-03-02T13:00:00.0000000Z",)"
              R"("end":"2026-03-02T14:00:00.0000000Z","organizer":"org@orvane.com.br",)"
              R"("attendees":[{"name":"Bia","email":"bia@x.com"},{"name":"caio@x.com","email":"caio@x.com"},)"
              R"({"name":"Davi","email":null}],"joinUrl":"https://teams.microsoft.com/l/meetup-join/x",)"
              R"("isOnline":true,"meetingKey":"040000008200E00074C5"},)"
              R"({"id":"AAMk-1","subject":"","start":"2026-03-03T09:00:00Z","end":"Z","organizer":"",)"
              R"("attendees":[],"joinUrl":null,"isOnline":true,"meetingKey":null}])");
    EXPECT_EQ(graph_requests().size(), 1u);
}

TEST_F(Calendar, graph_failures_answer_their_codes_and_keep_the_session) {
    struct Case {
        std::string what;
        Reply reply;
        std::string code;
        // True where Graph answers with an error status. A 200 whose body cannot be used is a
        // bad_response and leaves no refusal record.
        bool refusal_logged;
    };
    // The whole body would be valid JSON, since leading blanks are allowed, so only the break can
    // cause the failure. The 4096 blanks make it long enough to be cut in the middle.
    auto dropped = [](Reply::Fault fault) {
        Reply r = Reply::text(std::string(4096, ' ') + R"({"value":[]})", 200, "application/json");
        r.fault = fault;
        return r;
    };
    std::vector<Case> cases{
        {"401", Reply::json({{"error", {{"code", "InvalidAuthenticationToken"}}}}, 401), "rejected", true},
        {"403", Reply::json({{"error", {{"code", "ErrorAccessDenied"}}}}, 403), "rejected", true},
        {"400 for a window Graph refuses", Reply::empty(400), "rejected", true},
        {"503", Reply::text("busy", 503), "rejected", true},
        {"no value", Reply::json(json::object()), "bad_response", false},
        {"value null", Reply::json({{"value", nullptr}}), "bad_response", false},
        {"attendees null",
         Reply::json(
             {{"value",
               {{{"id", "1"}, {"start", {{"dateTime", "a"}}}, {"end", {{"dateTime", "b"}}}, {"attendees", nullptr}}}}}),
         "bad_response", false},
        {"not json", Reply::text("<html>", 200, "text/html"), "bad_response", false},
        {"empty body", Reply::empty(200), "bad_response", false},
        {"body broken off", dropped(Reply::Fault::drop_mid_body), "bad_response", false},
    };
    auto session = sign_in();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.clear_requests();
        graph_answers(c.reply);
        // Created before the call so that it sees the call's records, and anew for each case so
        // that records from the previous one do not count.
        log::Capture capture;
        EXPECT_EQ(code(list()), c.code);
        bool refused = false, failed = false;
        for (const auto& rec : capture.records()) {
            if (rec.message == "Graph /me/calendarView recusou") {
                refused = true;
                EXPECT_EQ(rec.target, "zub_desktop_lib::graph");
                // The status is the only field, so nothing from Graph's reply body gets into this
                // record.
                EXPECT_EQ(
                    rec.fields,
                    (std::vector<std::pair<std::string, std::string>>{{"status", std::to_string(c.reply.status)}}));
            }
            if (rec.message == "consulta ao calendário falhou") {
                failed = true;
                EXPECT_EQ(rec.target, "zub_desktop_lib::commands::calendar");
                EXPECT_EQ(rec.level, log::Level::warn);
            }
        }
        EXPECT_EQ(refused, c.refusal_logged);
        EXPECT_TRUE(failed);
        // The access token must not appear in the log in any of these failures.
        EXPECT_EQ(capture.text().find(session.access_token), std::string::npos);
        // No renewal, no retry: the same token goes out once, and the session stays as it was.
        auto requests = graph_requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].header("authorization"), "Bearer " + session.access_token);
        EXPECT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(stored(), session);
    }
    // Checked after all the cases, the 401 included: a refusal by Graph does not count as the end
    // of the session.
    EXPECT_TRUE(t.events().named("auth:session-expired").empty());
}

TEST_F(Calendar, an_unreachable_graph_is_a_network_failure) {
    auto o = options(server);
    o.settings.graph_url = "http://127.0.0.1:1/v1.0";  // nothing listens there
    // A second App is needed because the Graph address is part of the settings an App is built
    // with. It signs in through the same fake identity, so the token is good and only the
    // connection can fail.
    test::TestApp other(o);
    test::with_access_expiry(other, test::sign_in_directly(other, identity, 3600s), now() + 3'600'000);
    log::Capture capture;
    auto r = other.invoke("list_upcoming_meetings", {{"start", "a"}, {"end", "b"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "network");
    // Two texts are expected: the command's own warning and the network cause beneath it.
    EXPECT_NE(capture.text().find("consulta ao calendário falhou"), std::string::npos);
    EXPECT_NE(capture.text().find("falha de rede ao falar com o Microsoft Graph"), std::string::npos);
}

TEST_F(Calendar, a_stale_access_token_is_renewed_before_graph_is_asked) {
    // The token still has 60 seconds to live, yet it counts as stale and is renewed. Compare
    // sign_in, where an hour is left and no renewal happens.
    test::with_access_expiry(t, test::sign_in_directly(t, identity, 3600s), now() + 60'000);
    graph_answers(Reply::json({{"value", json::array()}}));
    ASSERT_TRUE(list());
    auto renewed = stored();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(identity.token_requests("refresh_token"), 1);
    EXPECT_EQ(graph_requests().at(0).header("authorization"), "Bearer " + renewed->access_token);
    // Without this the header check above could pass with the old token still in place.
    EXPECT_NE(renewed->access_token, "at-initial");
}

TEST_F(Calendar, token_failures_answer_the_sign_in_code_and_graph_is_not_asked) {
    struct Case {
        std::string what;
        // Runs after the common reset in the loop, so a case only sets up what differs from a
        // working sign-in.
        std::function<void()> arrange;
        std::string code;
        bool session_kept;
        std::size_t expired_events;
    };
    // These cases sign in without setting a later expiry, so the call goes for a renewal, and that
    // is where each arranged failure strikes. Only invalid_grant ends the session and sends the
    // event; invalid_scope and the failed configuration request leave it stored, so a later call
    // can try again.
    std::vector<Case> cases{
        {"nobody signed in", [] {}, "session_expired", false, 0},
        {"refused for good",
         [&] {
             test::sign_in_directly(t, identity, 3600s);
             identity.refuse_next_refresh(400, "invalid_grant", "AADSTS70008: The refresh token has expired");
         },
         "session_expired", false, 1},
        {"refused otherwise",
         [&] {
             test::sign_in_directly(t, identity, 3600s);
             identity.refuse_next_refresh(400, "invalid_scope");
         },
         "refresh", true, 0},
        {"no sign-in parameters",
         [&] {
             test::sign_in_directly(t, identity, 3600s);
             server.reply("GET", "/api/v1/auth/config", Reply::text("down", 502));
         },
         "config", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Two of the cases leave a session behind. Clearing it, the events and the requests keeps
        // one case from deciding the next.
        ASSERT_TRUE(auth::delete_stored_session(t.app()));
        t.events().clear();
        server.clear_requests();
        // Has to come before arrange: the last case replaces this answer with a 502, and setting
        // it afterwards would undo that.
        server.route("GET", "/api/v1/auth/config",
                     [&](const test::FakeRequest&) { return Reply::json(identity.auth_config()); });
        c.arrange();
        graph_answers(Reply::json({{"value", json::array()}}));
        log::Capture capture;
        EXPECT_EQ(code(list()), c.code);
        EXPECT_NE(capture.text().find("sem token do Graph"), std::string::npos);
        EXPECT_TRUE(graph_requests().empty());
        EXPECT_EQ(stored().has_value(), c.session_kept);
        EXPECT_EQ(t.events().named("auth:session-expired").size(), c.expired_events);
    }
}

// Only the presence and the type of the two arguments are checked, and the message of a failed
// check arrives as the error code. No request goes out in that case, while any text, even an empty
// one, is left for Graph to judge.
TEST_F(Calendar, the_window_must_be_two_texts) {
    sign_in();
    graph_answers(Reply::json({{"value", json::array()}}));
    EXPECT_EQ(code(list({{"end", "b"}})),
              "invalid args `start` for command `list_upcoming_meetings`: command list_upcoming_meetings missing "
              "required key start");
    EXPECT_EQ(code(list({{"start", "a"}, {"end", 5}})),
              "invalid args `end` for command `list_upcoming_meetings`: invalid type: integer `5`, expected a string");
    EXPECT_TRUE(graph_requests().empty());
    // Texts Graph would refuse still go out as they are.
    graph_answers(Reply::empty(400));
    EXPECT_EQ(code(list({{"start", ""}, {"end", "ontem"}})), "rejected");
    // "start" is sent as an empty value instead of being left out, and "ontem" goes through
    // unchanged.
    EXPECT_TRUE(graph_requests().at(0).query.starts_with("startDateTime=&endDateTime=ontem&"));
}

}  // namespace
}  // namespace zub

/*
 * Exercises the AI client against a fake backend over real requests. The fixture starts the
 * server, builds an app that points at it and signs in; a test then sets a reply, makes a call and
 * checks the events, the error code, the requests the server saw or the captured log. Coroutines
 * are run to their end by co_run on the app's own executor, so each test reads as plain sequential
 * code.
 */
#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "agents/ai_client.hpp"
#include "lib/log.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub::agents {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Reply;

std::string code_of(const AiError& e) {
    return codigo_do_erro_de_ia(e);
}

// Both fields can be filled at once: events that arrived before a failure are kept beside its
// code. No error means that the stream was read to its end.
struct Outcome {
    std::vector<AiEvent> events;
    std::optional<std::string> error;  // the code, when the request or the stream failed
};

class AiClientTest : public ::testing::Test {
protected:
    // The session is kept so that tests can compare its tokens with what was sent or logged. It is
    // assigned in the body because signing in needs the finished app.
    AiClientTest() : app_(options(server_)) { session_ = test::sign_in_directly(app_, server_.identity(), 3600s); }

    static test::TestAppOptions options(test::FakeBackend& server) {
        test::TestAppOptions o;
        o.settings.backend_url = server.base_url();
        return o;
    }
    App& app() { return app_.app(); }
    auto ex() { return app().runtime().get_executor(); }

    // Opens the route and reads it until the end or the first failure. The lambda captures by
    // reference, which holds because co_run returns only after the coroutine has finished, while
    // route and body still exist.
    Outcome stream(std::string route, nlohmann::json body = nlohmann::json::object()) {
        return test::co_run(ex(), [&]() -> asio::awaitable<Outcome> {
            Outcome out;
            auto s = co_await stream_ai_route(app(), route, body);
            if (!s) {
                out.error = code_of(s.error());
                co_return out;
            }
            for (;;) {
                auto next = co_await read_ai_stream(*s);
                if (!next) {
                    out.error = code_of(next.error());
                    co_return out;
                }
                // next has three outcomes: an error, handled above; a value holding nothing, which
                // is the normal end; and a value holding an event, hence the double dereference
                // below.
                if (!*next) co_return out;
                out.events.push_back(**next);
            }
        }());
    }

    // The order of declaration matters: app_ is built from the address of server_, so server_ must
    // be constructed first, and it is also destroyed after the app.
    test::FakeBackend server_;
    test::TestApp app_;
    auth::StoredSession session_;
};

TEST_F(AiClientTest, each_status_class_gives_its_code) {
    struct Case {
        Reply reply;
        std::string code;
    };
    // The same body can give different codes: copilot_teto passes through on a 500, but a 404
    // turns it into ai_outdated. An empty or null error, or a body that is not JSON, falls back to
    // ai_failed. A 200 whose content type is not an event stream gives ai_bad_stream.
    std::vector<Case> cases{
        {Reply::json({{"error", "unauthorized"}}, 401), "unauthorized"},
        {Reply::json({{"error", "copilot_teto"}}, 404), "ai_outdated"},
        {Reply::text("<html>nope</html>", 404, "text/html"), "ai_outdated"},
        {Reply::json({{"error", "copilot_teto"}}, 500), "copilot_teto"},
        {Reply::json({{"error", ""}}, 500), "ai_failed"},
        {Reply::json({{"error", nullptr}}, 429), "ai_failed"},
        {Reply::text("<html>erro</html>", 502, "text/html"), "ai_failed"},
        {Reply::empty(503), "ai_failed"},
        {Reply::json({{"text", "not a stream"}}), "ai_bad_stream"},
        {Reply::text("<html>portal</html>", 200, "text/html"), "ai_bad_stream"},
        {Reply::text("data: x\n\n", 200, "TEXT/EVENT-STREAM"), "ai_bad_stream"},
    };
    // Each round replaces the reply for the same route. The status and body are printed on
    // failure, since the line number alone would not tell which case broke.
    for (const auto& c : cases) {
        server_.reply("POST", "/api/v1/chat", c.reply);
        EXPECT_EQ(stream("/chat").error, c.code) << c.reply.status << " " << c.reply.body;
    }
    // The body looks like a proper event, so what is tested is the missing content type alone.
    Reply no_type = Reply::empty(200);
    no_type.body = "data: {}\n\n";
    server_.reply("POST", "/api/v1/chat", no_type);
    // Capturing starts after the loop above, so the records searched below come from this one
    // request and not from earlier cases that log the same message.
    log::Capture capture;
    EXPECT_EQ(stream("/chat").error, "ai_bad_stream");
    bool logged_empty_type = false;
    for (const auto& r : capture.records())
        for (const auto& [k, v] : r.fields)
            if (r.message == "a resposta da IA não veio como SSE" && k == "tipo" && v.empty()) logged_empty_type = true;
    EXPECT_TRUE(logged_empty_type);
}

TEST_F(AiClientTest, an_unreachable_backend_is_offline_and_no_token_is_unauthorized) {
    {
        // The address has to outlive the server it belongs to, so it is copied out of the inner
        // scope before that server is destroyed.
        std::string dead;
        {
            test::FakeBackend gone;  // its port is closed once it goes
            dead = gone.base_url();
        }
        test::TestAppOptions o;
        o.settings.backend_url = dead;
        test::TestApp other(o);
        // Without this sign-in the call would end as unauthorized, as the second half of the test
        // shows, and never try the dead address.
        test::sign_in_directly(other, server_.identity(), 3600s);
        auto code = test::co_run(other.app().runtime().get_executor(), [&]() -> asio::awaitable<std::string> {
            auto result = co_await post_ai_route(other.app(), "/chat", {});
            co_return result ? std::string("ok") : code_of(result.error());
        }());
        EXPECT_EQ(code, "ai_offline");
    }
    // The reply set below would succeed, so the error can only come from the missing session. The
    // empty request list then proves that the client gave up before sending anything.
    ASSERT_TRUE(auth::delete_stored_session(app()));
    server_.reply("POST", "/api/v1/chat", Reply::sse({}));
    EXPECT_EQ(stream("/chat").error, "unauthorized");
    EXPECT_TRUE(server_.requests_to("/api/v1/chat").empty());
}

TEST_F(AiClientTest, a_request_carries_only_the_bearer_and_the_json_body) {
    server_.reply("POST", "/api/v1/chat",
                  Reply::sse({{{"type", "delta"}, {"text", "oi"}}, {{"type", "done"}, {"text", ""}}}));
    auto out = stream("/chat", {{"message", "olá"}, {"chatId", "c1"}});
    ASSERT_FALSE(out.error);
    ASSERT_EQ(out.events.size(), 2u);
    EXPECT_EQ(std::get<AiDelta>(out.events[0]).text, "oi");
    auto seen = server_.requests_to("/api/v1/chat", "POST");
    // Guards the seen[0] accesses below and shows that the call was made once, with no repeat.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + *session_.id_token);
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_FALSE(seen[0].header("user-agent"));
    // Compared as parsed JSON, so key order and spacing in the sent body do not matter, while the
    // accented letter must survive the encoding.
    EXPECT_EQ(seen[0].json(), (nlohmann::json{{"message", "olá"}, {"chatId", "c1"}}));
}

// Chunks of one byte split characters as well as lines: "ã" takes two bytes in UTF-8 and the emoji
// four. A reader that decoded each chunk by itself would damage the text, which the comparison
// with the unsplit reply would reveal.
TEST_F(AiClientTest, one_byte_chunks_over_the_wire_give_the_same_events_as_one_write) {
    std::vector<nlohmann::json> events{{{"type", "status"}, {"phase", "buscando"}},
                                       {{"type", "delta"}, {"text", "Reunião às 10h — ok 🎉"}},
                                       {{"type", "tool_draft"}, {"index", -1}, {"name", "n"}, {"delta", "{"}},
                                       {{"type", "done"}, {"text", "Reunião às 10h — ok 🎉"}}};
    server_.reply("POST", "/api/v1/chat", Reply::sse(events));
    auto whole = stream("/chat");
    Reply split = Reply::sse(events);
    split.in_chunks(1);
    // With no pause between chunks, sending the body byte by byte does not slow the test.
    split.chunk_delay = 0ms;
    server_.reply("POST", "/api/v1/chat", split);
    auto bytewise = stream("/chat");
    ASSERT_FALSE(whole.error);
    ASSERT_FALSE(bytewise.error);
    // Fixes the count first, so that the equality below cannot hold between two empty lists and
    // the indexes 2 and 3 exist.
    ASSERT_EQ(whole.events.size(), 4u);
    EXPECT_EQ(bytewise.events, whole.events);
    EXPECT_EQ(std::get<AiDone>(bytewise.events[3]).text, "Reunião às 10h — ok 🎉");
    // The event was sent with index -1; it must come out as 0 and not wrap round to a huge
    // unsigned number.
    EXPECT_EQ(std::get<AiToolDraft>(bytewise.events[2]).index, 0u);
}

TEST_F(AiClientTest, a_stream_cut_midway_gives_the_events_so_far_then_ai_interrupted) {
    std::vector<nlohmann::json> events;
    for (int i = 0; i < 6; ++i) events.push_back({{"type", "delta"}, {"text", "parte " + std::to_string(i)}});
    Reply cut = Reply::sse(events);
    cut.in_chunks(40);
    cut.chunk_delay = 5ms;
    // The server drops the connection partway through the body, after the status and some events
    // have gone out, so the failure appears while reading and not while opening.
    cut.fault = Reply::Fault::drop_mid_body;
    server_.reply("POST", "/api/v1/chat", cut);
    log::Capture capture;
    auto out = stream("/chat");
    EXPECT_EQ(out.error, "ai_interrupted");
    // How many events get through depends on where the cut falls, so only the bounds are checked:
    // at least one, and fewer than the six sent.
    EXPECT_FALSE(out.events.empty());
    EXPECT_LT(out.events.size(), 6u);
    EXPECT_NE(capture.text().find("o stream da IA caiu no meio"), std::string::npos);
}

// The meeting's id comes from the argument and its live room from the store. The client adds both
// to an object body before sending it.
TEST_F(AiClientTest, meeting_requests_carry_the_meeting_and_its_live_room) {
    auto store = app().state<Store>();
    ASSERT_TRUE(store);
    // Two meetings cover both cases: m-live has the room sala-9, and m-solo leaves the column
    // unset. A failed insert returns early from the lambda and stops the test at the assertion.
    ASSERT_TRUE(store->with([](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(db.run("INSERT INTO meetings(id, started_at_ms, live_meeting_id) VALUES ('m-live', 1, 'sala-9')"));
        ZUB_TRY_VOID(db.run("INSERT INTO meetings(id, started_at_ms) VALUES ('m-solo', 1)"));
        return {};
    }));
    server_.reply("POST", "/api/v1/meetings/speakers", Reply::json({{"chances", {{"A", 0.9}}}}));
    auto run = [&](std::string meeting, nlohmann::json body) {
        return test::co_run(ex(), post_meeting_ai_json(app(), "/meetings/speakers", meeting, body));
    };
    // The body brings its own meetingId, "old", to show that the argument replaces it, while the
    // unrelated key "person" is kept.
    auto live = run("m-live", {{"meetingId", "old"}, {"person", "x"}});
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)["chances"]["A"], 0.9);
    auto solo = run("m-solo", nlohmann::json::object());
    ASSERT_TRUE(solo);
    // An array has no keys to add to, so it must reach the server unchanged.
    auto array = run("m-live", nlohmann::json::array({1, 2}));
    ASSERT_TRUE(array);
    auto seen = server_.requests_to("/api/v1/meetings/speakers");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].json(), (nlohmann::json{{"meetingId", "m-live"}, {"liveMeetingId", "sala-9"}, {"person", "x"}}));
    // Without a live room the key is left out altogether; a null liveMeetingId would make this
    // comparison fail.
    EXPECT_EQ(seen[1].json(), (nlohmann::json{{"meetingId", "m-solo"}}));
    EXPECT_EQ(seen[2].json(), nlohmann::json::array({1, 2}));

    // A 200 with the right content type but an empty body holds no JSON, so the call must report
    // an error and not an empty result.
    server_.reply("POST", "/api/v1/meetings/speakers", Reply::text("", 200, "application/json"));
    auto empty = run("m-solo", nlohmann::json::object());
    ASSERT_FALSE(empty);
    EXPECT_EQ(code_of(empty.error()), "ai_failed");
}

TEST_F(AiClientTest, tokens_never_reach_the_log) {
    // Started before both requests, which fail at different points: the first on its status, the
    // second in the middle of its body.
    log::Capture capture;
    server_.reply("POST", "/api/v1/chat", Reply::json({{"error", "x"}}, 500));
    (void)stream("/chat");
    Reply cut = Reply::sse({{{"type", "delta"}, {"text", "a"}}});
    cut.fault = Reply::Fault::drop_mid_body;
    server_.reply("POST", "/api/v1/chat", cut);
    (void)stream("/chat");
    // Needed for the searches below to mean something: in an empty log no token would be found
    // either.
    EXPECT_FALSE(capture.records().empty());
    EXPECT_EQ(capture.text().find(*session_.id_token), std::string::npos);
    EXPECT_EQ(capture.text().find(*session_.refresh_token), std::string::npos);
}

}  // namespace
}  // namespace zub::agents

/*
 * Sends authenticated calls to a fake backend and checks both the outcome the caller gets and the
 * requests the server recorded. Each fixture starts a server, builds an app that points at it and
 * signs in; a test then stages a reply, runs the coroutine to its end with `co_run` and compares.
 * The first fixture covers statuses, routes and bodies, the second stalls and time limits, the
 * third body caps. The last test reads the limits of each route kind without a server.
 */
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "auth/backend_request.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub::backend {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Reply;

class BackendRequestTest : public ::testing::Test {
protected:
    // `server_` is constructed before `app_`, so its URL is known when `options` reads it. The
    // sign-in comes last because it needs both, and its hour of life keeps the token from expiring
    // in the middle of a test.
    BackendRequestTest() : app_(options(server_)) {
        session_ = test::sign_in_directly(app_, server_.identity(), 3600s);
    }
    // Static because it runs while `app_` is being initialised, before the fixture is complete.
    static test::TestAppOptions options(test::FakeBackend& server) {
        test::TestAppOptions o;
        o.register_states = false;
        o.settings.backend_url = server.base_url();
        return o;
    }
    App& app() { return app_.app(); }

    // "ok" or the failure's name, with the JSON answer when there is one.
    std::pair<std::string, nlohmann::json> get_json(std::string url) {
        // The closure is a temporary that lives until this full expression ends. `co_run` hands
        // back the coroutine's result within it, so the captured references stay valid for the
        // whole run.
        return test::co_run(app().runtime().get_executor(),
                            [&]() -> asio::awaitable<std::pair<std::string, nlohmann::json>> {
                                auto r = co_await call_json(app(), http::Method::get, url);
                                if (r) co_return std::pair<std::string, nlohmann::json>{"ok", *r};
                                // Indexed by the numeric value of `failure`, so the order here
                                // must follow the enumerators; one added or moved there needs the
                                // same change here.
                                static const char* names[] = {"no_token", "unauthorized", "not_found",
                                                              "refused",  "network",      "unreadable"};
                                // A failure carries its status as a plain JSON number in the place
                                // where a success has the answer.
                                co_return std::pair<std::string, nlohmann::json>{
                                    names[static_cast<int>(r.error().failure)], nlohmann::json(r.error().status)};
                            }());
    }

    // Keep the server declared ahead of the app: members are built in this order and destroyed in
    // reverse, so the server is there for the app's whole life.
    test::FakeBackend server_;
    test::TestApp app_;
    auth::StoredSession session_;
};

TEST_F(BackendRequestTest, every_status_class_and_body_shape) {
    struct Case {
        Reply reply;
        std::string outcome;
    };
    // An error status settles the outcome whatever the body is, so the 502 with HTML is "refused",
    // while the same kind of page under 200 is "unreadable". A repeated key makes a 200 answer
    // unreadable as well, just like a body that is cut short.
    for (const auto& c : std::vector<Case>{
             {Reply::json({{"clients", nlohmann::json::array()}}), "ok"},
             {Reply::json({{"error", "x"}}, 401), "unauthorized"},
             {Reply::text("Not Found", 404), "not_found"},
             {Reply::json({{"error", "recusado"}}, 409), "refused"},
             {Reply::text("<html>bad gateway</html>", 502, "text/html"), "refused"},
             {Reply::text("<html>login portal</html>", 200, "text/html"), "unreadable"},
             {Reply::text("{\"a\":1,", 200, "application/json"), "unreadable"},
             {Reply::text("{\"a\":1,\"a\":2}", 200, "application/json"), "unreadable"},
         }) {
        // Staging the same route again replaces the reply of the row before.
        server_.reply("GET", "/api/v1/workspace", c.reply);
        EXPECT_EQ(get_json(route_url(app(), "/workspace")).first, c.outcome) << c.reply.status << " " << c.reply.body;
    }
    auto seen = server_.requests_to("/api/v1/workspace");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].header("authorization"), "Bearer " + *session_.id_token);
    EXPECT_FALSE(seen[0].header("user-agent"));
    EXPECT_EQ(seen.size(), 8u);  // one request per call: nothing is retried

    std::string dead;
    {
        // Destroyed at the closing brace, which leaves a well-formed URL with no server behind it.
        test::FakeBackend gone;
        dead = gone.base_url();
    }
    EXPECT_EQ(get_json(dead + "/api/v1/workspace").first, "network");

    ASSERT_TRUE(auth::delete_stored_session(app()));
    // Drops the requests of the rows above, so the empty list below shows that a call without a
    // session ends before anything is sent.
    server_.clear_requests();
    EXPECT_EQ(get_json(route_url(app(), "/workspace")).first, "no_token");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BackendRequestTest, ids_and_query_values_cannot_change_the_route) {
    // The slashes are encoded, so the dots stay inside one path segment. A bare ".." has nothing
    // to encode and would still be a step up, so it gives no route at all.
    EXPECT_EQ(route_with_id("/meeting-types/", "a/../b"), "/meeting-types/a%2F..%2Fb");
    EXPECT_EQ(route_with_id("/live/meetings/", "sala 1", "/cost"), "/live/meetings/sala%201/cost");
    EXPECT_EQ(route_with_id("/meeting-types/", ".."), std::nullopt);
    // `&` and `=` are encoded in the value, so it stays one parameter and cannot start a second.
    EXPECT_EQ(route_url(app(), "/meetings/sync", {{"id", "m&x=1"}}),
              server_.base_url() + "/api/v1/meetings/sync?id=m%26x%3D1");

    server_.route_prefix("DELETE", "/api/v1/meeting-types/", [](const test::FakeRequest&) { return Reply::json({}); });
    auto path = route_with_id("/meeting-types/", "x/y?z");
    ASSERT_TRUE(path);
    EXPECT_EQ(get_json(route_url(app(), *path)).first, "not_found");  // GET has no route: 404
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // The server records the path still encoded. The empty query shows that the `?` in the id did
    // not begin one.
    EXPECT_EQ(seen[0].path, "/api/v1/meeting-types/x%2Fy%3Fz");
    EXPECT_EQ(seen[0].query, "");
}

TEST_F(BackendRequestTest, a_token_that_would_add_a_header_is_never_sent) {
    auto bad = session_;
    // A CR LF ends a header line, so whatever follows it would be read as a header of its own.
    bad.id_token = *session_.id_token + "\r\nX-Injected: yes";
    // The call takes its token from the stored session, so the changed one has to be saved to have
    // an effect.
    ASSERT_TRUE(auth::save_stored_session(app(), bad));
    server_.reply("GET", "/api/v1/me", Reply::json({}));
    server_.clear_requests();
    EXPECT_EQ(get_json(route_url(app(), "/me")).first, "network");  // the client's bad_request
    EXPECT_TRUE(server_.requests_to("/api/v1/me").empty());
}

TEST_F(BackendRequestTest, a_body_goes_under_its_own_content_type) {
    for (const char* method : {"GET", "POST"})
        server_.route(method, "/api/v1/b", [](const test::FakeRequest&) { return Reply::json({}); });
    // An empty `content_type` means the header must be absent, whereas an empty `sent` means the
    // body is not compared.
    struct Case {
        http::Method method;
        Body body;
        std::optional<std::string> content_type;
        std::optional<std::string> sent;
    };
    const std::string form = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n{x}\r\n--B--\r\n";
    // The last row has a body of no bytes that still goes out with its content type, unlike the
    // default `Body()`, which sends none.
    for (const auto& c : std::vector<Case>{
             {http::Method::get, Body(), std::nullopt, std::nullopt},
             {http::Method::post, Body(nlohmann::json{{"a", 1}}), "application/json", R"({"a":1})"},
             {http::Method::post, Body::raw(form, "multipart/form-data; boundary=B"), "multipart/form-data; boundary=B",
              form},
             {http::Method::post, Body::raw("", "text/plain"), "text/plain", ""},
         }) {
        server_.clear_requests();
        auto ok = test::co_run(app().runtime().get_executor(), [&]() -> asio::awaitable<bool> {
            auto r = co_await call(app(), c.method, route_url(app(), "/b"), c.body, RouteKind::upload);
            co_return r.has_value();
        }());
        ASSERT_TRUE(ok);
        auto seen = server_.requests_to("/api/v1/b");
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].header("content-type"), c.content_type);
        EXPECT_EQ(seen[0].header("authorization"), "Bearer " + *session_.id_token);
        if (c.sent) {
            EXPECT_EQ(seen[0].body, *c.sent);
        }
    }
    EXPECT_EQ(Body::raw("12345", "x/y").size(), 5u);
    EXPECT_EQ(Body().size(), 0u);
}

// The limits of each route kind, with the settings scaled down so a stall costs milliseconds.
class BackendRouteKinds : public ::testing::Test {
protected:
    enum class Limits { scaled_down, roomy };
    static test::TestAppOptions options(test::FakeBackend& server, Limits limits) {
        test::TestAppOptions o = test::backend_options(server);
        o.register_states = false;
        // Returns before any limit is changed, so the lines below apply to the scaled-down case
        // alone.
        if (limits == Limits::roomy) return o;  // the product's time limits: only the caps can fail
        // Less than 30 bytes in 150 ms counts as a stall. A head sent at one byte per 20 ms brings
        // about 7 in that time and fails.
        o.settings.low_speed_window = 150ms;
        o.settings.low_speed_bytes = 30;
        o.settings.backend_timeout = 300ms;
        // Kept longer than the other two, but still below the 1 s that the long steady answer
        // takes.
        o.settings.backend_list_timeout = 600ms;
        o.settings.upload_timeout = 300ms;
        return o;
    }
    explicit BackendRouteKinds(Limits limits = Limits::scaled_down) : app_(options(server_, limits)) {
        test::sign_in_directly(app_, server_.identity(), 3600s);
    }
    App& app() { return app_.app(); }

    // "ok" with the body's size, or the failure.
    std::string fetch(RouteKind kind) {
        return test::co_run(app().runtime().get_executor(), [&]() -> asio::awaitable<std::string> {
            auto r = co_await call(app(), http::Method::get, route_url(app(), "/r"), {}, kind);
            if (r) co_return "ok " + std::to_string(r->body.size());
            // Any failure but `network` becomes "other", which no row expects, so it shows up as a
            // mismatch.
            co_return r.error().failure == Failure::network ? "network" : "other";
        }());
    }

    // Same order as in the fixture above: `options` reads the server's URL while `app_` is being
    // built.
    test::FakeBackend server_;
    test::TestApp app_;
};

TEST_F(BackendRouteKinds, stalls_end_every_kind_and_a_long_steady_answer_only_the_timed_ones) {
    Reply silent = Reply::json({});
    silent.hold = true;
    Reply slow_head = Reply::text("{}");
    slow_head.head_byte_delay = 20ms;
    // Fast enough for the low-speed limit, but 1 s long in all.
    Reply long_steady = Reply::text(std::string(2500, 'x'));
    // 2500 bytes in chunks of 50 with 20 ms between them take about 1 s. That is some 350 bytes
    // per 150 ms window, well over the 30 required, so only a total time limit can end it, and
    // `stream` has none.
    long_steady.in_chunks(50);
    long_steady.chunk_delay = 20ms;
    struct Case {
        std::string name;
        Reply reply;
        RouteKind kind;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"silent small", silent, RouteKind::small, "network"},
        {"silent list", silent, RouteKind::list, "network"},
        {"silent upload", silent, RouteKind::upload, "network"},
        {"silent stream", silent, RouteKind::stream, "network"},
        {"slow head small", slow_head, RouteKind::small, "network"},
        {"slow head list", slow_head, RouteKind::list, "network"},
        {"slow head upload", slow_head, RouteKind::upload, "network"},
        {"slow head stream", slow_head, RouteKind::stream, "network"},
        {"slow body small", Reply::trickle("{}" + std::string(100, ' '), 50ms), RouteKind::small, "network"},
        {"slow body list", Reply::trickle("{}" + std::string(100, ' '), 50ms), RouteKind::list, "network"},
        {"slow body upload", Reply::trickle("{}" + std::string(100, ' '), 50ms), RouteKind::upload, "network"},
        {"slow body stream", Reply::trickle("{}" + std::string(100, ' '), 50ms), RouteKind::stream, "network"},
        {"long small", long_steady, RouteKind::small, "network"},
        {"long list", long_steady, RouteKind::list, "network"},
        {"long upload", long_steady, RouteKind::upload, "network"},
        {"long stream", long_steady, RouteKind::stream, "ok 2500"},
    };
    for (const auto& c : cases) {
        server_.reply("GET", "/api/v1/r", c.reply);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(fetch(c.kind), c.outcome) << c.name;
        // The bound shows that the scaled limits were the ones at work: the product's shortest
        // total is 30 s. It is loose enough for a slow machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << c.name;
    }
}

// Megabyte answers against the caps: with the product's time limits, so a loaded machine that
// takes its time moving them fails nothing.
class BackendRouteCaps : public BackendRouteKinds {
protected:
    BackendRouteCaps() : BackendRouteKinds(Limits::roomy) {}
};

TEST_F(BackendRouteCaps, answers_are_capped_by_route_kind) {
    struct Case {
        std::size_t size;
        RouteKind kind;
        std::string outcome;
    };
    // The caps are inclusive: a body of exactly `kSmallBodyCap` passes and one byte more fails the
    // call instead of being cut. `upload` shares the small cap, while `list` takes that same extra
    // byte because its own cap is higher.
    for (const auto& c : std::vector<Case>{
             {kSmallBodyCap, RouteKind::small, "ok " + std::to_string(kSmallBodyCap)},
             {kSmallBodyCap + 1, RouteKind::small, "network"},
             {kSmallBodyCap + 1, RouteKind::upload, "network"},
             {kSmallBodyCap + 1, RouteKind::list, "ok " + std::to_string(kSmallBodyCap + 1)},
             {kListBodyCap + 1, RouteKind::list, "network"},
         }) {
        server_.reply("GET", "/api/v1/r", Reply::text(std::string(c.size, 'x')));
        EXPECT_EQ(fetch(c.kind), c.outcome) << c.size;
    }
}

TEST(BackendRouteOptions, the_product_limits_of_each_kind) {
    // No settings are overridden here, so the values below are the defaults that the scaled-down
    // fixture replaces.
    test::TestApp t(test::TestAppOptions{.register_states = false});
    struct Case {
        RouteKind kind;
        std::size_t request_bytes;
        std::optional<std::chrono::milliseconds> total;
        std::size_t cap;
    };
    // An upload's total grows with its size: 320 KiB adds 10 s to the base of 60 s, the equivalent
    // of 32 KiB a second. `stream` has no total, but its body is still capped at 1 MiB; `list`
    // gets 8 MiB.
    for (const auto& c : std::vector<Case>{
             {RouteKind::small, 0, 30'000ms, 1u << 20},
             {RouteKind::list, 0, 120'000ms, 8u << 20},
             {RouteKind::upload, 0, 60'000ms, 1u << 20},
             {RouteKind::upload, 320u * 1024, 70'000ms, 1u << 20},
             {RouteKind::stream, 0, std::nullopt, 1u << 20},
         }) {
        auto o = route_options(t.app(), c.kind, c.request_bytes);
        EXPECT_EQ(o.total_timeout, c.total) << static_cast<int>(c.kind);
        EXPECT_EQ(o.max_body, c.cap) << static_cast<int>(c.kind);
        EXPECT_FALSE(o.low_speed);  // the App's 30 s limit applies
    }
}

}  // namespace
}  // namespace zub::backend

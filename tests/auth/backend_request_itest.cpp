#include <chrono>
#include <string>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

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
    BackendRequestTest() : app_(options(server_)) { session_ = test::sign_in_directly(app_, server_.identity(), 3600s); }
    static test::TestAppOptions options(test::FakeBackend& server) {
        test::TestAppOptions o;
        o.register_states = false;
        o.settings.backend_url = server.base_url();
        return o;
    }
    App& app() { return app_.app(); }

    // "ok" or the failure's name, with the JSON answer when there is one.
    std::pair<std::string, nlohmann::json> get_json(std::string url) {
        return test::co_run(app().runtime().get_executor(), [&]() -> asio::awaitable<std::pair<std::string, nlohmann::json>> {
            auto r = co_await call_json(app(), http::Method::get, url);
            if (r) co_return std::pair<std::string, nlohmann::json>{"ok", *r};
            static const char* names[] = {"no_token", "unauthorized", "not_found", "refused", "network", "unreadable"};
            co_return std::pair<std::string, nlohmann::json>{names[static_cast<int>(r.error().failure)],
                                                             nlohmann::json(r.error().status)};
        }());
    }

    test::FakeBackend server_;
    test::TestApp app_;
    auth::StoredSession session_;
};

TEST_F(BackendRequestTest, every_status_class_and_body_shape) {
    struct Case {
        Reply reply;
        std::string outcome;
    };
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
        test::FakeBackend gone;
        dead = gone.base_url();
    }
    EXPECT_EQ(get_json(dead + "/api/v1/workspace").first, "network");

    ASSERT_TRUE(auth::delete_stored_session(app()));
    server_.clear_requests();
    EXPECT_EQ(get_json(route_url(app(), "/workspace")).first, "no_token");
    EXPECT_TRUE(server_.requests().empty());
}

TEST_F(BackendRequestTest, ids_and_query_values_cannot_change_the_route) {
    EXPECT_EQ(route_with_id("/meeting-types/", "a/../b"), "/meeting-types/a%2F..%2Fb");
    EXPECT_EQ(route_with_id("/live/meetings/", "sala 1", "/cost"), "/live/meetings/sala%201/cost");
    EXPECT_EQ(route_with_id("/meeting-types/", ".."), std::nullopt);
    EXPECT_EQ(route_url(app(), "/meetings/sync", {{"id", "m&x=1"}}), server_.base_url() + "/api/v1/meetings/sync?id=m%26x%3D1");

    server_.route_prefix("DELETE", "/api/v1/meeting-types/", [](const test::FakeRequest&) { return Reply::json({}); });
    auto path = route_with_id("/meeting-types/", "x/y?z");
    ASSERT_TRUE(path);
    EXPECT_EQ(get_json(route_url(app(), *path)).first, "not_found");  // GET has no route: 404
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "/api/v1/meeting-types/x%2Fy%3Fz");
    EXPECT_EQ(seen[0].query, "");
}

}  // namespace
}  // namespace zub::backend

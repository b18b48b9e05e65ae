/*
 * Runs the Microsoft sign-in end to end: a scripted browser follows the authorize address back to
 * the app's own loopback listener, while one fake server answers both as backend and as identity
 * provider. Tests steer a run by setting the browser's mode, a field of the provider or a canned
 * reply before they invoke a command. Afterwards they read the outcome, the recorded requests and
 * the stored session. Settings that are not one-shot stay in force, so a test that goes on to
 * another case puts them back first. Logout, whoami and the email domain check are covered as
 * well.
 */
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/login.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "lib/log.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Reply;
using test::ScriptedBrowser;

// Declaration order matters here: the app's options need the server's address and the browser, so
// both are built before app_ and, destruction running backwards, are still there while app_ goes
// down.
class LoginTest : public ::testing::Test {
protected:
    LoginTest()
        : browser_(std::make_shared<ScriptedBrowser>()),
          app_(options(server_, browser_)),
          identity_(server_.identity()) {}
    // Static because the constructor calls it in its initialiser list, before the fixture is
    // complete. Tests also call it to build a second app with a changed setting against the same
    // server and browser.
    static test::TestAppOptions options(test::FakeBackend& server, std::shared_ptr<ScriptedBrowser> browser) {
        test::TestAppOptions o;
        o.register_states = false;
        o.settings.backend_url = server.base_url();
        o.settings.mail_domain = "orvane.com.br";
        o.settings.login_wait = 3s;
        o.launcher = std::move(browser);
        return o;
    }
    App& app() { return app_.app(); }
    Result<nlohmann::json> invoke(const std::string& name) { return app_.invoke(name); }
    // Folds success into the text ok, so a table row can name its expected outcome, good or bad,
    // in one string.
    std::string error_of(const Result<nlohmann::json>& r) { return r ? "ok" : r.error().code; }

    test::FakeBackend server_;
    std::shared_ptr<ScriptedBrowser> browser_;
    test::TestApp app_;
    test::FakeIdentity& identity_;
};

TEST_F(LoginTest, a_full_sign_in_through_browser_listener_and_token_endpoint) {
    log::Capture capture;
    auto answer = invoke("login_microsoft");
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(*answer, (nlohmann::json{{"name", "Ana Lima"}, {"email", "ana.lima@orvane.com.br"}}));
    browser_->wait_idle();

    // The browser was sent to the authorize address with the eight parameters in order.
    ASSERT_EQ(browser_->opened().size(), 1u);
    const std::string address = browser_->opened()[0];
    EXPECT_TRUE(address.starts_with(identity_.authority() + "/oauth2/v2.0/authorize?client_id=")) << address;
    EXPECT_NE(address.find("&redirect_uri=http%3A%2F%2Flocalhost%3A"), std::string::npos);
    EXPECT_NE(address.find("&scope=openid+profile+email+offline_access+api%3A%2F%2Fzub%2F.default&"),
              std::string::npos);
    EXPECT_TRUE(identity_.authorize_problems().empty());
    // The icon request got 204 and did not end the wait; the redirect got the page.
    EXPECT_EQ(browser_->listener_statuses(), (std::vector<int>{204, 200}));
    EXPECT_NE(browser_->last_page().find("Login conclu"), std::string::npos);

    auto exchange = server_.requests_to("/" + identity_.tenant_id + "/oauth2/v2.0/token");
    ASSERT_EQ(exchange.size(), 1u);
    // The app is a public client: it proves itself with the PKCE code_verifier in the form and
    // sends neither an Authorization header nor a client secret.
    EXPECT_FALSE(exchange[0].header("authorization"));
    std::vector<std::string> names;
    for (auto& [n, v] : exchange[0].form_params()) names.push_back(n);
    EXPECT_EQ(names,
              (std::vector<std::string>{"client_id", "grant_type", "code", "redirect_uri", "code_verifier", "scope"}));

    // Two layers are unwrapped: the outer result tells whether the store could be read, the
    // optional inside it whether a session was there.
    auto stored = *load_stored_session(app());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->email, "ana.lima@orvane.com.br");
    EXPECT_EQ(stored->refresh_token, identity_.current_refresh_token());
    EXPECT_EQ(invoke("current_session"), answer);
    // The interface receives the user with "name" first, then "email".
    auto ordered = app_.invoke_ordered("current_session");
    ASSERT_TRUE(ordered);
    // A plain nlohmann::json sorts its keys and would give email before name, hence the ordered
    // variant and the comparison of the dumped text.
    EXPECT_EQ(ordered->dump(), R"({"name":"Ana Lima","email":"ana.lima@orvane.com.br"})");

    // No secret of the sign-in reached the log.
    for (const auto& secret : {*stored->id_token, *stored->refresh_token, stored->access_token,
                               *exchange[0].param("code"), *exchange[0].param("code_verifier")})
        EXPECT_EQ(capture.text().find(secret), std::string::npos) << secret;

    server_.reply("GET", "/api/v1/me", Reply::json({{"id", "u1"}, {"roles", {"admin"}}}));
    EXPECT_EQ(invoke("whoami"), (nlohmann::json{{"id", "u1"}, {"roles", {"admin"}}}));
    EXPECT_EQ(server_.requests_to("/api/v1/me")[0].header("authorization"), "Bearer " + *stored->id_token);
}

// The id token's times are judged by the App's clock, here a manual one that the identity
// provider shares.
TEST_F(LoginTest, claims_decide_the_user_and_the_domain) {
    test::TestAppOptions clocked_options = options(server_, browser_);
    clocked_options.manual_clock = true;
    test::TestApp clocked(clocked_options);
    identity_.now_ms = [&clocked] { return clocked.manual_clock()->system_now_ms(); };
    // Token times are in whole seconds. The manual clock stands still between building the table
    // and judging a token; with a running clock the rows one second from the limit could flip.
    const std::int64_t now_s = clocked.manual_clock()->system_now_ms() / 1000;
    // The claims of a row go on top of valid ones from the provider: rows that name no exp or tid
    // pass, while rows that set them to null are refused. Address and name have no such default,
    // so the row with just a name fails.
    struct Case {
        nlohmann::json claims;
        std::string outcome;  // "ok" or the error code
        std::string email;
        std::string name;
    };
    std::vector<Case> cases{
        {{{"name", "Ana"}, {"preferred_username", "ana@orvane.com.br"}, {"email", "outra@x.com"}},
         "ok",
         "ana@orvane.com.br",
         "Ana"},
        {{{"email", "bia@orvane.com.br"}}, "ok", "bia@orvane.com.br", "bia@orvane.com.br"},
        {{{"preferred_username", "Caio@ORVANE.com.br"}}, "ok", "Caio@ORVANE.com.br", "Caio@ORVANE.com.br"},
        {{{"preferred_username", "dan@sub.orvane.com.br"}}, "domain_not_allowed", "", ""},
        {{{"preferred_username", "eva@notorvane.com.br"}}, "domain_not_allowed", "", ""},
        {{{"name", "Sem email"}}, "id_token", "", ""},
        {{{"preferred_username", "f@orvane.com.br"}, {"aud", "outro-app"}}, "id_token", "", ""},
        {{{"preferred_username", "g@orvane.com.br"}, {"aud", {"x", "c1d2e3f4-0000-1111-2222-333344445555"}}},
         "ok",
         "g@orvane.com.br",
         "g@orvane.com.br"},
        {{{"preferred_username", "h@orvane.com.br"}, {"tid", "outro-tenant"}}, "id_token", "", ""},
        {{{"preferred_username", "i@orvane.com.br"}, {"tid", nullptr}}, "id_token", "", ""},
        {{{"preferred_username", "j@orvane.com.br"}, {"iss", "https://login.example.org/outro/v2.0"}},
         "id_token",
         "",
         ""},
        {{{"preferred_username", "k@orvane.com.br"}, {"iss", nullptr}}, "id_token", "", ""},
        // The user's subject is required: absent, empty or not a text.
        {{{"preferred_username", "r@orvane.com.br"}, {"sub", nullptr}}, "id_token", "", ""},
        {{{"preferred_username", "s@orvane.com.br"}, {"sub", ""}}, "id_token", "", ""},
        {{{"preferred_username", "t@orvane.com.br"}, {"sub", 7}}, "id_token", "", ""},
        // Valid now within five minutes' allowance: "exp" required, "nbf" and "iat" when present.
        {{{"preferred_username", "l@orvane.com.br"}, {"exp", now_s - 300}}, "id_token", "", ""},
        {{{"preferred_username", "m@orvane.com.br"}, {"exp", now_s - 299}}, "ok", "m@orvane.com.br", "m@orvane.com.br"},
        {{{"preferred_username", "n@orvane.com.br"}, {"exp", nullptr}}, "id_token", "", ""},
        {{{"preferred_username", "o@orvane.com.br"}, {"nbf", now_s + 301}}, "id_token", "", ""},
        {{{"preferred_username", "p@orvane.com.br"}, {"iat", now_s + 301}}, "id_token", "", ""},
        {{{"preferred_username", "q@orvane.com.br"}, {"nbf", now_s + 300}, {"iat", now_s + 300}},
         "ok",
         "q@orvane.com.br",
         "q@orvane.com.br"},
    };
    for (const auto& c : cases) {
        // Without this, the session of an earlier accepted row would still be stored, and the
        // check that a refused row stores nothing would fail for the wrong reason.
        ASSERT_TRUE(delete_stored_session(clocked.app()));
        identity_.claims = c.claims;
        auto answer = clocked.invoke("login_microsoft");
        EXPECT_EQ(error_of(answer), c.outcome) << c.claims.dump();
        if (c.outcome == "ok") {
            EXPECT_EQ(*answer, (nlohmann::json{{"name", c.name}, {"email", c.email}})) << c.claims.dump();
        } else {
            EXPECT_EQ(*load_stored_session(clocked.app()), std::nullopt) << c.claims.dump();
        }
    }
}

// Makes the sign-in fail at one step after another and expects a different code for each. One-shot
// faults need no clean-up; the browser mode and issue_id_token are put back, since the next step
// needs a sign-in that gets as far as its own fault.
TEST_F(LoginTest, refusals_along_the_way) {
    identity_.deny_next_authorize();
    EXPECT_EQ(error_of(invoke("login_microsoft")), "denied");

    // A redirect without this sign-in's state is not ours, be it a code with another state or an
    // error with none: it is answered 204 and the sign-in goes on waiting (here until its bound),
    // without any token request.
    struct Stray {
        std::string what;
        std::function<void()> arrange;
    };
    for (const auto& stray : std::vector<Stray>{
             {"a code with another state", [&] { browser_->mode = ScriptedBrowser::Mode::tamper_state; }},
             {"an error without state", [&] { identity_.deny_next_authorize("access_denied", /*with_state=*/false); }},
         }) {
        stray.arrange();
        test::TestAppOptions quick = options(server_, browser_);
        // The stray redirect does not end the wait, so each row runs into this bound; 300 ms keeps
        // that short against the fixture's three seconds.
        quick.settings.login_wait = 300ms;
        test::TestApp short_wait(quick);
        EXPECT_EQ(error_of(short_wait.invoke("login_microsoft")), "callback") << stray.what;
        browser_->wait_idle();
        EXPECT_EQ(browser_->listener_statuses().back(), 204) << stray.what;
        EXPECT_EQ(identity_.token_requests("authorization_code"), 0) << stray.what;
        browser_->mode = ScriptedBrowser::Mode::follow;
    }

    identity_.refuse_next_code_exchange(400, "invalid_grant", "AADSTS54005: code redeemed");
    EXPECT_EQ(error_of(invoke("login_microsoft")), "token_exchange");

    // The exchange itself succeeds here but its answer lacks an id token, which is reported apart
    // from a refused exchange.
    identity_.issue_id_token = false;
    EXPECT_EQ(error_of(invoke("login_microsoft")), "id_token");
    identity_.issue_id_token = true;

    browser_->mode = ScriptedBrowser::Mode::fail;
    EXPECT_EQ(error_of(invoke("login_microsoft")), "browser");
    browser_->mode = ScriptedBrowser::Mode::follow;

    auto config = identity_.auth_config();
    config["client_id"] = "";
    // The canned reply stays on this route from here on, which is why the two configuration cases
    // come last.
    server_.reply("GET", "/api/v1/auth/config", Reply::json(config));
    EXPECT_EQ(error_of(invoke("login_microsoft")), "not_configured");
    server_.reply("GET", "/api/v1/auth/config", Reply::text("<html>", 502, "text/html"));
    EXPECT_EQ(error_of(invoke("login_microsoft")), "config");
    EXPECT_EQ(*load_stored_session(app()), std::nullopt);
}

// The redirect names localhost; a browser may take it for either loopback address, and the
// listener holds its port on both, so no other local process can take the redirect on ::1.
TEST_F(LoginTest, the_redirect_reaches_the_listener_on_either_loopback_address) {
    for (const std::string localhost : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(localhost);
        if (localhost == "::1" && !test::has_ipv6_loopback()) {
            // Recorded as a property instead of skipping the test, so the report shows the gap
            // while the IPv4 row still counts.
            RecordProperty("ipv6_loopback", "absent: the ::1 row did not run");
            continue;
        }
        ASSERT_TRUE(delete_stored_session(app()));
        browser_->localhost = localhost;
        auto answer = invoke("login_microsoft");
        ASSERT_TRUE(answer) << answer.error().code;
        browser_->wait_idle();
        EXPECT_EQ(browser_->listener_statuses().back(), 200);
    }
    browser_->localhost = "127.0.0.1";
}

// Covers two ways a waiting sign-in ends without its redirect: its own time limit and a newer
// sign-in in the same app. Both give the code callback.
TEST_F(LoginTest, an_abandoned_sign_in_gives_up_and_a_new_one_cancels_the_old) {
    browser_->mode = ScriptedBrowser::Mode::stay;
    // Bounded wait: nobody comes back.
    test::TestAppOptions quick = options(server_, browser_);
    quick.settings.login_wait = 300ms;
    test::TestApp short_wait(quick);
    auto start = std::chrono::steady_clock::now();
    auto gave_up = short_wait.invoke("login_microsoft");
    EXPECT_EQ(error_of(gave_up), "callback");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The abandoned listener was closed: its port answers nothing any more.
    std::string opened = browser_->opened().back();
    // The marker localhost%3A is 12 characters long, so at points to the first digit; from
    // localhost%3A54321& the cut up to the ampersand gives 54321.
    auto at = opened.find("localhost%3A") + 12;
    std::string port = opened.substr(at, opened.find('&', at) - at);
    // Minus one means not asked yet; 0 is what plain_get reports when nobody answers. Closing may
    // lag behind the command's answer, so the port is tried up to 60 times, 50 ms apart, for about
    // three seconds.
    int status = -1;
    for (int i = 0; i < 60 && status != 0; ++i) {
        status = test::plain_get("http://127.0.0.1:" + port + "/").status;
        if (status != 0) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status, 0) << port;

    // The first sign-in waits for a browser that never returns; the second one replaces it.
    const auto opened_before = browser_->opened().size();
    auto first = asio::co_spawn(app().runtime(), login_microsoft(app()), asio::use_future);
    // The mode may change only after the first sign-in has opened its browser; otherwise that
    // browser could follow the redirect and complete it. The size is compared with an earlier
    // count because the timed-out sign-in has already left an entry. The loop gives up after 400
    // times 5 ms, two seconds.
    for (int i = 0; i < 400 && browser_->opened().size() == opened_before; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_GT(browser_->opened().size(), opened_before);
    browser_->mode = ScriptedBrowser::Mode::follow;
    auto second = test::co_run(app().runtime().get_executor(), login_microsoft(app()));
    // A bounded wait before get, so that a first sign-in that is not cancelled fails the test
    // instead of hanging it.
    ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
    auto first_result = first.get();
    ASSERT_FALSE(first_result);
    EXPECT_EQ(first_result.error().code(), "callback");
    ASSERT_TRUE(second) << second.error().code();
}

TEST_F(LoginTest, logout_and_current_session) {
    EXPECT_EQ(invoke("logout"), nlohmann::json(nullptr));
    EXPECT_EQ(invoke("current_session"), nlohmann::json(nullptr));
    ASSERT_TRUE(invoke("login_microsoft"));
    EXPECT_NE(invoke("current_session"), nlohmann::json(nullptr));
    EXPECT_EQ(invoke("logout"), nlohmann::json(nullptr));
    EXPECT_EQ(invoke("current_session"), nlohmann::json(nullptr));
    // Without a session whoami fails with keychain, where current_session answers a plain null.
    EXPECT_EQ(error_of(invoke("whoami")), "keychain");
}

// Fixes the order of a race: the refresh holds the lock and waits for its answer, the logout
// queues for the lock, and then the answer is let go. Whatever the refresh stores is deleted by
// the logout that follows it.
TEST_F(LoginTest, a_refresh_finishing_after_logout_does_not_bring_the_session_back) {
    // An id token that ran out ten seconds ago forces valid_id_token to ask for a new one.
    test::sign_in_directly(app_, identity_, -10s);
    identity_.hold_token_answers = true;
    // The address is a temporary: the coroutine keeps its own copy.
    auto refreshing = asio::co_spawn(app().runtime(), valid_id_token(app(), server_.base_url()), asio::use_future);
    // The logout is asked while the refresh is in flight (its answer held) and waits for its lock.
    ASSERT_TRUE(test::eventually([&] { return identity_.token_requests("refresh_token") == 1; }));
    auto logging_out = std::async(std::launch::async, [&] { return invoke("logout"); });
    // If the answer were released before the logout is queued, the refresh could be over first and
    // the race would not be tested.
    ASSERT_TRUE(test::eventually([&] { return auth::token_refresh_lock(app()).waiting() == 1; }));
    server_.release_held();
    EXPECT_EQ(logging_out.get(), nlohmann::json(nullptr));
    ASSERT_EQ(refreshing.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(invoke("current_session"), nlohmann::json(nullptr));
    EXPECT_EQ(*load_stored_session(app()), std::nullopt);
}

TEST_F(LoginTest, whoami_status_classes) {
    EXPECT_EQ(error_of(invoke("whoami")), "keychain");
    // With the id token expired and no refresh token there is no way to a valid one, so the
    // command fails before it calls the backend.
    test::sign_in_directly(app_, identity_, -10s, /*with_refresh=*/false);
    EXPECT_EQ(error_of(invoke("whoami")), "session_expired");
    EXPECT_TRUE(server_.requests_to("/api/v1/me").empty());

    test::sign_in_directly(app_, identity_, 3600s);
    // A JSON body with status 200 is passed on even when it is a bare string; the error statuses
    // and a 200 that is not JSON share the code backend.
    struct Case {
        Reply reply;
        std::string outcome;
    };
    for (const auto& c : std::vector<Case>{{Reply::json({{"error", "x"}}, 401), "backend"},
                                           {Reply::json({}, 404), "backend"},
                                           {Reply::text("<html>", 200, "text/html"), "backend"},
                                           {Reply::json("texto"), "ok"}}) {
        server_.reply("GET", "/api/v1/me", c.reply);
        EXPECT_EQ(error_of(invoke("whoami")), c.outcome) << c.reply.body;
    }
}

TEST(EmailDomain, a_plain_suffix_test_on_the_lower_cased_address) {
    struct Case {
        std::string email;
        bool allowed;
    };
    for (const auto& c : std::vector<Case>{{"ana@orvane.com.br", true},
                                           {"ANA@Orvane.COM.BR", true},
                                           {"ana@sub.orvane.com.br", false},
                                           {"ana@xorvane.com.br", false},
                                           {"@orvane.com.br", true},
                                           {"orvane.com.br", false},
                                           {"", false}}) {
        EXPECT_EQ(is_allowed_email_domain(c.email, "orvane.com.br"), c.allowed) << c.email;
    }
}

}  // namespace
}  // namespace zub::auth

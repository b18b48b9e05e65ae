/*
 * Exercises the getters for the id token and the access token, with their renewal, storage and
 * logout, against a fake backend that also plays the identity provider. A typical test stores a
 * session directly, sets what the provider will answer, runs a getter, and then checks the result
 * code, the stored session, the emitted events and the number of refresh requests. The app and the
 * provider share one manual clock, so expiry limits can be tested to the second or millisecond.
 * Setup order matters: claims and replies must be in place before the getter that triggers the
 * renewal runs.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "auth/login.hpp"
#include "auth/session.hpp"
#include "auth/token.hpp"
#include "lib/log.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Reply;

// Holds one server, one app and the provider for a test. Table-driven tests reuse them for all
// their cases, so they clear events, restore claims or compare counters with an earlier value
// between cases.
class TokenTest : public ::testing::Test {
protected:
    // The provider takes its time from the app's manual clock. Without this, a token issued for
    // 3600 s would be dated by another clock than the one that judges it, and the exact expiry
    // checks would fail.
    TokenTest() : app_(options(server_)), identity_(server_.identity()) {
        identity_.now_ms = [this] { return app_.manual_clock()->system_now_ms(); };
    }
    // Static because it runs while app_ is still being initialised; it needs nothing but the
    // server, whose address becomes the backend URL. The two-second limit keeps tests with a
    // withheld answer short.
    static test::TestAppOptions options(test::FakeBackend& server) {
        test::TestAppOptions o;
        o.manual_clock = true;
        o.register_states = false;
        o.settings.backend_url = server.base_url();
        o.settings.token_total_timeout = 2s;
        return o;
    }
    App& app() { return app_.app(); }
    // Runs the coroutine to its end on the app's executor and returns its result, so a test can
    // read the getter's outcome as a plain value.
    AuthResult<std::string> token() {
        return test::co_run(app().runtime().get_executor(), valid_id_token(app(), app().settings().backend_url));
    }
    AuthResult<std::string> access() { return test::co_run(app().runtime().get_executor(), valid_access_token(app())); }
    // Maps success to "ok", so that a table can name either outcome with a single string.
    std::string code(const AuthResult<std::string>& r) { return r ? "ok" : std::string(r.error().code()); }
    std::int64_t now() { return app().clock().system_now_ms(); }
    /// Signed in with a fresh id token and an access token that expires `left_ms` from now.
    StoredSession access_left(std::int64_t left_ms) {
        // The id token gets a full hour, which leaves the access token's stored expiry as the sole
        // reason for a renewal. With left_ms = 60'000 the session is stale for the access getter
        // but fresh for the id getter.
        return test::with_access_expiry(app_, test::sign_in_directly(app_, identity_, 3600s), now() + left_ms);
    }
    int refreshes() const { return identity_.token_requests("refresh_token"); }
    // Two layers: the outer result says whether the load worked and is dereferenced unchecked,
    // while the inner optional is empty when no session is stored.
    std::optional<StoredSession> stored() { return *load_stored_session(app()); }

    // Declaration order is initialisation order: app_ is built from the server's address and
    // identity_ refers to an object obtained from server_, so server_ must stay first.
    test::FakeBackend server_;
    test::TestApp app_;
    test::FakeIdentity& identity_;
};

TEST_F(TokenTest, nobody_signed_in_is_keychain_and_nothing_is_sent) {
    EXPECT_EQ(code(token()), "keychain");
    EXPECT_TRUE(server_.requests().empty());
}

// A token needs more than 60 s left to be served from the cache. The clock stands still, so 61 s
// is served without a request, and exactly 60 s causes one refresh whose token then becomes the
// cached one.
TEST_F(TokenTest, a_fresh_token_comes_from_the_cache_and_61_seconds_is_fresh_but_60_is_not) {
    auto s = test::sign_in_directly(app_, identity_, 61s);
    EXPECT_EQ(*token(), *s.id_token);
    EXPECT_EQ(fresh_cached_id_token(app()), s.id_token);
    EXPECT_TRUE(server_.requests().empty());

    test::sign_in_directly(app_, identity_, 60s);
    auto renewed = token();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(fresh_cached_id_token(app()), *renewed);
}

TEST_F(TokenTest, eight_callers_with_a_stale_token_cause_one_refresh_and_share_its_token) {
    test::sign_in_directly(app_, identity_, -10s);
    // The delay keeps the first refresh under way while the other callers arrive. With an instant
    // answer they might find a renewed token and never meet the case under test.
    identity_.token_delay = 200ms;
    std::vector<std::future<AuthResult<std::string>>> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(
            asio::co_spawn(app().runtime(), valid_id_token(app(), app().settings().backend_url), asio::use_future));
    }
    std::vector<std::string> tokens;
    for (auto& c : calls) {
        // Waits for that caller. A future gives up its value once, so the token is copied out for
        // the comparisons below.
        auto r = c.get();
        ASSERT_TRUE(r) << r.error().code();
        tokens.push_back(*r);
    }
    EXPECT_EQ(refreshes(), 1);
    for (const auto& t : tokens) EXPECT_EQ(t, tokens[0]);
    EXPECT_EQ(stored()->id_token, tokens[0]);
    EXPECT_EQ(stored()->refresh_token, identity_.current_refresh_token());  // rotated and kept
}

TEST_F(TokenTest, a_refresh_answer_keeps_what_it_leaves_out) {
    auto old = test::sign_in_directly(app_, identity_, -10s);
    // The answer will carry a new access token but no refresh token, id token or lifetime, so the
    // renewal has to merge it with the stored session instead of replacing the session.
    identity_.issue_refresh_token = false;
    identity_.issue_id_token = false;
    identity_.expires_in.reset();
    auto r = token();
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, *old.id_token);  // handed out although stale: the answer had none
    auto s = stored();
    EXPECT_EQ(s->refresh_token, old.refresh_token);
    // A missing lifetime counts as 3600 s, which is 3'600'000 ms from now. Exact equality works
    // because the manual clock did not move during the call.
    EXPECT_EQ(s->expires_at_ms, app().clock().system_now_ms() + 3'600'000);
    EXPECT_EQ(s->name, old.name);
    // Proves that a renewal took place; the other values would also match if nothing had been
    // sent.
    EXPECT_NE(s->access_token, old.access_token);
}

TEST_F(TokenTest, refusals_for_good_end_the_session_others_keep_it) {
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::string detail;  // Refresh detail, when code is "refresh"
        bool session_kept;
    };
    // The OAuth error decides the outcome, not the status alone: 400 appears on both sides. In the
    // detail, "AADSTS50011: redirect mismatch" is cut to its code, "try later" has no such code
    // and is dropped, and a body that cannot be parsed gets a fixed error name.
    std::vector<Case> cases{
        {400, "not json", "refresh", "erro_desconhecido (HTTP 400)", true},
        {400, R"({"error":"invalid_request","error_description":"AADSTS50011: redirect mismatch"})", "refresh",
         "invalid_request \u00b7 AADSTS50011 (HTTP 400)", true},
        {503, R"({"error":"temporarily_unavailable","error_description":"try later"})", "refresh",
         "temporarily_unavailable (HTTP 503)", true},
        {400, R"({"error":"invalid_grant","error_description":"AADSTS70008: expired"})", "session_expired", "", false},
        {401, R"({"error":"invalid_client"})", "session_expired", "", false},
        {400, R"({"error":"unauthorized_client"})", "session_expired", "", false},
        {400, R"({"error":"interaction_required"})", "session_expired", "", false},
    };
    for (const auto& c : cases) {
        // The app lives through all the cases, so events left by an earlier one would spoil the
        // count of zero or one below.
        app_.events().clear();
        test::sign_in_directly(app_, identity_, -10s);
        Reply reply = Reply::text(c.body, c.status, "application/json");
        identity_.next_refresh_reply(reply);
        auto r = token();
        ASSERT_FALSE(r) << c.body;
        EXPECT_EQ(r.error().code(), c.code) << c.body;
        if (c.code == "refresh") {
            EXPECT_EQ(r.error().detail, c.detail);
        }
        EXPECT_EQ(stored().has_value(), c.session_kept) << c.body;
        EXPECT_EQ(app_.events().named("auth:session-expired").size(), c.session_kept ? 0u : 1u) << c.body;
        if (!c.session_kept) {
            // Once the session has ended, the id getter answers as if nobody had ever signed in,
            // and no longer with "session_expired".
            EXPECT_EQ(code(token()), "keychain");
        }
    }
}

TEST_F(TokenTest, a_stale_token_without_refresh_token_ends_the_session) {
    test::sign_in_directly(app_, identity_, -10s, /*with_refresh=*/false);
    EXPECT_EQ(code(token()), "session_expired");
    EXPECT_FALSE(stored());
    EXPECT_EQ(app_.events().named("auth:session-expired").size(), 1u);
    // With no refresh token there is nothing to present, so the session ends locally without a
    // token request.
    EXPECT_EQ(refreshes(), 0);
}

// A session stored before the subject was required names no user that a renewal could be held
// to: it ends as the sign-in would have refused its id token (the same reason in the log), before
// any renewal is asked for, whose tokens here are another user's.
TEST_F(TokenTest, a_stale_session_whose_id_token_names_no_user_ends_without_a_renewal) {
    // Each case damages the stored id token in one way, either through the claims it was issued
    // with or by replacing its text afterwards.
    struct Case {
        std::string what;
        std::optional<nlohmann::json> session_claims;  // none: the session holds the text below
        std::optional<std::string> id_token_text;
        bool access_getter;
        std::string reason;
    };
    const std::string no_subject = "sub do id_token ausente ou ilegível";
    const std::vector<Case> cases{
        {"no subject", nlohmann::json{{"sub", nullptr}}, {}, false, no_subject},
        {"an empty subject", nlohmann::json{{"sub", ""}}, {}, false, no_subject},
        {"a subject that is not a text", nlohmann::json{{"sub", 42}}, {}, false, no_subject},
        {"no subject, through the access getter", nlohmann::json{{"sub", nullptr}}, {}, true, no_subject},
        {"an id token that is not a token", {}, "nao-e-um-jwt", false, "id_token sem payload"},
        {"no id token, through the id getter", {}, {}, false, no_subject},
    };
    const nlohmann::json usual = identity_.claims;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_.events().clear();
        identity_.claims = usual;
        if (c.session_claims)
            for (auto& [k, v] : c.session_claims->items()) identity_.claims[k] = v;
        // An access expiry of 0 lies far in the past and the id token is ten seconds over, so
        // whichever getter the case uses would want a renewal.
        auto session = test::with_access_expiry(app_, test::sign_in_directly(app_, identity_, -10s), 0);
        // The empty claims mark the cases whose id token is not issued by the provider. The stored
        // text is overwritten, and with no text given the session is saved without an id token.
        if (!c.session_claims) {
            session.id_token = c.id_token_text;
            ASSERT_TRUE(save_stored_session(app(), session));
        }
        // Changed after the session was stored, so it affects later tokens alone. A renewal sent
        // by mistake would bring another user's tokens.
        identity_.claims = usual;
        identity_.claims["sub"] = "outro-usuario";
        // The provider's counter runs on over all cases, so it is compared with its value just
        // before the call and not with zero.
        const int before = refreshes();
        log::Capture capture;
        EXPECT_EQ(code(c.access_getter ? access() : token()), "session_expired");
        EXPECT_FALSE(stored());
        EXPECT_EQ(app_.events().named("auth:session-expired").size(), 1u);
        EXPECT_EQ(refreshes(), before);
        std::vector<std::string> reasons;
        for (const auto& record : capture.records())
            if (record.message == "id_token da sessão recusado — exigindo login novo")
                for (const auto& [name, value] : record.fields)
                    if (name == "reason") reasons.push_back(value);
        // Comparing the whole list demands exactly one such log record reason; a missing or
        // repeated one fails as well as a wrong one.
        EXPECT_EQ(reasons, std::vector<std::string>{c.reason}) << capture.text();
    }
    // The sign-in refuses such a token with that same reason.
    identity_.claims = usual;
    identity_.claims["sub"] = nullptr;
    auto config = AuthConfig::from_json(identity_.auth_config());
    ASSERT_TRUE(config);
    // The token is valid for another hour, so its expiry cannot be the reason given; the missing
    // subject must be.
    EXPECT_EQ(id_token_problem(identity_.id_token(3600s), *config, now()), no_subject);
}

TEST_F(TokenTest, unreadable_tokens_and_answers) {
    // An id token without "exp" is stale and gets refreshed.
    auto s = test::sign_in_directly(app_, identity_, 3600s);
    // The subject has to match the provider's usual user: the renewed id token is checked against
    // the session's, and a different one here would make the renewal fail.
    s.id_token = test::make_jwt({{"name", "x"}, {"sub", "ana-sub-0001"}});
    ASSERT_TRUE(save_stored_session(app(), s));
    ASSERT_TRUE(token());
    EXPECT_EQ(refreshes(), 1);

    test::sign_in_directly(app_, identity_, -10s);
    // Well-formed JSON, but without an access token. It yields a fixed detail text, where a
    // refusal by the provider would yield its error name and HTTP status.
    identity_.next_refresh_reply(Reply::json({{"token_type", "Bearer"}}));
    auto r = token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "refresh");
    EXPECT_EQ(r.error().detail, "resposta inválida do Entra");
}

TEST_F(TokenTest, the_token_request_has_a_total_time_out_and_the_lock_is_released) {
    test::sign_in_directly(app_, identity_, -10s);
    // The reply is withheld, so the call can end only through the two-second limit. The ten
    // seconds allowed below are slack for a slow machine.
    Reply held = Reply::json({});
    held.hold = true;
    identity_.next_refresh_reply(held);
    // Real time is measured with steady_clock, because the app's manual clock stands still here
    // and would show no time passing.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(code(token()), "network");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(stored());
    // The withheld reply was meant for one request, so this one gets a normal answer. It could not
    // succeed if the timed-out call had kept the lock.
    EXPECT_TRUE(token());  // the next call refreshes again: nothing was left locked
    EXPECT_FALSE(token_refresh_lock(app()).locked());
}

// The renewal fetches the sign-in parameters under the refresh lock too: a backend that takes the
// connection and never answers must not keep sign-out (or anyone else) waiting.
TEST_F(TokenTest, a_silent_auth_config_frees_the_refresh_lock_within_the_token_time_out) {
    // A second app is needed because the fixture's own was already built with the two-second
    // limit. It talks to the same server.
    test::TestAppOptions quick = options(server_);
    quick.settings.token_total_timeout = 300ms;
    test::TestApp t(quick);
    test::sign_in_directly(t, identity_, -10s);
    Reply held = Reply::json(identity_.auth_config());
    held.hold = true;
    server_.reply("GET", "/api/v1/auth/config", held);
    auto renewal =
        asio::co_spawn(t.app().runtime(), valid_id_token(t.app(), t.app().settings().backend_url), asio::use_future);
    // Waits up to 200 × 5 ms, about one second, until the config request has arrived. From then on
    // the renewal is known to be inside the locked part; starting logout earlier could let it take
    // the lock first and prove nothing.
    for (int i = 0; i < 200 && server_.requests_to("/api/v1/auth/config").empty(); ++i)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(server_.requests_to("/api/v1/auth/config").size(), 1u);

    auto start = std::chrono::steady_clock::now();
    auto out = asio::co_spawn(t.app().runtime(), logout(t.app()), asio::use_future);
    // A bounded wait turns a stuck lock into a test failure, where a plain get() would hang the
    // whole run.
    ASSERT_EQ(out.wait_for(5s), std::future_status::ready) << "logout still waits for the refresh lock";
    EXPECT_TRUE(out.get());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    ASSERT_EQ(renewal.wait_for(5s), std::future_status::ready);
    auto r = renewal.get();
    ASSERT_FALSE(r);
    // The error names the stage that failed: a time-out while fetching the parameters is "config",
    // while one in the token request itself is "network".
    EXPECT_EQ(r.error().code(), "config");
    EXPECT_FALSE(token_refresh_lock(t.app()).locked());
    // Comes last so that the config request stays unanswered for the whole test; releasing it
    // earlier would let the renewal finish normally.
    server_.release_held();
}

// A renewed id token is checked as the sign-in's is (application, tenant, issuer, validity times
// with five minutes' allowance) and must name the session's user. A refused one leaves the
// session as it was but for the refresh token the same answer rotated: the one sent is spent, so
// the next renewal goes on with the new one instead of losing the grant.
TEST_F(TokenTest, a_renewed_id_token_is_checked_and_a_refused_one_keeps_only_the_rotated_refresh_token) {
    // The defaults describe the common case: the renewed token is refused with "id_token", and a
    // later renewal with ordinary claims succeeds.
    struct Case {
        std::string what;
        nlohmann::json claims;                                     // of the renewed id token
        nlohmann::json session_claims = nlohmann::json::object();  // of the session's own
        std::string outcome = "id_token";
        bool next_renewal_passes = true;  // the session's own token still stands in its way when false
    };
    // Token times are in seconds while the app's clock counts milliseconds.
    const std::int64_t now_s = now() / 1000;
    // The limits are tested on both sides. Five minutes are 300 s: an expiry at now - 299 still
    // passes and one at now - 300 does not, while a start at now + 300 passes and one at now + 301
    // does not. An expiry with a fraction is refused although it lies an hour ahead.
    const std::vector<Case> cases{
        {"another audience", {{"aud", "outro-app"}}},
        {"another tenant", {{"tid", "outro-tenant"}}},
        {"no tenant", {{"tid", nullptr}}},
        {"another issuer", {{"iss", "https://login.example.org/outro-tenant/v2.0"}}},
        {"no issuer", {{"iss", nullptr}}},
        {"expired five minutes ago", {{"exp", now_s - 300}}},
        {"expired a day ago", {{"exp", now_s - 86'400}}},
        {"expired within the allowance", {{"exp", now_s - 299}}, {}, "ok"},
        {"no expiry", {{"exp", nullptr}}},
        {"an expiry with a fraction", {{"exp", static_cast<double>(now_s) + 3600.5}}},
        {"valid from beyond the allowance", {{"nbf", now_s + 301}}},
        {"valid from within the allowance", {{"nbf", now_s + 300}}, {}, "ok"},
        {"issued beyond the allowance", {{"iat", now_s + 301}}},
        {"issued now", {{"iat", now_s}, {"nbf", now_s}}, {}, "ok"},
        {"another subject", {{"sub", "outro-usuario"}}},
        {"no subject", {{"sub", nullptr}}},
        {"an empty subject", {{"sub", ""}}},
        {"a subject that is not a text", {{"sub", 42}}},
        {"the session's tenant is another", {}, {{"tid", "tenant-anterior"}}, "id_token", false},
    };
    const nlohmann::json usual = identity_.claims;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_.events().clear();
        identity_.claims = usual;
        // The session's token is issued with these claims first; the usual ones are then restored
        // before the renewed token's are applied, so the two sets never mix. A case that gives {}
        // holds a null JSON value, over which items() visits nothing.
        for (auto& [k, v] : c.session_claims.items()) identity_.claims[k] = v;
        auto before = test::sign_in_directly(app_, identity_, -10s);
        identity_.claims = usual;
        for (auto& [k, v] : c.claims.items()) identity_.claims[k] = v;
        log::Capture capture;
        auto r = token();
        EXPECT_EQ(code(r), c.outcome);
        auto after = stored();
        ASSERT_TRUE(after);
        // Checked before the outcome is looked at, since the rotated refresh token must be stored
        // for accepted and refused id tokens alike.
        EXPECT_EQ(after->refresh_token, identity_.current_refresh_token());
        EXPECT_NE(after->refresh_token, before.refresh_token);
        if (c.outcome == "ok") {
            ASSERT_TRUE(r);
            EXPECT_EQ(after->id_token, *r);
            continue;
        }
        // Puts the old refresh token back into this local copy, so that one comparison of whole
        // sessions covers all the other fields, including the access token and its expiry.
        after->refresh_token = before.refresh_token;
        EXPECT_EQ(after, before);  // all else as it was
        // The cache must not run ahead of the store: a refused token may not be handed out from
        // memory either.
        EXPECT_EQ(peek_cached_id_token(app()).id_token, before.id_token);
        EXPECT_NE(capture.text().find("id_token do refresh recusado"), std::string::npos);
        if (!c.next_renewal_passes) continue;
        // The next renewal presents the rotated refresh token, which the provider still takes.
        identity_.claims = usual;
        EXPECT_TRUE(token());
        EXPECT_TRUE(app_.events().named("auth:session-expired").empty());
    }
}

// "expires_in" can be anything a server sends: a huge one saturates instead of overflowing, and a
// negative or absurd one counts as absent (an hour).
TEST_F(TokenTest, the_stored_expiry_of_a_renewal_is_range_checked) {
    struct Case {
        std::optional<std::int64_t> expires_in;
        std::int64_t lifetime_ms;
    };
    // The largest accepted lifetime is inclusive and keeps its own value. Ten years, or
    // 315'360'000 s, already lies beyond it and falls back to an hour, as do negative values; zero
    // is a real lifetime and expires at once.
    const std::vector<Case> cases{
        {3599, 3'599'000},
        {0, 0},
        {std::nullopt, 3'600'000},
        {-5, 3'600'000},
        {INT64_MIN, 3'600'000},
        {INT64_MAX, 3'600'000},
        {10LL * 365 * 24 * 3600, 3'600'000},
        {kMaxExpiresInSeconds, kMaxExpiresInSeconds * 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expires_in ? std::to_string(*c.expires_in) : "absent");
        // The access token is stored as already expired whatever the id token's lifetime, so the
        // access getter renews in every case.
        test::sign_in_directly(app_, identity_, 3600s);
        identity_.expires_in = c.expires_in;
        auto r = access();
        ASSERT_TRUE(r) << r.error().code();
        EXPECT_EQ(stored()->expires_at_ms, now() + c.lifetime_ms);
    }
}

TEST(TokenExpiry, saturates_and_treats_negative_or_absurd_lifetimes_as_absent) {
    struct Case {
        std::int64_t now;
        std::optional<std::int64_t> expires_in;
        std::int64_t at;
    };
    // The time is in milliseconds and the lifetime in seconds: 1'000 + 60 × 1000 = 61'000. Near
    // the top, INT64_MAX - 10 plus 3'600'000 would overflow, so the result stops at INT64_MAX.
    const std::vector<Case> cases{
        {1'000, 60, 61'000},
        {1'000, std::nullopt, 3'601'000},
        {1'000, -1, 3'601'000},
        {1'000, INT64_MAX, 3'601'000},
        {1'000, kMaxExpiresInSeconds + 1, 3'601'000},
        {INT64_MAX - 10, 3600, INT64_MAX},
        {INT64_MAX, std::nullopt, INT64_MAX},
        {INT64_MIN, 0, INT64_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(expiry_after(c.now, c.expires_in), c.at) << c.now;
}

TEST_F(TokenTest, auth_config_status_is_only_logged_and_its_shape_and_authority_are_checked) {
    // Fetches anew at each call, so replacing the server's reply between calls is enough to try
    // another answer.
    auto fetch = [&] {
        return test::co_run(app().runtime().get_executor(), fetch_auth_config(app(), server_.base_url()));
    };
    server_.reply("GET", "/api/v1/auth/config", Reply::json(identity_.auth_config(), 503));
    log::Capture capture;
    // A readable body is accepted even with status 503; the error status leaves a trace in the log
    // and nothing more.
    ASSERT_TRUE(fetch());
    EXPECT_NE(capture.text().find("config de auth: backend respondeu erro"), std::string::npos);

    auto no_scopes = identity_.auth_config();
    no_scopes.erase("scopes");
    server_.reply("GET", "/api/v1/auth/config", Reply::json(no_scopes));
    EXPECT_EQ(fetch().error().code(), "config");
    EXPECT_NE(capture.text().find("config de auth: resposta ilegível"), std::string::npos);

    auto empty_scopes = identity_.auth_config();
    // An empty list is valid and joins to an empty string, whereas the missing key above is an
    // error.
    empty_scopes["scopes"] = nlohmann::json::array();
    server_.reply("GET", "/api/v1/auth/config", Reply::json(empty_scopes));
    ASSERT_TRUE(fetch());
    EXPECT_EQ(join_scopes(fetch()->scopes), "");

    auto plain = identity_.auth_config();
    // An authority without https is refused, although the rest of the answer is well formed.
    plain["authority"] = "http://login.example.com/tenant";
    server_.reply("GET", "/api/v1/auth/config", Reply::json(plain));
    EXPECT_EQ(fetch().error().code(), "config");
    // The parameters are requested without an authorization header, as they are needed before
    // anybody has a token.
    EXPECT_TRUE(server_.requests_to("/api/v1/auth/config").back().header("authorization") == std::nullopt);
}

TEST_F(TokenTest, tokens_never_reach_the_log) {
    log::Capture capture;
    auto s = test::sign_in_directly(app_, identity_, -10s);
    auto r = token();
    ASSERT_TRUE(r);
    // Two paths are covered: the successful renewal above, then a refused one. The two-hour step
    // makes the renewed token stale, so that the second call really contacts the provider.
    identity_.refuse_next_refresh(400, "invalid_grant", "AADSTS70008: expired");
    app_.manual_clock()->advance(2h);
    (void)token();
    // Guards against an empty pass: if nothing had been logged, the search for secrets would
    // succeed without showing anything.
    EXPECT_FALSE(capture.records().empty());
    for (const auto& secret : {*s.id_token, *s.refresh_token, *r, identity_.current_refresh_token()})
        EXPECT_EQ(capture.text().find(secret), std::string::npos) << secret;
}

// --- the access token for Microsoft Graph ------------------------------------------------------

TEST_F(TokenTest, the_access_token_is_judged_by_its_stored_expiry_60001_ms_is_fresh_60000_is_not) {
    // The margin is the same 60 s as for the id token, but counted in milliseconds from the stored
    // expiry. One millisecond above it the stored token is returned without a request.
    access_left(60'001);
    EXPECT_EQ(*access(), "at-initial");
    EXPECT_TRUE(server_.requests().empty());

    // Renewed although the id token is still fresh for the backend.
    auto old = access_left(60'000);
    auto renewed = access();
    ASSERT_TRUE(renewed) << renewed.error().code();
    EXPECT_NE(*renewed, "at-initial");
    EXPECT_EQ(refreshes(), 1);
    auto form = server_.requests_to("/" + identity_.tenant_id + "/oauth2/v2.0/token").back().form_params();
    std::vector<std::string> names;
    for (const auto& [name, value] : form) names.push_back(name);
    // Comparing the full list of names also shows that nothing else is sent, a client secret for
    // instance.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "grant_type", "refresh_token", "scope"}));
    EXPECT_EQ(stored()->access_token, *renewed);
    EXPECT_EQ(stored()->expires_at_ms, now() + 3'600'000);
    EXPECT_EQ(*token(), *stored()->id_token);  // the renewed id token, no second request
    EXPECT_EQ(*access(), *renewed);
    EXPECT_EQ(refreshes(), 1);
}

TEST_F(TokenTest, a_renewal_by_either_getter_is_what_the_other_reads_next) {
    // The id getter renews a stale id token; the access token it brought is then used as is.
    test::sign_in_directly(app_, identity_, -10s);  // access token stored as long expired
    ASSERT_TRUE(token());
    EXPECT_EQ(refreshes(), 1);
    EXPECT_EQ(*access(), stored()->access_token);
    EXPECT_EQ(refreshes(), 1);

    // Both stale an hour later: the access getter renews, and the id getter takes its id token.
    app_.manual_clock()->advance(1h);
    auto renewed = access();
    ASSERT_TRUE(renewed);
    EXPECT_EQ(refreshes(), 2);
    EXPECT_EQ(*token(), *stored()->id_token);
    EXPECT_EQ(refreshes(), 2);
}

TEST_F(TokenTest, stale_callers_of_both_getters_share_one_token_request) {
    test::sign_in_directly(app_, identity_, -10s);
    identity_.token_delay = 200ms;
    std::vector<std::future<AuthResult<std::string>>> ids, accesses;
    for (int i = 0; i < 3; ++i) {
        // The two kinds of caller are started alternately, so both meet the same pending request
        // whichever gets the lock first.
        accesses.push_back(asio::co_spawn(app().runtime(), valid_access_token(app()), asio::use_future));
        ids.push_back(
            asio::co_spawn(app().runtime(), valid_id_token(app(), app().settings().backend_url), asio::use_future));
    }
    std::vector<std::string> access_tokens, id_tokens;
    // A failed call becomes the text "failed", which then shows up as a mismatch below instead of
    // an exception on reading an absent value.
    for (auto& c : accesses) access_tokens.push_back(c.get().value_or("failed"));
    for (auto& c : ids) id_tokens.push_back(c.get().value_or("failed"));
    EXPECT_EQ(refreshes(), 1);
    auto renewed = stored();
    for (const auto& t : access_tokens) EXPECT_EQ(t, renewed->access_token);
    for (const auto& t : id_tokens) EXPECT_EQ(t, renewed->id_token);
}

TEST_F(TokenTest, an_access_token_renewal_keeps_what_the_answer_leaves_out_and_needs_no_id_token) {
    auto old = test::sign_in_directly(app_, identity_, -10s);
    identity_.issue_refresh_token = false;
    identity_.issue_id_token = false;
    identity_.expires_in.reset();
    auto r = access();
    ASSERT_TRUE(r) << r.error().code();
    auto s = stored();
    EXPECT_EQ(*r, s->access_token);
    EXPECT_EQ(s->refresh_token, old.refresh_token);
    // The id token stays the stale one. The id getter would look at its age, but the access getter
    // returns the new access token regardless.
    EXPECT_EQ(s->id_token, old.id_token);
    EXPECT_EQ(s->expires_at_ms, now() + 3'600'000);
    EXPECT_EQ(s->email, old.email);

    // With no id token at all the access getter still answers.
    s->id_token.reset();
    test::with_access_expiry(app_, *s, 0);
    EXPECT_TRUE(access());

    // Nothing ties an id token renewed then to the session's user: it is not taken into it.
    identity_.issue_id_token = true;
    // With no stored id token there is no subject to compare with. The renewal still delivers its
    // access token, and the id token of the other user is dropped.
    identity_.claims["sub"] = "outro-usuario";
    test::with_access_expiry(app_, *stored(), 0);
    EXPECT_TRUE(access());
    EXPECT_EQ(stored()->id_token, std::nullopt);
}

TEST_F(TokenTest, access_token_failures) {
    // Each case builds its own starting state through a function, because the provider's refusal
    // has to be set up just before the call that meets it.
    struct Case {
        std::string what;
        std::function<void()> arrange;
        std::string code;
        bool session_kept;
        int expired_events;
    };
    // With nobody signed in this getter reports "session_expired", where the id getter reports
    // "keychain", and no event is sent because no session ended. In the other cases the id token
    // has an hour left, so the failures come from the access token's renewal alone.
    std::vector<Case> cases{
        {"nobody signed in", [] {}, "session_expired", false, 0},
        {"no refresh token", [&] { test::sign_in_directly(app_, identity_, 3600s, /*with_refresh=*/false); },
         "session_expired", false, 1},
        {"invalid_grant",
         [&] {
             test::sign_in_directly(app_, identity_, 3600s);
             identity_.refuse_next_refresh(400, "invalid_grant", "AADSTS70008: expired");
         },
         "session_expired", false, 1},
        {"another refusal",
         [&] {
             test::sign_in_directly(app_, identity_, 3600s);
             identity_.refuse_next_refresh(400, "invalid_request", "AADSTS50011: mismatch");
         },
         "refresh", true, 0},
        {"unreadable answer",
         [&] {
             test::sign_in_directly(app_, identity_, 3600s);
             identity_.next_refresh_reply(Reply::json({{"token_type", "Bearer"}}));
         },
         "refresh", true, 0},
    };
    for (const auto& c : cases) {
        // Sessions kept by an earlier case would otherwise carry over; the first case in
        // particular relies on an empty store.
        ASSERT_TRUE(delete_stored_session(app()));
        app_.events().clear();
        c.arrange();
        // Must be read after arrange(), which stores the session that a temporary failure has to
        // leave untouched.
        auto before = stored();
        auto r = access();
        EXPECT_EQ(code(r), c.code) << c.what;
        EXPECT_EQ(stored().has_value(), c.session_kept) << c.what;
        if (c.session_kept) {
            EXPECT_EQ(stored(), before) << c.what;  // no expiry changed: the next call tries again
        }
        EXPECT_EQ(app_.events().named("auth:session-expired").size(), static_cast<std::size_t>(c.expired_events))
            << c.what;
    }
}

}  // namespace
}  // namespace zub::auth

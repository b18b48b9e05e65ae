#include "auth/token.hpp"

#include <mutex>

#include "auth/claims.hpp"
#include "auth/session.hpp"
#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "lib/http/client.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"

namespace zub::auth {
namespace {

namespace asio = boost::asio;

struct RefreshLock {
    async::AsyncMutex mutex;
};

// The decoded "exp" of the last id token seen, so the fast path decodes each token once.
struct ExpiryMemo {
    std::mutex mutex;
    std::string token;
    std::optional<std::int64_t> exp;
};

// The four refusals of the refresh token that end the session.
bool refused_for_good(std::string_view error) {
    return error == "invalid_grant" || error == "invalid_client" || error == "unauthorized_client" ||
           error == "interaction_required";
}

std::optional<std::int64_t> memo_exp(App& app, const std::string& token) {
    auto& memo = app.ensure<ExpiryMemo>();
    {
        std::lock_guard lock(memo.mutex);
        if (memo.token == token) return memo.exp;
    }
    auto claims = id_token_payload(token);
    std::optional<std::int64_t> exp = claims ? claims->exp : std::nullopt;
    std::lock_guard lock(memo.mutex);
    memo.token = token;
    memo.exp = exp;
    return exp;
}

bool fresh_at(App& app, const std::optional<std::string>& token, std::int64_t now) {
    if (!token) return false;
    auto exp = memo_exp(app, *token);
    if (!exp) return false;
    // exp × 1000 − now > 60,000, without overflowing on absurd values.
    if (*exp > INT64_MAX / 1000 || *exp < INT64_MIN / 1000) return *exp > 0;
    return *exp * 1000 - now > 60'000;
}

// Logged outside the coroutine: its field list is a braced list.
void refreshed_token_refused(const std::string& reason) {
    log::warn(kAuthTarget, "id_token do refresh recusado", {{"reason", reason}});
}
void stored_token_refused(const std::string& reason) {
    log::warn(kAuthTarget, "id_token da sessão recusado — exigindo login novo", {{"reason", reason}});
}

std::string content_type_of(const http::Head& head) {
    auto value = head.header("content-type");
    if (!value) return {};
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return {};
    return *value;
}

asio::awaitable<AuthResult<AuthConfig>> fetch_auth_config_with(App& app, std::string backend_url,
                                                               http::ClientOptions options);
enum class Wanted;
std::optional<std::string> session_subject_problem(const std::optional<std::string>& id_token, Wanted wanted);

// An answer whose id token is refused still rotated the refresh token: the identity platform may
// already have consumed the one sent, so the session keeps the new one (and nothing else of the
// answer); otherwise the next renewal would present a spent token and lose the grant.
asio::awaitable<AuthResult<void>> keep_rotated_refresh_token(App& app, const StoredSession& old,
                                                             const std::optional<std::string>& rotated) {
    if (!rotated || rotated == old.refresh_token) co_return AuthResult<void>{};
    StoredSession kept = old;
    kept.refresh_token = rotated;
    co_return co_await async::on_pool(app.blocking(), [&app, &kept] { return save_stored_session(app, kept); });
}

// Asks the identity platform for new tokens with the session's refresh token and saves the renewed
// session. Called with the refresh lock held and a session that has a refresh token: every request
// here gets the token requests' total time-out, so a backend or identity platform that accepts
// the connection and never answers cannot keep the lock (and with it logout and sign-in) waiting.
asio::awaitable<AuthResult<StoredSession>> refresh(App& app, std::string backend_url, const StoredSession& old) {
    auto config = co_await fetch_auth_config_with(app, std::move(backend_url), token_client_options(app));
    if (!config) co_return std::unexpected(config.error());

    http::Client client(app, token_client_options(app));
    // Built outside the co_await (see `async::on_pool`).
    std::vector<std::pair<std::string, std::string>> form{
        {"client_id", config->client_id},
        {"grant_type", "refresh_token"},
        {"refresh_token", *old.refresh_token},
        {"scope", join_scopes(config->scopes)},
    };
    auto answer = co_await client.send(http::Request::form(token_address(*config), form));
    if (!answer) {
        log::warn(kAuthTarget, "refresh: Entra inacessível", {{"error", http::describe_http_error(answer.error())}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::Network));
    }
    if (!answer->head.success()) {
        auto summary = oauth_error_summary(answer->body);
        log::warn(kAuthTarget, "Entra recusou o refresh",
                  {{"status", std::to_string(answer->status())}, {"error", summary.error}, {"aadsts", summary.aadsts}});
        if (refused_for_good(summary.error)) {
            co_await async::on_pool(app.blocking(), [&app] { expire_session(app); });
            co_return std::unexpected(AuthError::of(AuthError::Kind::SessionExpired));
        }
        std::string detail = summary.aadsts.empty() ? summary.error + " (HTTP " + std::to_string(answer->status()) + ")"
                                                    : summary.error + " \u00b7 " + summary.aadsts + " (HTTP " +
                                                          std::to_string(answer->status()) + ")";
        co_return std::unexpected(AuthError::refresh(std::move(detail)));
    }
    auto parsed = json::read_text<TokenResponse>(answer->body);
    if (!parsed) {
        log::warn(kAuthTarget, "refresh: resposta ilegível",
                  {{"error", "corpo inválido: " + json_error_text(parsed.error())}});
        co_return std::unexpected(AuthError::refresh("resposta inválida do Entra"));
    }
    std::int64_t now = app.clock().system_now_ms();
    // A renewed id token is checked as the sign-in checks it, and must be the same user's; one that
    // no id token of the session can be compared with is not taken.
    if (!old.id_token) parsed->id_token.reset();
    if (parsed->id_token) {
        if (auto problem = id_token_problem(*parsed->id_token, *config, now, old.id_token)) {
            refreshed_token_refused(*problem);
            auto kept = co_await keep_rotated_refresh_token(app, old, parsed->refresh_token);
            if (!kept) co_return std::unexpected(kept.error());
            co_return std::unexpected(AuthError::of(AuthError::Kind::IdToken));
        }
    }

    StoredSession next;
    next.access_token = parsed->access_token;
    next.refresh_token = parsed->refresh_token ? parsed->refresh_token : old.refresh_token;
    next.id_token = parsed->id_token ? parsed->id_token : old.id_token;
    next.expires_at_ms = expiry_after(now, parsed->expires_in);
    next.name = old.name;
    next.email = old.email;
    auto saved = co_await async::on_pool(app.blocking(), [&app, &next] { return save_stored_session(app, next); });
    if (!saved) co_return std::unexpected(saved.error());
    co_return next;
}

// What a getter judges and hands out: the id token by its own "exp" claim, the access token by
// the session's stored expiry. Both want more than 60 s left.
enum class Wanted { id_token, access_token };

bool access_token_fresh(std::int64_t expires_at_ms, std::int64_t now) {
    std::int64_t left = 0;
    if (__builtin_sub_overflow(expires_at_ms, now, &left)) return expires_at_ms > now;
    return left > 60'000;
}

bool fresh(App& app, const StoredSession& session, Wanted wanted, std::int64_t now) {
    if (wanted == Wanted::access_token) return access_token_fresh(session.expires_at_ms, now);
    return fresh_at(app, session.id_token, now);
}

AuthResult<std::string> hand_out(const StoredSession& session, Wanted wanted) {
    if (wanted == Wanted::access_token) return session.access_token;
    if (!session.id_token) return std::unexpected(AuthError::of(AuthError::Kind::IdToken));
    return *session.id_token;
}

// The slow path both getters share: one renewal at a time for the App; whoever waited reads what
// the one before saved, so a renewal by either getter serves the other too.
asio::awaitable<AuthResult<std::string>> renew_under_lock(App& app, std::string backend_url, Wanted wanted) {
    auto guard = co_await token_refresh_lock(app).lock();
    auto stored = co_await async::on_pool(app.blocking(), [&app] { return load_stored_session(app); });
    if (!stored) co_return std::unexpected(stored.error());
    if (!*stored) co_return std::unexpected(AuthError::of(AuthError::Kind::SessionExpired));
    const StoredSession& current = **stored;
    if (fresh(app, current, wanted, app.clock().system_now_ms())) co_return hand_out(current, wanted);
    if (!current.refresh_token) {
        log::warn(kAuthTarget, "sessão sem refresh_token — exigindo login novo");
        co_await async::on_pool(app.blocking(), [&app] { expire_session(app); });
        co_return std::unexpected(AuthError::of(AuthError::Kind::SessionExpired));
    }
    // A session stored before the subject was required names no user a renewal could be held to:
    // any account's tokens would pass for it, so it ends as the sign-in would have refused it.
    if (auto problem = session_subject_problem(current.id_token, wanted)) {
        stored_token_refused(*problem);
        co_await async::on_pool(app.blocking(), [&app] { expire_session(app); });
        co_return std::unexpected(AuthError::of(AuthError::Kind::SessionExpired));
    }
    auto renewed = co_await refresh(app, std::move(backend_url), current);
    if (!renewed) co_return std::unexpected(renewed.error());
    // Right after a renewal the token is handed out as issued, without a second freshness test.
    co_return hand_out(*renewed, wanted);
}

// The quick path both getters share once the session is in hand: the cached session (read from
// the store only while the cache is empty), else the renewal.
asio::awaitable<AuthResult<std::string>> valid_token(App& app, std::string backend_url, Wanted wanted,
                                                     AuthError::Kind nobody_signed_in) {
    auto session = co_await async::on_pool(app.blocking(), [&app] { return cached_session(app); });
    if (!session) co_return std::unexpected(session.error());
    if (!*session) co_return std::unexpected(AuthError::of(nobody_signed_in));
    if (fresh(app, **session, wanted, app.clock().system_now_ms())) co_return hand_out(**session, wanted);
    co_return co_await renew_under_lock(app, std::move(backend_url), wanted);
}

}  // namespace

std::expected<AuthConfig, std::string> AuthConfig::from_json(const json::json& value) {
    auto r = json::RecordReader::object(value, "AuthConfig");
    AuthConfig c;
    c.tenant_id = r.required<std::string>("tenant_id");
    c.client_id = r.required<std::string>("client_id");
    c.authority = r.required<std::string>("authority");
    c.scopes = r.list<std::string>("scopes");
    return r.finish(std::move(c));
}

std::expected<TokenResponse, std::string> TokenResponse::from_json(const json::json& value) {
    auto r = json::RecordReader::object(value, "TokenResponse");
    TokenResponse t;
    t.access_token = r.required<std::string>("access_token");
    t.refresh_token = r.optional<std::string>("refresh_token");
    t.id_token = r.optional<std::string>("id_token");
    t.expires_in = r.optional<std::int64_t>("expires_in");
    return r.finish(std::move(t));
}

std::string join_scopes(const std::vector<std::string>& scopes) {
    std::string out;
    for (const auto& s : scopes) {
        if (!out.empty()) out += ' ';
        out += s;
    }
    return out;
}

std::string token_address(const AuthConfig& config) {
    return config.authority + "/oauth2/v2.0/token";
}
std::string authorize_address(const AuthConfig& config) {
    return config.authority + "/oauth2/v2.0/authorize";
}

async::AsyncMutex& token_refresh_lock(App& app) {
    return app.ensure<RefreshLock>().mutex;
}

http::ClientOptions token_client_options(App& app) {
    http::ClientOptions options;
    options.connect_timeout = app.settings().token_connect_timeout;
    options.total_timeout = app.settings().token_total_timeout;
    return options;
}

std::string expected_issuer(const AuthConfig& config) {
    std::string_view authority = config.authority;
    auto scheme_end = authority.find("://");
    auto host_end = scheme_end == std::string_view::npos ? std::string_view::npos : authority.find('/', scheme_end + 3);
    std::string origin(authority.substr(0, host_end));
    return origin + "/" + config.tenant_id + "/v2.0";
}

namespace {

// The payload of an id token as a JSON object, or why it is not one.
std::expected<json::json, std::string> claims_object(std::string_view id_token) {
    auto first = id_token.find('.');
    if (first == std::string_view::npos) return std::unexpected("id_token sem payload");
    auto rest = id_token.substr(first + 1);
    auto payload = base64url_decode(rest.substr(0, rest.find('.')));
    if (!payload) return std::unexpected("payload do id_token não é base64url");
    auto claims = json::parse_strict(*payload);
    if (!claims || !claims->is_object()) return std::unexpected("claims do id_token ilegíveis");
    return std::move(*claims);
}

std::optional<std::string> text_claim(const json::json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return a < 0 ? INT64_MIN : INT64_MAX;
    return sum;
}

// A time claim (whole seconds since the epoch) in milliseconds, saturated: none when absent or
// null; unreadable when it is not a whole number.
struct TimeClaim {
    bool present = false;
    bool readable = true;
    std::int64_t ms = 0;
};

TimeClaim time_claim(const json::json& claims, const char* name) {
    auto it = claims.find(name);
    if (it == claims.end() || it->is_null()) return {};
    if (!it->is_number_integer()) return {true, false, 0};
    std::int64_t seconds = 0;
    if (it->is_number_unsigned())
        seconds =
            it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : it->get<std::int64_t>();
    else
        seconds = it->get<std::int64_t>();
    std::int64_t ms = 0;
    if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) ms = seconds < 0 ? INT64_MIN : INT64_MAX;
    return {true, true, ms};
}

std::optional<std::string> issuer_problem(const json::json& claims, const AuthConfig& config) {
    bool audience = false;
    if (auto aud = claims.find("aud"); aud != claims.end()) {
        if (aud->is_string()) audience = aud->get<std::string>() == config.client_id;
        if (aud->is_array())
            for (const auto& a : *aud)
                if (a.is_string() && a.get<std::string>() == config.client_id) audience = true;
    }
    if (!audience) return "aud do id_token não é este aplicativo";
    if (text_claim(claims, "tid") != config.tenant_id) return "tid do id_token não é o tenant configurado";
    if (text_claim(claims, "iss") != expected_issuer(config)) return "iss do id_token não é o emissor do tenant";
    return std::nullopt;
}

constexpr std::string_view kNoSubject = "sub do id_token ausente ou ilegível";

// OpenID Connect requires the subject: without one, nothing ties this token to the user a later
// renewal must name, so any user's token would pass for the session's.
std::optional<std::string> subject_problem(const json::json& claims) {
    auto sub = text_claim(claims, "sub");
    if (!sub || sub->empty()) return std::string(kNoSubject);
    return std::nullopt;
}

// The session's own id token names its user, or the reason the sign-in gives for one that does not.
// A session without any id token still serves the access token (no id token it renews is taken
// into it), but never the id token.
std::optional<std::string> session_subject_problem(const std::optional<std::string>& id_token, Wanted wanted) {
    if (!id_token) return wanted == Wanted::id_token ? std::optional<std::string>(kNoSubject) : std::nullopt;
    auto claims = claims_object(*id_token);
    if (!claims) return claims.error();
    return subject_problem(*claims);
}

// Valid now, give or take the clock allowance: not expired, not before its time, not issued in
// the future. A token without "exp" would never count as fresh.
std::optional<std::string> time_problem(const json::json& claims, std::int64_t now) {
    auto exp = time_claim(claims, "exp");
    if (!exp.present || !exp.readable) return "exp do id_token ausente ou ilegível";
    if (saturating_add(exp.ms, kIdTokenClockAllowanceMs) <= now) return "id_token expirado";
    auto nbf = time_claim(claims, "nbf");
    if (!nbf.readable) return "nbf do id_token ilegível";
    if (nbf.present && nbf.ms > saturating_add(now, kIdTokenClockAllowanceMs)) return "id_token ainda não vale (nbf)";
    auto iat = time_claim(claims, "iat");
    if (!iat.readable) return "iat do id_token ilegível";
    if (iat.present && iat.ms > saturating_add(now, kIdTokenClockAllowanceMs))
        return "id_token emitido no futuro (iat)";
    return std::nullopt;
}

// A renewed id token names the session's user: the same subject in the same tenant.
std::optional<std::string> same_user_problem(const json::json& claims, std::string_view session_id_token) {
    auto session = claims_object(session_id_token);
    if (!session) return session.error();
    if (text_claim(claims, "sub") != text_claim(*session, "sub")) return "sub do id_token renovado não é o da sessão";
    if (auto tid = text_claim(*session, "tid"); tid && text_claim(claims, "tid") != tid)
        return "tid do id_token renovado não é o da sessão";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> id_token_problem(std::string_view id_token, const AuthConfig& config, std::int64_t now_ms,
                                            std::optional<std::string_view> session_id_token) {
    auto claims = claims_object(id_token);
    if (!claims) return claims.error();
    if (auto problem = issuer_problem(*claims, config)) return problem;
    if (auto problem = subject_problem(*claims)) return problem;
    if (auto problem = time_problem(*claims, now_ms)) return problem;
    if (session_id_token) return same_user_problem(*claims, *session_id_token);
    return std::nullopt;
}

std::int64_t expiry_after(std::int64_t now_ms, std::optional<std::int64_t> expires_in) {
    std::int64_t lifetime_ms = 3'600'000;
    if (expires_in && *expires_in >= 0 && *expires_in <= kMaxExpiresInSeconds) lifetime_ms = *expires_in * 1000;
    std::int64_t at = 0;
    if (__builtin_add_overflow(now_ms, lifetime_ms, &at)) return now_ms < 0 ? INT64_MIN : INT64_MAX;
    return at;
}

asio::awaitable<AuthResult<AuthConfig>> fetch_auth_config(App& app, std::string backend_url) {
    co_return co_await fetch_auth_config_with(app, std::move(backend_url), http::ClientOptions{});
}

namespace {

asio::awaitable<AuthResult<AuthConfig>> fetch_auth_config_with(App& app, std::string backend_url,
                                                               http::ClientOptions options) {
    http::Client client(app, options);
    auto answer = co_await client.send(http::Request::get(backend_url + "/api/v1/auth/config"));
    if (!answer) {
        log::warn(kAuthTarget, "config de auth: backend inacessível",
                  {{"error", http::describe_http_error(answer.error())}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::Config));
    }
    std::string status = std::to_string(answer->status());
    std::string content_type = content_type_of(answer->head);
    if (!answer->head.success()) {
        log::warn(kAuthTarget, "config de auth: backend respondeu erro",
                  {{"status", status}, {"content_type", content_type}});
    }
    auto config = json::read_text<AuthConfig>(answer->body);
    if (!config) {
        log::warn(kAuthTarget, "config de auth: resposta ilegível",
                  {{"status", status},
                   {"content_type", content_type},
                   {"error", "corpo inválido: " + json_error_text(config.error())}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::Config));
    }
    // The sign-in and the token requests go to this address: it must be https.
    auto rule = app.settings().allow_loopback_http ? http::UrlRule::https_or_loopback : http::UrlRule::https_only;
    if (auto refused = http::refuse_url(config->authority, rule)) {
        log::warn(kAuthTarget, "config de auth: autoridade recusada", {{"error", *refused}});
        co_return std::unexpected(AuthError::of(AuthError::Kind::Config));
    }
    co_return std::move(*config);
}

}  // namespace

std::optional<std::string> fresh_cached_id_token(App& app) {
    auto cached = peek_cached_id_token(app);
    if (!cached.cached || !cached.id_token) return std::nullopt;
    if (!fresh_at(app, cached.id_token, app.clock().system_now_ms())) return std::nullopt;
    return std::move(cached.id_token);
}

asio::awaitable<AuthResult<std::string>> valid_id_token(App& app, std::string backend_url) {
    // Fast path: the cached session, no lock of ours, no I/O once the cache is filled.
    if (auto token = fresh_cached_id_token(app)) co_return std::move(*token);
    co_return co_await valid_token(app, std::move(backend_url), Wanted::id_token, AuthError::Kind::Keychain);
}

asio::awaitable<AuthResult<std::string>> valid_access_token(App& app) {
    co_return co_await valid_token(app, app.settings().backend_url, Wanted::access_token,
                                   AuthError::Kind::SessionExpired);
}

}  // namespace zub::auth

#pragma once
// The backend token: the sign-in parameters handed out by the backend, the identity platform's
// token answer, `valid_id_token`, the only way to obtain a token for the backend, and
// `valid_access_token`, the access token for Microsoft Graph. Both renew the same session; refreshes
// are serialised for the whole App by `token_refresh_lock`; the sign-in save and `logout` take
// the same lock so a refresh finishing late cannot bring back a session that was replaced or
// removed. Log lines go to zub_desktop_lib::auth and never hold a token.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/auth_error.hpp"
#include "lib/async/mutex.hpp"
#include "lib/json/strict.hpp"

namespace zub {
class App;
}

namespace zub::http {
struct ClientOptions;
}

namespace zub::auth {

/// GET /auth/config: the sign-in parameters.
struct AuthConfig {
    std::string tenant_id;
    std::string client_id;
    std::string authority;  ///< the identity platform's base address for the tenant
    std::vector<std::string> scopes;
    static std::expected<AuthConfig, std::string> from_json(const json::json& value);
};

/// The token endpoint's answer (code exchange and refresh).
struct TokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::optional<std::int64_t> expires_in;  ///< seconds
    static std::expected<TokenResponse, std::string> from_json(const json::json& value);
};

/// The scopes joined with single spaces, in order.
std::string join_scopes(const std::vector<std::string>& scopes);
/// authority + "/oauth2/v2.0/token".
std::string token_address(const AuthConfig& config);
/// authority + "/oauth2/v2.0/authorize".
std::string authorize_address(const AuthConfig& config);

/// The App's one refresh lock (created on first use).
async::AsyncMutex& token_refresh_lock(App& app);

/// Reads the sign-in parameters from backend_url + "/api/v1/auth/config" (no Authorization
/// header; a non-2xx status is only logged). Every failure is Config, as is an authority that is
/// not https (plain http passes only to loopback when the test setting allows it).
boost::asio::awaitable<AuthResult<AuthConfig>> fetch_auth_config(App& app, std::string backend_url);

/// The tenant's v2.0 issuer: the authority's scheme and host, "/", the tenant id, "/v2.0".
std::string expected_issuer(const AuthConfig& config);

/// How far the identity platform's clock and ours may disagree when an id token's "exp", "nbf"
/// and "iat" are judged.
inline constexpr std::int64_t kIdTokenClockAllowanceMs = 5 * 60 * 1000;

/// Why `id_token` is refused, or none when it is accepted. It must be issued for this application
/// by the configured tenant: "aud" (a text or a list of texts) names the client id, "tid" is the
/// tenant id and "iss" the tenant's v2.0 issuer; and it must name its user: "sub", a non-empty
/// text. It must be valid at `now_ms` within kIdTokenClockAllowanceMs: "exp" (whole seconds,
/// required) not that far behind, "nbf" and "iat" (whole seconds, when present) not that far
/// ahead. A renewal passes the session's own id token as `session_id_token`: the new one must
/// then carry the same "sub" as it does, and its "tid" when it has one (a session token that
/// cannot be read is a reason of its own). The reason never holds the token. Logs nothing.
std::optional<std::string> id_token_problem(std::string_view id_token, const AuthConfig& config, std::int64_t now_ms,
                                            std::optional<std::string_view> session_id_token = std::nullopt);

/// The longest token lifetime taken from "expires_in"; a longer (or negative) one is treated as
/// absent.
inline constexpr std::int64_t kMaxExpiresInSeconds = 7 * 24 * 3600;
/// When tokens issued at `now_ms` with this "expires_in" stop being valid: now + expires_in × 1000,
/// or now + 3,600,000 when it is absent, negative or longer than kMaxExpiresInSeconds; the sum
/// saturates instead of overflowing.
std::int64_t expiry_after(std::int64_t now_ms, std::optional<std::int64_t> expires_in);

/// An id token valid for more than 60 s more, refreshed when needed (one refresh at a time for
/// the App). With a fresh cached session it answers without I/O. Failures: Keychain (nobody
/// signed in, store failure), SessionExpired (refused for good, no refresh token, or a session
/// whose own id token names no user by a usable "sub", refused with the sign-in's reason: the
/// session is deleted and "auth:session-expired" emitted), Config, Network, Refresh, IdToken (also a
/// renewed id token that fails `id_token_problem`: the session stays as it was but for the
/// answer's rotated refresh token, the only one that still works). Every request of a renewal has
/// the token requests' total time-out, so the refresh lock is never held longer.
boost::asio::awaitable<AuthResult<std::string>> valid_id_token(App& app, std::string backend_url);

/// The session's access token (for Microsoft Graph) while its stored expiry lies more than 60 s
/// ahead, else renewed by the same refresh as `valid_id_token`, under the same lock, so a renewal
/// by either getter is what the other reads next. Never decodes a token and never fails for a
/// missing id token (a renewal then takes no id token into the session: none could be tied to its
/// user). Failures: SessionExpired (nobody signed in: no event; refused for good, no refresh
/// token, or an id token without a usable "sub": deleted and "auth:session-expired" emitted),
/// Keychain (store failure), Config, Network, Refresh.
boost::asio::awaitable<AuthResult<std::string>> valid_access_token(App& app);

/// The fast path alone: the cached session's id token when it is fresh, else none. Never does
/// I/O (a cache that is still empty gives none). For the benchmark and callers that must not wait.
std::optional<std::string> fresh_cached_id_token(App& app);

/// The client options of the identity platform's token endpoint: it is called while the refresh
/// lock is held, so it gets a total time-out besides the connect time-out.
http::ClientOptions token_client_options(App& app);

}  // namespace zub::auth

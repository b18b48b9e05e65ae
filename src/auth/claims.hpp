#pragma once
// Id-token claims (read without checking the signature: the token only ever comes from the
// identity platform's token endpoint over TLS), the freshness test of the stored id token, the
// PKCE values of one sign-in (RFC 7636, method S256) and the wall clock in milliseconds.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_error.hpp"
#include "lib/json/strict.hpp"

namespace zub::auth {

struct StoredSession;

struct IdTokenClaims {
    std::optional<std::string> email;
    std::optional<std::string> name;
    std::optional<std::string> preferred_username;
    std::optional<std::int64_t> exp;  ///< seconds since the Unix epoch

    bool operator==(const IdTokenClaims&) const = default;
    static std::expected<IdTokenClaims, std::string> from_json(const json::json& value);
};

/// The claims in the token's second dot-separated part, or a Portuguese reason ("id_token sem
/// payload (...)", "payload do id_token não é base64url", "claims do id_token ilegíveis: ...").
/// Logs nothing; the reason never contains the token.
std::expected<IdTokenClaims, std::string> id_token_payload(std::string_view id_token);

/// Same, for the sign-in: a reason is logged (WARN "id_token do login ilegível") and gives IdToken.
AuthResult<IdTokenClaims> decode_id_token_claims(std::string_view id_token);

/// True when the session's id token stays valid for more than 60 s after `now_ms`
/// (exp × 1000 − now > 60,000). No token, unreadable claims or no "exp": false. Logs nothing.
bool id_token_fresh(const StoredSession& session, std::int64_t now_ms);

/// Wall-clock milliseconds since the Unix epoch (whole seconds × 1000 + whole milliseconds);
/// 0 before the epoch.
std::int64_t now_ms();

struct PkceValues {
    std::string verifier;   ///< 32 random bytes, base64url: 43 characters
    std::string challenge;  ///< SHA-256 of the verifier's text, base64url: 43 characters
    std::string state;      ///< 16 random bytes, base64url: 22 characters
};

/// New values from the system's secure random source. Fails (with OpenSSL's text) only when the
/// random source does.
std::expected<PkceValues, std::string> pkce_values();

/// The S256 challenge of a verifier: base64url(SHA-256(verifier)) without padding.
std::string pkce_challenge(std::string_view verifier);

/// Base64url without padding (RFC 4648 §5), as text (lib/base64 underneath).
std::string base64url_encode(std::string_view bytes);
/// Strict base64url: "=" and stray characters refused, as are unused low bits that are not zero
/// and a length that leaves one character over. Answers the bytes as text.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace zub::auth

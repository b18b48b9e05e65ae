/*
 * Reads the claims out of an ID token, judges whether a stored token can still be used, and makes
 * the random values for a PKCE sign-in. Both decode_id_token_claims and id_token_fresh rely on
 * id_token_payload, which decodes only the token's middle part; the first logs why it failed, the
 * second just answers false.
 */
#include "auth/claims.hpp"

#include <array>
#include <chrono>

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include "auth/session.hpp"
#include "lib/base64.hpp"
#include "lib/json/read_error.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"

namespace zub::auth {
namespace {

std::expected<std::string, std::string> random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    // RAND_bytes reports success only with 1; on any other result the buffer is dropped and
    // OpenSSL's error text is returned.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        return std::unexpected(std::string(text));
    }
    return bytes;
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
    return base64::encode_url(bytes);
}

std::optional<std::string> base64url_decode(std::string_view text) {
    auto bytes = base64::decode_url(text);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

std::expected<IdTokenClaims, std::string> IdTokenClaims::from_json(const json::json& value) {
    auto r = json::RecordReader::object(value, "IdTokenClaims");
    IdTokenClaims out;
    out.email = r.optional<std::string>("email");
    out.name = r.optional<std::string>("name");
    out.preferred_username = r.optional<std::string>("preferred_username");
    out.exp = r.optional<std::int64_t>("exp");
    return r.finish(std::move(out));
}

std::expected<IdTokenClaims, std::string> id_token_payload(std::string_view id_token) {
    auto first_dot = id_token.find('.');
    if (first_dot == std::string_view::npos)
        return std::unexpected("id_token sem payload (esperava três partes separadas por ponto)");
    std::string_view payload = id_token.substr(first_dot + 1);
    // For "a.b.c" the line above leaves "b.c", and this one cuts it to "b".
    payload = payload.substr(0, payload.find('.'));
    auto bytes = base64url_decode(payload);
    if (!bytes) return std::unexpected("payload do id_token não é base64url");
    auto claims = json::read_text<IdTokenClaims>(*bytes);
    if (!claims) return std::unexpected("claims do id_token ilegíveis: " + json_error_text(claims.error()));
    return std::move(*claims);
}

AuthResult<IdTokenClaims> decode_id_token_claims(std::string_view id_token) {
    auto claims = id_token_payload(id_token);
    if (!claims) {
        // The reason goes only to the log; the caller gets the bare IdToken kind.
        log::warn(kAuthTarget, "id_token do login ilegível", {{"reason", claims.error()}});
        return auth_fail(AuthError::Kind::IdToken);
    }
    return std::move(*claims);
}

bool id_token_fresh(const StoredSession& session, std::int64_t now) {
    if (!session.id_token) return false;
    auto claims = id_token_payload(*session.id_token);
    // A token that cannot be read or has no `exp` counts as stale.
    if (!claims || !claims->exp) return false;
    // exp × 1000 − now > 60,000, without overflow: an exp beyond the range is far in the future
    // (or the past), which is what saturating gives.
    std::int64_t exp_ms = 0;
    if (__builtin_mul_overflow(*claims->exp, std::int64_t{1000}, &exp_ms)) return *claims->exp > 0;
    std::int64_t left = 0;
    // This can overflow only when the two values have opposite signs, so the sign of exp_ms
    // settles the answer.
    if (__builtin_sub_overflow(exp_ms, now, &left)) return exp_ms > 0;
    // With exp = 1,000 (1,000,000 ms), a `now` of 939,999 leaves 60,001 and is fresh; 940,000
    // leaves exactly 60,000 and is not.
    return left > 60'000;
}

std::int64_t now_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 gives 0 instead of a negative time.
    if (since.count() < 0) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Hashes the verifier's text as it will be sent, not the random bytes behind it, because the
// server repeats the hash over that text.
std::string pkce_challenge(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::expected<PkceValues, std::string> pkce_values() {
    // 32 bytes make 43 base64url characters without padding, the shortest verifier PKCE allows.
    auto verifier_bytes = random_bytes(32);
    if (!verifier_bytes) return std::unexpected(verifier_bytes.error());
    auto state_bytes = random_bytes(16);
    if (!state_bytes) return std::unexpected(state_bytes.error());
    PkceValues out;
    out.verifier = base64url_encode(*verifier_bytes);
    out.challenge = pkce_challenge(out.verifier);
    out.state = base64url_encode(*state_bytes);
    return out;
}

}  // namespace zub::auth

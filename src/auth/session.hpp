#pragma once
// The signed-in session kept in the credential store: its record and JSON text, the layout of
// its entries (an anchor "entra-session" holding the piece count, and pieces
// "entra-session.0", "entra-session.1", ... of 1000 characters each), the operations that read,
// write and delete it, and the process-wide cache in front of them (one per App).
//
// Every operation blocks on the credential store and may run on any thread; none holds the cache
// lock across a store call. Every failure is AuthError Keychain, logged under
// zub_desktop_lib::auth without any secret.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/auth_error.hpp"
#include "lib/json/read_error.hpp"

namespace zub {
class App;
namespace platform {
struct CredentialError;
}
}  // namespace zub

namespace zub::auth {

struct StoredSession {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::int64_t expires_at_ms = 0;  ///< when the access token stops being valid
    std::string name;
    std::string email;

    bool operator==(const StoredSession&) const = default;
    /// Reads the stored JSON object (unknown keys skipped; the tokens may be missing or null).
    static std::expected<StoredSession, std::string> from_json(const json::json& value);
};

/// The signed-in user as other areas see it (no tokens).
struct SessionUser {
    std::string name;
    std::string email;
    bool operator==(const SessionUser&) const = default;
};

inline constexpr std::string_view kAnchorAccount = "entra-session";
inline constexpr std::size_t kPieceChars = 1000;
inline constexpr std::string_view kSessionExpiredEvent = "auth:session-expired";

/// The compact JSON text with keys in the stored order ("access_token", "refresh_token",
/// "id_token", "expires_at_ms", "name", "email"); absent tokens as null. Fails on text that is
/// not UTF-8.
std::expected<std::string, json::ReadError> session_json_text(const StoredSession& session);
/// Reads a stored JSON text strictly (a key given twice is refused).
std::expected<StoredSession, json::ReadError> read_session_json(std::string_view text);

/// `text` cut into pieces of kPieceChars characters (code points); the last holds the rest.
/// An empty text gives no piece.
std::vector<std::string> pedacos_de_texto(std::string_view text);
/// The anchor's piece count: an optional "+" and decimal digits up to the largest unsigned
/// 64-bit value; the error is the reader's message.
std::expected<std::uint64_t, std::string> read_piece_count(std::string_view text);
/// The account name of piece `index`: "entra-session.<index>".
std::string piece_account(std::uint64_t index);

/// Reads the session from the store every time (the cache is neither read nor filled); none
/// when nothing is stored.
AuthResult<std::optional<StoredSession>> load_stored_session(App& app);
/// Replaces the stored session. The new pieces are written before the anchor that counts them,
/// and a failure part-way puts the overwritten pieces back, so the store holds either the old
/// or the new session. On success the cache holds a copy.
AuthResult<void> save_stored_session(App& app, const StoredSession& session);
/// Empties the cache and removes every entry of the session; succeeds when nothing is stored.
AuthResult<void> delete_stored_session(App& app);
/// The cached session, else the stored one (which then fills the cache); none when nothing is
/// stored.
AuthResult<std::optional<StoredSession>> cached_session(App& app);
/// What the cache holds of the id token, without touching the store: `cached` is false while the
/// cache is empty. Never blocks on I/O (the token getter's fast path).
struct CachedIdToken {
    bool cached = false;
    std::optional<std::string> id_token;
};
CachedIdToken peek_cached_id_token(App& app);
/// Replaces the cached value with a copy of `session`.
void cache_session(App& app, const StoredSession& session);
/// Name and e-mail of the cached session, or none.
AuthResult<std::optional<SessionUser>> session_user(App& app);
/// Deletes the session (failures ignored) and emits "auth:session-expired" (null payload)
/// through `app`. Never fails.
void expire_session(App& app);
/// Removes one entry of the session's service; a missing entry counts as removed.
AuthResult<void> delete_credential_entry(App& app, std::string_view account);
/// Logs WARN "keychain falhou" {action, error} and answers Keychain.
AuthError keychain_error(std::string_view action, const platform::CredentialError& error);

}  // namespace zub::auth

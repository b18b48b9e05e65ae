#include "auth/session.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/error.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "platform/credential_store.hpp"

namespace zub::auth {
namespace {

using platform::CredentialEntry;
using platform::CredentialError;
using platform::CredentialResult;

// The process-wide cached session of one App. The lock is held only to copy or replace.
// `generation` counts the saves and deletes that changed the store: a fill that read the store
// while one ran (it began before and ended after) must not cache what it read, or a session
// removed by sign-out or replaced by another sign-in would come back.
struct SessionCache {
    std::mutex mutex;
    std::optional<StoredSession> value;
    std::uint64_t generation = 0;
};

SessionCache& cache_of(App& app) {
    return app.ensure<SessionCache>();
}

// Replaces the cached value (none empties it) and marks the store as changed.
void store_changed(App& app, std::optional<StoredSession> value) {
    auto& cache = cache_of(app);
    std::lock_guard lock(cache.mutex);
    cache.value = std::move(value);
    ++cache.generation;
}

// How many pieces a sweep trusts an anchor for, and how far past the anchor's count it looks for
// pieces a longer session left behind. A session's text is a few thousand characters; an anchor
// counting more than this is damaged and is not used as a loop bound.
constexpr std::uint64_t kMaxPieces = 64;

constexpr std::string_view kOpen = "abrir";
constexpr std::string_view kReadAnchor = "ler âncora";
constexpr std::string_view kReadPiece = "ler pedaço";
constexpr std::string_view kWriteAnchor = "gravar âncora";
constexpr std::string_view kWritePiece = "gravar pedaço";
constexpr std::string_view kRemoveLeftover = "apagar pedaço antigo";

// One session entry of this App's store, opened (logs "abrir" on failure).
AuthResult<CredentialEntry> open_entry(App& app, std::string_view account) {
    auto entry = app.credentials().open(app.settings().identifier, account);
    if (!entry) return std::unexpected(keychain_error(kOpen, entry.error()));
    return std::move(*entry);
}

// Removes one entry: true when it existed, false when it was missing. Other failures are
// Keychain without a log line.
AuthResult<bool> remove_entry(App& app, std::string_view account) {
    auto entry = ZUB_TRY(open_entry(app, account));
    auto removed = app.credentials().remove(entry);
    if (removed) return true;
    if (removed.error().missing()) return false;
    return auth_fail(AuthError::Kind::Keychain);
}

// Writes one entry's text; `action` names the step in the log.
AuthResult<void> write_entry(App& app, std::string_view account, std::string_view text, std::string_view action) {
    auto entry = ZUB_TRY(open_entry(app, account));
    auto written = app.credentials().write(entry, text);
    if (!written) return std::unexpected(keychain_error(action, written.error()));
    return {};
}

// The anchor's count as a sweep uses it: a count beyond kMaxPieces comes from a damaged anchor
// and counts as 0 (the sweep then goes up to the first missing piece).
std::uint64_t trusted_count(std::uint64_t count) {
    return count > kMaxPieces ? 0 : count;
}

// Removes every piece of the session: those below the anchor's count whether or not one of them
// is missing, then those above it up to the first missing one (pieces a save could not tidy),
// at most kMaxPieces past the count. The first failure ends it.
AuthResult<void> remove_all_pieces(App& app, std::uint64_t count) {
    std::uint64_t below = trusted_count(count);
    for (std::uint64_t i = 0; i < below + kMaxPieces; ++i) {
        auto existed = ZUB_TRY(remove_entry(app, piece_account(i)));
        if (!existed && i >= below) break;
    }
    return {};
}

// Whether piece `index` exists; none when the store cannot tell.
std::optional<bool> piece_exists(App& app, std::uint64_t index) {
    auto entry = app.credentials().open(app.settings().identifier, piece_account(index));
    if (!entry) return std::nullopt;
    auto text = app.credentials().read(*entry);
    if (text) return true;
    if (text.error().missing()) return false;
    return std::nullopt;
}

// Removes the pieces an older, longer session left after the new last one `first`: those below
// the old count, then up to the first missing one. They are removed from the highest down, so a
// failure leaves a run that starts right at the new count, where sign-out's sweep finds it. A
// failure is logged and ends the tidying; the save stands.
void remove_leftovers(App& app, std::uint64_t first, std::uint64_t old_count) {
    std::uint64_t below = trusted_count(old_count);
    std::uint64_t top = first;  // one past the highest leftover
    for (std::uint64_t i = first; i < std::max(first, below) + kMaxPieces; ++i) {
        auto exists = piece_exists(app, i);
        if (exists.value_or(true))
            top = i + 1;
        else if (i >= below)
            break;
    }
    for (std::uint64_t i = top; i > first; --i) {
        auto entry = app.credentials().open(app.settings().identifier, piece_account(i - 1));
        if (!entry) {
            (void)keychain_error(kRemoveLeftover, entry.error());
            return;
        }
        auto removed = app.credentials().remove(*entry);
        if (!removed && !removed.error().missing()) {
            (void)keychain_error(kRemoveLeftover, removed.error());
            return;
        }
    }
}

// What a save overwrites, kept to put back when the save fails part-way.
struct Previous {
    std::vector<std::optional<std::string>> pieces;  ///< by index; none: absent or unreadable
};

// Puts back the pieces [0, written) as they were before the save: the old text where there was
// one, otherwise the new piece is removed. Best effort: the failure that caused it is already
// logged and answered.
void put_back(App& app, const Previous& previous, std::size_t written) {
    for (std::size_t i = 0; i < written; ++i) {
        auto entry = app.credentials().open(app.settings().identifier, piece_account(i));
        if (!entry) continue;
        if (i < previous.pieces.size() && previous.pieces[i]) {
            (void)app.credentials().write(*entry, *previous.pieces[i]);
        } else {
            (void)app.credentials().remove(*entry);
        }
    }
}

}  // namespace

std::expected<StoredSession, std::string> StoredSession::from_json(const json::json& value) {
    auto r = json::RecordReader::object(value, "StoredSession");
    StoredSession out;
    out.access_token = r.required<std::string>("access_token");
    out.refresh_token = r.optional<std::string>("refresh_token");
    out.id_token = r.optional<std::string>("id_token");
    out.expires_at_ms = r.required<std::int64_t>("expires_at_ms");
    out.name = r.required<std::string>("name");
    out.email = r.required<std::string>("email");
    return r.finish(std::move(out));
}

std::expected<std::string, json::ReadError> session_json_text(const StoredSession& session) {
    json::ordered_json value = json::ordered_json::object();
    value["access_token"] = session.access_token;
    value["refresh_token"] = session.refresh_token ? json::ordered_json(*session.refresh_token) : nullptr;
    value["id_token"] = session.id_token ? json::ordered_json(*session.id_token) : nullptr;
    value["expires_at_ms"] = session.expires_at_ms;
    value["name"] = session.name;
    value["email"] = session.email;
    try {
        return value.dump(-1, ' ', false, json::ordered_json::error_handler_t::strict);
    } catch (const std::exception& e) {
        return std::unexpected(json::ReadError{json::ErrorClass::Data, 0, 0, e.what()});
    }
}

std::expected<StoredSession, json::ReadError> read_session_json(std::string_view text) {
    return json::read_text<StoredSession>(text);
}

std::vector<std::string> pedacos_de_texto(std::string_view text) {
    std::vector<std::string> pieces;
    while (!text.empty()) {
        std::string piece = take_chars(text, kPieceChars);
        text.remove_prefix(piece.size());
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

std::expected<std::uint64_t, std::string> read_piece_count(std::string_view text) {
    if (text.empty()) return std::unexpected("cannot parse integer from empty string");
    std::string_view digits = text.front() == '+' ? text.substr(1) : text;
    if (digits.empty()) return std::unexpected("invalid digit found in string");
    for (char c : digits)
        if (c < '0' || c > '9') return std::unexpected("invalid digit found in string");
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec == std::errc::result_out_of_range) return std::unexpected("number too large to fit in target type");
    if (ec != std::errc{} || end != digits.data() + digits.size())
        return std::unexpected("invalid digit found in string");
    return value;
}

std::string piece_account(std::uint64_t index) {
    return std::string(kAnchorAccount) + "." + std::to_string(index);
}

AuthError keychain_error(std::string_view action, const CredentialError& error) {
    log::warn(kAuthTarget, "keychain falhou",
              {{"action", std::string(action)}, {"error", error_chain_text(ErrorChain{error.text, {}, {}, false})}});
    return AuthError::of(AuthError::Kind::Keychain);
}

AuthResult<std::optional<StoredSession>> load_stored_session(App& app) {
    auto anchor = ZUB_TRY(open_entry(app, kAnchorAccount));
    auto count_text = app.credentials().read(anchor);
    if (!count_text) {
        if (count_text.error().missing()) return std::optional<StoredSession>{};
        return std::unexpected(keychain_error(kReadAnchor, count_text.error()));
    }
    auto count = read_piece_count(*count_text);
    if (!count) {
        log::warn(kAuthTarget, "âncora do keychain não é um número", {{"error", count.error()}});
        return auth_fail(AuthError::Kind::Keychain);
    }
    std::string text;
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto entry = ZUB_TRY(open_entry(app, piece_account(i)));
        auto piece = app.credentials().read(entry);
        if (!piece) return std::unexpected(keychain_error(kReadPiece, piece.error()));
        text += *piece;
    }
    auto session = read_session_json(text);
    if (!session) {
        log::warn(kAuthTarget, "sessão do keychain ilegível", {{"error", json_error_text(session.error())}});
        return auth_fail(AuthError::Kind::Keychain);
    }
    return std::optional<StoredSession>(std::move(*session));
}

AuthResult<void> save_stored_session(App& app, const StoredSession& session) {
    auto text = session_json_text(session);
    if (!text) {
        log::warn(kAuthTarget, "sessão não serializou para o keychain", {{"error", json_error_text(text.error())}});
        return auth_fail(AuthError::Kind::Keychain);
    }
    auto pieces = pedacos_de_texto(*text);
    // The cache keeps the old session until the new anchor is written: a reader meanwhile gets
    // the old session whole from the cache instead of a half-written one from the store.

    // What is stored now: the old piece count and the texts of the pieces this save overwrites.
    auto anchor = ZUB_TRY(open_entry(app, kAnchorAccount));
    auto old_count_text = app.credentials().read(anchor);
    if (!old_count_text && !old_count_text.error().missing())
        return std::unexpected(keychain_error(kReadAnchor, old_count_text.error()));
    std::uint64_t old_count = 0;
    if (old_count_text) old_count = read_piece_count(*old_count_text).value_or(0);
    Previous previous;
    for (std::size_t i = 0; i < pieces.size() && i < old_count; ++i) {
        auto entry = app.credentials().open(app.settings().identifier, piece_account(i));
        auto old =
            entry ? app.credentials().read(*entry) : CredentialResult<std::string>(std::unexpected(entry.error()));
        if (!old) break;  // the old session is not whole anyway: nothing more to keep
        previous.pieces.push_back(std::move(*old));
    }

    for (std::size_t i = 0; i < pieces.size(); ++i) {
        auto written = write_entry(app, piece_account(i), pieces[i], kWritePiece);
        if (!written) {
            put_back(app, previous, i);
            return std::unexpected(written.error());
        }
    }
    auto counted = write_entry(app, kAnchorAccount, std::to_string(pieces.size()), kWriteAnchor);
    if (!counted) {
        put_back(app, previous, pieces.size());
        return std::unexpected(counted.error());
    }

    // The new session is whole. Pieces of a longer old session are left over; removing them is
    // tidying, and a failure there does not undo the save.
    store_changed(app, session);
    remove_leftovers(app, pieces.size(), old_count);
    return {};
}

AuthResult<void> delete_stored_session(App& app) {
    store_changed(app, std::nullopt);
    // Once more at the end: a fill that read the session while it was being removed is dropped.
    struct Done {
        App& app;
        ~Done() { store_changed(app, std::nullopt); }
    } done{app};
    auto anchor = ZUB_TRY(open_entry(app, kAnchorAccount));
    auto count_text = app.credentials().read(anchor);
    if (!count_text) {
        if (count_text.error().missing()) return {};
        return auth_fail(AuthError::Kind::Keychain);
    }
    std::uint64_t count = read_piece_count(*count_text).value_or(0);
    ZUB_TRY_VOID(remove_all_pieces(app, count));
    return delete_credential_entry(app, kAnchorAccount);
}

AuthResult<void> delete_credential_entry(App& app, std::string_view account) {
    ZUB_TRY(remove_entry(app, account));
    return {};
}

AuthResult<std::optional<StoredSession>> cached_session(App& app) {
    auto& cache = cache_of(app);
    // A save or delete that ran during the read makes what was read stale: read again (a few
    // times at most, then answer without caching).
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        std::uint64_t generation = 0;
        {
            std::lock_guard lock(cache.mutex);
            if (cache.value) return cache.value;
            generation = cache.generation;
        }
        auto loaded = ZUB_TRY(load_stored_session(app));
        std::lock_guard lock(cache.mutex);
        if (cache.generation != generation) {
            // The save or delete left the cache as it should be; empty after a delete.
            if (cache.value || attempt == kAttempts) return cache.value;
            continue;
        }
        if (loaded) cache.value = *loaded;
        return loaded;
    }
}

CachedIdToken peek_cached_id_token(App& app) {
    auto& cache = cache_of(app);
    std::lock_guard lock(cache.mutex);
    if (!cache.value) return {};
    return CachedIdToken{true, cache.value->id_token};
}

void cache_session(App& app, const StoredSession& session) {
    auto& cache = cache_of(app);
    std::lock_guard lock(cache.mutex);
    cache.value = session;
}

AuthResult<std::optional<SessionUser>> session_user(App& app) {
    auto session = ZUB_TRY(cached_session(app));
    if (!session) return std::optional<SessionUser>{};
    return std::optional<SessionUser>(SessionUser{session->name, session->email});
}

void expire_session(App& app) {
    (void)delete_stored_session(app);
    // Through the App that owns the session, so two Apps in one process each tell their own windows.
    emit_event(app, kSessionExpiredEvent, nullptr);
}

}  // namespace zub::auth

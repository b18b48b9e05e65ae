/*
 * Checks the arguments of the kanban, whiteboard and snapshot commands and hands accepted ones to
 * the storage functions, directly on the calling thread. A command takes the store, then its
 * arguments, then tests ids and sizes before calling storage, so a refused request leaves the
 * stored boards untouched. Kanban states cross as base64 but are stored as bytes, while whiteboard
 * elements stay text all the way. Saves end in `done`, which turns the storage result into null or
 * an error; the two gets tell a failure from a missing board themselves.
 */
#include "commands/lousas.hpp"

#include <optional>
#include <span>
#include <string>

#include "commands/db_error.hpp"
#include "lib/base64.hpp"
#include "lib/unicode.hpp"
#include "storage/store.hpp"
#include "storage/whiteboards.hpp"

namespace zub::commands {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxIdChars = 64;

// Borrows the storage layer's own code for `invalid`, so that a refusal here needs no second
// spelling of it.
std::unexpected<Error> invalid() {
    return fail(storage_error_code(StorageError::invalid));
}
Result<json> done(const StorageResult<void>& saved) {
    if (!saved) return storage_failure(saved.error());
    return nullptr;
}

// Plain ranges do not depend on the locale and accept negative `char` values, unlike
// `std::isalnum`.
bool ascii_alnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// The picture of a snapshot: none for absent, null or ""; else the trimmed text decoded.
// Outer none: the text is not a picture (bad base64 or too large).
std::optional<std::optional<base64::Bytes>> snapshot_picture(const std::optional<std::string>& image) {
    // The typed empty optional fills the outer one with "no picture"; a bare `std::nullopt` here
    // would read as a bad image.
    if (!image || image->empty()) return std::optional<base64::Bytes>{};
    auto bytes = base64::decode(trim_white_space(*image));
    if (!bytes || bytes->size() > kMaxSnapshotPicture) return std::nullopt;
    return std::optional<base64::Bytes>(std::move(*bytes));
}

}  // namespace

bool id_valido(std::string_view id) {
    if (id.empty() || id.size() > kMaxIdChars) return false;
    for (char c : id)
        if (!ascii_alnum(c)) return false;
    return true;
}

Result<json> kanban_save(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto state = ZUB_TRY(args.required<std::string>("state"));
    if (!id_valido(id)) return invalid();
    // Four characters carry three bytes: a text this long cannot decode within the limit.
    if (state.size() / 4 * 3 > kMaxBoardBytes + 2) return invalid();
    auto bytes = base64::decode(state);
    // The length test above is only a cheap bound: a state of exactly 20,971,520 bytes takes
    // 27,962,028 characters, which gives 20,971,521 there, hence its slack of 2. The exact limit
    // is applied here, to the decoded size.
    if (!bytes || bytes->size() > kMaxBoardBytes) return invalid();
    return done(save_kanban_state(*store, id, *bytes));
}

Result<json> kanban_get(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    if (!id_valido(id)) return invalid();
    auto state = kanban_state(*store, id);
    if (!state) return storage_failure(state.error());
    // The storage call worked but found no state: that is null, not an error.
    if (!*state) return nullptr;
    return base64::encode(std::span<const std::uint8_t>(**state));
}

Result<json> whiteboard_save(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto elements = ZUB_TRY(args.required<std::string>("elements"));
    if (!id_valido(id) || elements.size() > kMaxBoardBytes) return invalid();
    return done(save_whiteboard_elements(*store, id, elements));
}

Result<json> whiteboard_get(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    if (!id_valido(id)) return invalid();
    auto elements = whiteboard_elements(*store, id);
    if (!elements) return storage_failure(elements.error());
    if (!*elements) return nullptr;
    return std::move(**elements);
}

Result<json> whiteboard_snapshot_save(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto owner_kind = ZUB_TRY(args.required<std::string>("ownerKind"));
    auto owner_id = ZUB_TRY(args.required<std::string>("ownerId"));
    auto text = ZUB_TRY(args.required<std::string>("text"));
    auto image = ZUB_TRY(args.optional<std::string>("image"));
    const bool valid = id_valido(id) && is_snapshot_owner_kind(owner_kind) && !owner_id.empty() &&
                       owner_id.size() <= kMaxOwnerIdBytes && text.size() <= kMaxSnapshotText;
    if (!valid) return invalid();
    auto picture = snapshot_picture(image);
    if (!picture) return invalid();
    // The span only views the bytes held by `picture`, which must stay alive until the save below
    // returns.
    std::optional<std::span<const std::uint8_t>> bytes;
    if (*picture) bytes = std::span<const std::uint8_t>(**picture);
    return done(save_whiteboard_snapshot(*store, id, owner_kind, owner_id, text, bytes));
}

}  // namespace zub::commands

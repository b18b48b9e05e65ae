#pragma once
// The boards embedded in notes, kept on this machine: whiteboard drawings, kanban states and
// whiteboard snapshots (the drawing in words for the search, and a picture). Any argument that
// breaks a rule answers "invalid"; a storage failure its code. No log line, no event.
#include <cstddef>
#include <string_view>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

inline constexpr std::size_t kMaxBoardBytes = 20'971'520;      ///< a drawing or a kanban state
inline constexpr std::size_t kMaxSnapshotText = 200'000;       ///< a snapshot's text, in bytes
inline constexpr std::size_t kMaxSnapshotPicture = 8'388'608;  ///< a snapshot's picture, decoded
inline constexpr std::size_t kMaxOwnerIdBytes = 100;

/// A board id: 1 to 64 ASCII letters or digits.
bool id_valido(std::string_view id);

/// `kanban_save {id, state}` → null; `state` is strict standard base64.
Result<nlohmann::json> kanban_save(const Args& args);
/// `kanban_get {id}` → the state as base64, or null when never saved.
Result<nlohmann::json> kanban_get(const Args& args);
/// `whiteboard_save {id, elements}` → null; the text is stored as given (not read as JSON).
Result<nlohmann::json> whiteboard_save(const Args& args);
/// `whiteboard_get {id}` → the elements text as one JSON string, or null.
Result<nlohmann::json> whiteboard_get(const Args& args);
/// `whiteboard_snapshot_save {id, ownerKind, ownerId, text, image?}` → null. An image that is
/// absent, null or "" stores no picture; otherwise it is trimmed and read as strict base64.
Result<nlohmann::json> whiteboard_snapshot_save(const Args& args);

}  // namespace zub::commands

#pragma once
// The folders in which the user files the backend's boards, kept on this machine, and each
// board's place in them. A change ends with "boards:folders-changed"; failures answer "invalid"
// or the storage code, without a log line.
#include <cstddef>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

inline constexpr std::size_t kMaxBoardIdBytes = 128;

/// `board_folders` → {"folders", "places"} (only boards placed in a folder).
Result<nlohmann::ordered_json> board_folders(const Args& args);
/// `board_folder_create {parentId?, name}` → the new folder's id; "invalid", "not_found".
Result<nlohmann::json> board_folder_create(const Args& args);
/// `board_folder_rename {id, name}` → null; "invalid", "not_found".
Result<nlohmann::json> board_folder_rename(const Args& args);
/// `board_folder_move {id, parentId?}` → null; "not_found", "invalid" (into itself or below).
Result<nlohmann::json> board_folder_move(const Args& args);
/// `board_folder_delete {id}` → null; its subfolders and boards move up to its parent.
Result<nlohmann::json> board_folder_delete(const Args& args);
/// `board_move {boardId, folderId?}` → null; the trimmed board id must be 1 to 128 bytes
/// ("invalid"); no folder puts the board back at the top level.
Result<nlohmann::json> board_move(const Args& args);

}  // namespace zub::commands

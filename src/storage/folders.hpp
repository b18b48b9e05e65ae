#pragma once
// The folder trees of the notebook, the chats and the boards. The three folder tables share one
// layout (id, parent_id, name, created_at_ms, updated_at_ms) and one set of generic operations
// that take the area's pair of table names. The generic operations run on a connection whose
// Store lock the caller already holds; the areas' public operations (notebook.hpp, chats.hpp,
// board_places.hpp) take the lock and call them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage_error.hpp"

namespace zub {

/// A folder table and the item table whose `folder_id` points into it. Only these three exist;
/// their names are the only table names put into statement texts.
struct FolderTables {
    std::string_view folders;
    std::string_view items;
};

inline constexpr FolderTables kNotebookFolderTables{"notebook_folders", "notebook_notes"};
inline constexpr FolderTables kChatFolderTables{"chat_folders", "chats"};
inline constexpr FolderTables kBoardFolderTables{"board_folders", "board_places"};

/// One row of a folder table.
struct Folder {
    std::string id;
    std::optional<std::string> parent_id;  ///< none at the top level
    std::string name;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;

    bool operator==(const Folder&) const = default;
    /// {"id", "parentId" (null at the top level), "name", "createdAtMs", "updatedAtMs"}.
    nlohmann::ordered_json to_json() const;
};

/// The longest chain of ancestors a folder move walks before it refuses the move as "invalid".
inline constexpr int kMaxFolderDepth = 1000;

namespace folders {

/// True for none; otherwise whether a folder has the id.
StorageResult<bool> folder_exists(db::Connection& db, const FolderTables& tables, std::optional<std::string_view> id);

/// Inserts a folder with the name trimmed of white space and both times `now_ms`. NotFound when
/// a parent is given and does not exist; Query for a taken id.
StorageResult<void> create_folder(db::Connection& db, const FolderTables& tables, std::string_view id,
                                  std::optional<std::string_view> parent_id, std::string_view name,
                                  std::int64_t now_ms);

/// Sets the trimmed name and `updated_at_ms`; NotFound when no folder has the id.
StorageResult<void> rename_folder(db::Connection& db, const FolderTables& tables, std::string_view id,
                                  std::string_view name, std::int64_t now_ms);

/// Moves a folder under `new_parent` (none: the top level). NotFound for a missing folder or
/// parent; Invalid when the new parent is the folder itself or below it, or when its chain of
/// ancestors (itself included) holds kMaxFolderDepth folders or more. Times are not touched.
StorageResult<void> move_folder(db::Connection& db, const FolderTables& tables, std::string_view id,
                                std::optional<std::string_view> new_parent);

/// Every folder, in no particular order.
StorageResult<std::vector<Folder>> list_folders(db::Connection& db, const FolderTables& tables);

/// The current row of a listing statement whose five columns are an id, a place (a parent id or
/// null), a name and the two times, appended to `out` as the JSON text `json::compact` writes for
/// {"id", place_key, name_key, "createdAtMs", "updatedAtMs"}, after a comma unless `first`. Query
/// on a column of another type.
StorageResult<void> append_row_text(const db::Statement& st, std::string& out, bool first, std::string_view place_key,
                                    std::string_view name_key);

/// Every folder as a JSON array appended to `out`: the bytes `json::compact` writes for the
/// records of list_folders, in the same order, written straight from the rows. Query on a failure
/// (`out` then holds part of the list).
StorageResult<void> write_folder_list(db::Connection& db, const FolderTables& tables, std::string& out);

/// The id itself (always first, even when no folder has it) and the ids of all its descendants.
/// Ends on cycles in stored data.
StorageResult<std::vector<std::string>> folder_subtree(db::Connection& db, const FolderTables& tables,
                                                       std::string_view id);

/// Sets the item's folder (none: the top level). NotFound for a missing folder or item. The
/// item's times are not touched.
StorageResult<void> move_item_to_folder(db::Connection& db, const FolderTables& tables, std::string_view item_id,
                                        std::optional<std::string_view> folder_id);

/// Deletes the one folder row with the id (children and items are the area's business).
StorageResult<void> delete_folder_row(db::Connection& db, const FolderTables& tables, std::string_view id);

}  // namespace folders
}  // namespace zub

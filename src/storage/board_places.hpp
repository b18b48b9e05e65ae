#pragma once
// Board folders and the placement of backend boards in them (kept only on this machine). A board
// without a placement is at the top level. Deleting a board folder never deletes boards or
// subfolders: they move up one level. Every operation takes the Store lock for its whole call;
// blocks; any thread; Query on any database failure or a poisoned lock.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/folders.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub {

struct BoardPlace {
    std::string board_id;
    std::string folder_id;
    bool operator==(const BoardPlace&) const = default;
    /// {"boardId", "folderId"}.
    nlohmann::ordered_json to_json() const;
};

struct BoardTree {
    std::vector<Folder> folders;
    std::vector<BoardPlace> places;  ///< only boards placed in a folder
    /// {"folders": [...], "places": [...]}.
    nlohmann::ordered_json to_json() const;
};

/// Every board folder and every placement that names a folder; no order.
StorageResult<BoardTree> list_board_places(Store& store);
/// Places a board in a folder (NotFound when the folder does not exist; the old placement is
/// kept), or with none removes its placement (success also when it had none).
StorageResult<void> set_board_folder(Store& store, std::string_view board_id,
                                     std::optional<std::string_view> folder_id);

StorageResult<void> create_board_folder(Store& store, std::string_view id, std::optional<std::string_view> parent_id,
                                        std::string_view name);
StorageResult<void> rename_board_folder(Store& store, std::string_view id, std::string_view name);
StorageResult<void> move_board_folder(Store& store, std::string_view id, std::optional<std::string_view> new_parent);
/// Deletes one folder in one transaction; its subfolders and boards move to its parent (the top
/// level when it had none). NotFound when no folder has the id.
StorageResult<void> delete_board_folder(Store& store, std::string_view id);

}  // namespace zub

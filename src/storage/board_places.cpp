/*
 * Keeps a tree of board folders and records which folder each board sits in. The folder work goes
 * to the shared folders functions, pointed at the board tables by kBoardFolderTables, while the
 * placements are handled here with direct SQL. Each storage operation runs inside one store.with
 * call, so its checks and writes happen under the same lock. Being at the top level has two stored
 * forms, no row or a row with a NULL folder, and the listing leaves out both.
 */
#include "storage/board_places.hpp"

#include "storage/wall_clock.hpp"

namespace zub {

nlohmann::ordered_json BoardPlace::to_json() const {
    nlohmann::ordered_json out;
    out["boardId"] = board_id;
    out["folderId"] = folder_id;
    return out;
}

nlohmann::ordered_json BoardTree::to_json() const {
    nlohmann::ordered_json out;
    out["folders"] = nlohmann::ordered_json::array();
    for (const auto& f : folders) out["folders"].push_back(f.to_json());
    out["places"] = nlohmann::ordered_json::array();
    for (const auto& p : places) out["places"].push_back(p.to_json());
    return out;
}

StorageResult<BoardTree> list_board_places(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<BoardTree> {
        BoardTree tree;
        tree.folders = ZUB_TRY(folders::list_folders(db, kBoardFolderTables));
        // The filter drops rows whose folder is NULL, which delete_board_folder writes when a
        // top-level folder goes; it also lets the column be read as a plain string.
        auto rows = ZUB_TRY((db.query_rows<std::string, std::string>(
            "SELECT id, folder_id FROM board_places WHERE folder_id IS NOT NULL")));
        tree.places.reserve(rows.size());
        for (auto& [board, folder] : rows) tree.places.push_back(BoardPlace{std::move(board), std::move(folder)});
        return tree;
    });
}

StorageResult<void> set_board_folder(Store& store, std::string_view board_id,
                                     std::optional<std::string_view> folder_id) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        if (!folder_id) {
            ZUB_TRY_VOID(db.run("DELETE FROM board_places WHERE id = ?1", board_id));
            return {};
        }
        // The folder is checked before the write, so a placement that exists stays as it was when
        // the new folder is unknown.
        if (!ZUB_TRY(folders::folder_exists(db, kBoardFolderTables, folder_id))) {
            return std::unexpected(StorageError::not_found);
        }
        // The upsert keeps one row per board: a second placement overwrites the folder of the
        // first.
        ZUB_TRY_VOID(
            db.run("INSERT INTO board_places (id, folder_id) VALUES (?1, ?2) "
                   "ON CONFLICT(id) DO UPDATE SET folder_id = excluded.folder_id",
                   board_id, *folder_id));
        return {};
    });
}

StorageResult<void> create_board_folder(Store& store, std::string_view id, std::optional<std::string_view> parent_id,
                                        std::string_view name) {
    auto now = storage_now_ms();
    return store.with(
        [&](db::Connection& db) { return folders::create_folder(db, kBoardFolderTables, id, parent_id, name, now); });
}

StorageResult<void> rename_board_folder(Store& store, std::string_view id, std::string_view name) {
    auto now = storage_now_ms();
    return store.with(
        [&](db::Connection& db) { return folders::rename_folder(db, kBoardFolderTables, id, name, now); });
}

StorageResult<void> move_board_folder(Store& store, std::string_view id, std::optional<std::string_view> new_parent) {
    return store.with([&](db::Connection& db) { return folders::move_folder(db, kBoardFolderTables, id, new_parent); });
}

StorageResult<void> delete_board_folder(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // There are two levels of absence here: no row means no such folder, while a row holding
        // no parent means a top-level folder.
        auto row = ZUB_TRY(
            (db.query_row<std::optional<std::string>>("SELECT parent_id FROM board_folders WHERE id = ?1", id)));
        if (!row) return std::unexpected(StorageError::not_found);
        std::optional<std::string> parent = std::get<0>(std::move(*row));
        // A folder recorded as its own parent is treated as a top-level folder.
        if (parent && *parent == id) parent.reset();

        // The contents move out before the folder row goes. For folder B under A, B's subfolders
        // and boards get A; for a top-level B they get NULL. A failing step returns before the
        // commit, so a half-moved tree is not kept.
        auto tx = ZUB_TRY(db.begin());
        ZUB_TRY_VOID(db.run("UPDATE board_folders SET parent_id = ?2 WHERE parent_id = ?1", id, parent));
        ZUB_TRY_VOID(db.run("UPDATE board_places SET folder_id = ?2 WHERE folder_id = ?1", id, parent));
        ZUB_TRY_VOID(folders::delete_folder_row(db, kBoardFolderTables, id));
        return tx.commit();
    });
}

}  // namespace zub

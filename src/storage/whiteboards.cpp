/*
 * Reads and writes the boards of notes in SQLite, and clears them away when their notes are
 * deleted. The plain load and save functions reach the database through store.with, while
 * NoteBoardRemoval and rekey_meeting_snapshots work on a connection handed in, so their changes
 * stand or fall with the caller's transaction. Removal has two phases that share two sets of ids:
 * add gathers candidates while the snapshots still exist, and finish strikes out those that other
 * notes still show before it deletes the rest.
 */
#include "storage/whiteboards.hpp"

#include <algorithm>

#include "storage/board_fences.hpp"
#include "storage/wall_clock.hpp"

namespace zub {

// The comparison is exact and case-sensitive, so "Notes" or an empty kind is refused.
bool is_snapshot_owner_kind(std::string_view kind) {
    return std::ranges::find(kSnapshotOwnerKinds, kind) != std::ranges::end(kSnapshotOwnerKinds);
}

// The prefix keeps the two sorts of note apart: id 7 gives "nota:notebook:7" here and
// "nota:notes:7" for a meeting. The result is what the image functions take as group_id.
std::string notebook_image_group(std::string_view note_id) {
    return "nota:notebook:" + std::string(note_id);
}
std::string meeting_notes_image_group(std::string_view meeting_id) {
    return "nota:notes:" + std::string(meeting_id);
}

StorageResult<std::optional<std::string>> whiteboard_elements(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) {
        return db.query_value<std::string>("SELECT elements FROM whiteboards WHERE id = ?1", id);
    });
}

StorageResult<void> save_whiteboard_elements(Store& store, std::string_view id, std::string_view elements) {
    // Read before waiting for the lock, so the stamp tells when the save was asked for, not when
    // it got its turn.
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // An upsert changes the existing row in place instead of deleting and inserting it again.
        ZUB_TRY_VOID(
            db.run("INSERT INTO whiteboards (id, elements, updated_at_ms) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(id) DO UPDATE SET elements = excluded.elements, "
                   "updated_at_ms = excluded.updated_at_ms",
                   id, elements, now));
        return {};
    });
}

StorageResult<std::optional<db::Bytes>> kanban_state(Store& store, std::string_view id) {
    return store.with(
        [&](db::Connection& db) { return db.query_value<db::Bytes>("SELECT state FROM kanbans WHERE id = ?1", id); });
}

StorageResult<void> save_kanban_state(Store& store, std::string_view id, std::span<const std::uint8_t> state) {
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(
            db.run("INSERT INTO kanbans (id, state, updated_at_ms) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT(id) DO UPDATE SET state = excluded.state, updated_at_ms = excluded.updated_at_ms",
                   id, db::Blob{state}, now));
        return {};
    });
}

StorageResult<std::optional<WhiteboardImage>> whiteboard_file(Store& store, std::string_view group_id,
                                                              std::string_view file_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::optional<WhiteboardImage>> {
        // The inner parentheses are needed: without them the preprocessor would split the macro
        // argument at the comma between the template types.
        auto row = ZUB_TRY((db.query_row<std::string, db::Bytes>(
            "SELECT mime, bytes FROM whiteboard_files WHERE whiteboard_id = ?1 AND file_id = ?2", group_id, file_id)));
        // A missing row is a successful answer without a value; errors have already left through
        // ZUB_TRY.
        if (!row) return std::nullopt;
        // Bound by reference, so the moves below empty the row itself and the image bytes are not
        // copied.
        auto& [mime, bytes] = *row;
        return WhiteboardImage{std::move(mime), std::move(bytes)};
    });
}

StorageResult<void> put_whiteboard_file(Store& store, std::string_view group_id, std::string_view file_id,
                                        std::string_view mime, std::span<const std::uint8_t> bytes) {
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // The file id is a hash of the image: a second paste of the same image keeps the first row.
        ZUB_TRY_VOID(
            db.run("INSERT INTO whiteboard_files (whiteboard_id, file_id, mime, bytes, created_at_ms) "
                   "VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT DO NOTHING",
                   group_id, file_id, mime, db::Blob{bytes}, now));
        return {};
    });
}

StorageResult<std::vector<std::string>> list_whiteboard_files(Store& store, std::string_view group_id) {
    return store.with([&](db::Connection& db) {
        return db.query_column<std::string>(
            "SELECT file_id FROM whiteboard_files WHERE whiteboard_id = ?1 ORDER BY file_id ASC", group_id);
    });
}

StorageResult<void> delete_whiteboard_file(Store& store, std::string_view group_id, std::string_view file_id) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(
            db.run("DELETE FROM whiteboard_files WHERE whiteboard_id = ?1 AND file_id = ?2", group_id, file_id));
        return {};
    });
}

StorageResult<std::optional<WhiteboardSnapshot>> whiteboard_snapshot(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::optional<WhiteboardSnapshot>> {
        // The picture column is read as optional because a snapshot may be saved without one,
        // which stores NULL.
        auto row = ZUB_TRY((db.query_row<std::string, std::string, std::string, std::optional<db::Bytes>>(
            "SELECT owner_kind, owner_id, texto, imagem FROM whiteboard_snapshots WHERE id = ?1", id)));
        if (!row) return std::nullopt;
        auto& [kind, owner, texto, imagem] = *row;
        return WhiteboardSnapshot{std::move(kind), std::move(owner), std::move(texto), std::move(imagem)};
    });
}

StorageResult<void> save_whiteboard_snapshot(Store& store, std::string_view id, std::string_view owner_kind,
                                             std::string_view owner_id, std::string_view texto,
                                             std::optional<std::span<const std::uint8_t>> imagem) {
    // Another kind would be filed in the search index under a name its clean-up never removes,
    // and the next save of the same board would then fail on that leftover entry.
    if (!is_snapshot_owner_kind(owner_kind)) return std::unexpected(StorageError::invalid);
    auto now = storage_now_ms();
    std::optional<db::Blob> picture;
    // Without a picture this stays empty and NULL is written, which also wipes the picture of an
    // earlier save, as the update takes every column from the new values.
    if (imagem) picture = db::Blob{*imagem};
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(
            db.run("INSERT INTO whiteboard_snapshots (id, owner_kind, owner_id, texto, imagem, updated_at_ms) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(id) DO UPDATE SET "
                   "owner_kind = excluded.owner_kind, owner_id = excluded.owner_id, texto = excluded.texto, "
                   "imagem = excluded.imagem, updated_at_ms = excluded.updated_at_ms",
                   id, owner_kind, owner_id, texto, picture, now));
        return {};
    });
}

StorageResult<void> NoteBoardRemoval::add(db::Connection& db, std::string_view owner_kind, std::string_view owner_id,
                                          std::span<const std::string> note_texts) {
    // Read before the delete below, because afterwards nothing would link these boards to their
    // owner. This also finds boards whose fenced block is no longer in the note's text.
    auto owned = ZUB_TRY(db.query_column<std::string>(
        "SELECT id FROM whiteboard_snapshots WHERE owner_kind = ?1 AND owner_id = ?2", owner_kind, owner_id));
    for (auto& id : owned) whiteboard_ids_.insert(std::move(id));
    for (const auto& text : note_texts) {
        for (auto& board : embedded_boards(text)) {
            // The fence's kind decides which table finish will delete from; the sets hold an id
            // once however many texts name it.
            auto& ids = board.kind == EmbeddedBoardKind::kanban ? kanban_ids_ : whiteboard_ids_;
            ids.insert(std::move(board.id));
        }
    }
    // The delete trigger of the snapshot table takes the text out of the search index.
    ZUB_TRY_VOID(
        db.run("DELETE FROM whiteboard_snapshots WHERE owner_kind = ?1 AND owner_id = ?2", owner_kind, owner_id));
    return {};
}

// Works by subtraction: the remembered ids, less those found in the notes still stored, are
// deleted. A deleted note whose row were still present would count as a remaining one and keep its
// own boards.
StorageResult<void> NoteBoardRemoval::finish(db::Connection& db) {
    // Spares the scan over all notes when the deleted ones had no boards.
    if (whiteboard_ids_.empty() && kanban_ids_.empty()) return {};
    // A fenced block can be copied into another note, which then shows the same board: such a
    // board stays. Only texts holding a fence can name one.
    auto keep_named = [&](const std::string& text) {
        for (const auto& board : embedded_boards(text)) {
            // Struck from both sets whatever the fence's kind, so an id named by a kanban fence
            // also spares a whiteboard with the same id.
            whiteboard_ids_.erase(board.id);
            kanban_ids_.erase(board.id);
        }
    };
    // LIKE only narrows the rows to texts with a fence; embedded_boards decides what they name. A
    // row qualifies through either column, so both are looked at.
    auto meetings = ZUB_TRY((db.query_rows<std::string, std::string>(
        "SELECT notes, shared_notes FROM meetings WHERE notes LIKE '%```%' OR shared_notes LIKE '%```%'")));
    for (const auto& [notes, shared] : meetings) {
        keep_named(notes);
        keep_named(shared);
    }
    auto bodies = ZUB_TRY(db.query_column<std::string>("SELECT body FROM notebook_notes WHERE body LIKE '%```%'"));
    for (const auto& body : bodies) keep_named(body);

    // SQL cannot bind a table name, so it is joined into the statement; the two calls below pass
    // fixed names only.
    auto remove = [&](std::string_view table, std::set<std::string, std::less<>>& ids) -> StorageResult<void> {
        if (ids.empty()) return {};
        auto del = ZUB_TRY(db.prepare("DELETE FROM " + std::string(table) + " WHERE id = ?1"));
        for (const auto& id : ids) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset, so
            // the reset comes before each bind.
            del.reset();
            del.bind_all(id);
            ZUB_TRY_VOID(del.run());
        }
        // Reached only when every delete worked; the object can then collect for another removal.
        ids.clear();
        return {};
    };
    ZUB_TRY_VOID(remove("whiteboards", whiteboard_ids_));
    ZUB_TRY_VOID(remove("kanbans", kanban_ids_));
    return {};
}

StorageResult<void> rekey_meeting_snapshots(db::Connection& db, std::string_view current_id, std::string_view new_id) {
    // Limited to the meeting kinds, because a notebook snapshot's owner_id is a note id and must
    // stay even if it equals the meeting's id. No matching row is still success.
    ZUB_TRY_VOID(
        db.run("UPDATE whiteboard_snapshots SET owner_id = ?2 WHERE owner_kind IN ('notes', 'shared') "
               "AND owner_id = ?1",
               current_id, new_id));
    return {};
}

}  // namespace zub

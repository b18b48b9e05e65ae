/*
 * Stores the notebook, a tree of folders and notes, and lists the meetings that carry notes or
 * embedded boards. Folder work goes through the folders functions, which are told by
 * kNotebookFolderTables what to work on; most note rows are handled here directly. Deleting a note
 * or a folder keeps one order inside a transaction: read the bodies, hand their boards to a
 * NoteBoardRemoval, delete the image rows, delete the notes, finish the removal, commit. The
 * listing comes as structs or as JSON text written straight from the rows, and both rely on the
 * column order of kListNotes.
 */
#include "storage/notebook.hpp"

#include "lib/json/prewritten.hpp"
#include "lib/unicode.hpp"
#include "storage/board_fences.hpp"
#include "storage/wall_clock.hpp"
#include "storage/whiteboards.hpp"

namespace zub {
namespace {

using ojson = nlohmann::ordered_json;

// Read from the covering index notebook_notes_listing: no body is read along.
constexpr std::string_view kListNotes = "SELECT id, folder_id, title, created_at_ms, updated_at_ms FROM notebook_notes";

// Keeps the key in the output with a null value, so a note outside any folder still has a
// folderId.
ojson or_null(const std::optional<std::string>& v) {
    return v ? ojson(*v) : ojson(nullptr);
}

// Removes the notebook notes of one folder with their board images and snapshots, and hands
// their boards to `boards` (inside the caller's transaction).
StorageResult<void> delete_notes_of_folder(db::Connection& db, std::string_view folder_id, NoteBoardRemoval& boards) {
    // The bodies are loaded before anything is deleted, because boards.add needs them. Notes in
    // subfolders are not covered; delete_notebook_folder calls this once for each folder of the
    // subtree.
    auto notes = ZUB_TRY((db.query_rows<std::string, std::string>(
        "SELECT id, body FROM notebook_notes WHERE folder_id = ?1", folder_id)));
    for (const auto& [id, body] : notes) {
        ZUB_TRY_VOID(boards.add(db, "notebook", id, std::span<const std::string>(&body, 1)));
    }
    // The images of note n1 are filed under "nota:notebook:n1". This has to run before the notes
    // are deleted, since the subselect takes their ids from the same table.
    ZUB_TRY_VOID(
        db.run("DELETE FROM whiteboard_files WHERE whiteboard_id IN "
               "(SELECT 'nota:notebook:' || id FROM notebook_notes WHERE folder_id = ?1)",
               folder_id));
    ZUB_TRY_VOID(db.run("DELETE FROM notebook_notes WHERE folder_id = ?1", folder_id));
    // The removal is not finished here: the caller may still add the boards of further folders.
    return {};
}

// Appends one entry for each embedded board and repeats the meeting's id, title and start in it; a
// text without boards adds nothing. The qual text records which of the meeting's two notes held
// the board.
void scan_boards(const std::string& text, const char* qual, const std::string& meeting_id, const std::string& title,
                 std::int64_t started_at_ms, std::vector<MeetingBoardEntry>& out) {
    for (auto& board : embedded_boards(text)) {
        out.push_back(MeetingBoardEntry{meeting_id, title, started_at_ms, qual,
                                        std::string(embedded_board_kind_name(board.kind)), std::move(board.id)});
    }
}

}  // namespace

ojson NotebookEntry::to_json() const {
    // Written straight into the object's list of members: the keys are fixed and distinct, so
    // the by-key insert's search for an earlier one is skipped (a tree holds thousands).
    ojson out = ojson::object();
    // An ordered_json object is a vector of pairs underneath, which is what allows reserve and
    // emplace_back here. The order of the calls is the order of the keys in the output.
    auto& members = out.get_ref<ojson::object_t&>();
    members.reserve(5);
    members.emplace_back("id", id);
    members.emplace_back("folderId", or_null(folder_id));
    members.emplace_back("title", title);
    members.emplace_back("createdAtMs", created_at_ms);
    members.emplace_back("updatedAtMs", updated_at_ms);
    return out;
}

ojson NotebookNote::to_json() const {
    // Starts as a JSON null and becomes an object with the first keyed assignment.
    ojson out;
    out["id"] = id;
    out["folderId"] = or_null(folder_id);
    out["title"] = title;
    out["body"] = body;
    out["createdAtMs"] = created_at_ms;
    out["updatedAtMs"] = updated_at_ms;
    return out;
}

// Both lists start as explicit arrays, so an empty tree gives {"folders":[],"notes":[]} and not
// null. The items go straight into the underlying vectors, which are sized beforehand.
ojson NotebookTree::to_json() const {
    ojson folder_list = ojson::array();
    auto& folder_items = folder_list.get_ref<ojson::array_t&>();
    folder_items.reserve(folders.size());
    for (const auto& f : folders) folder_items.push_back(f.to_json());
    ojson note_list = ojson::array();
    auto& note_items = note_list.get_ref<ojson::array_t&>();
    note_items.reserve(notes.size());
    for (const auto& n : notes) note_items.push_back(n.to_json());
    ojson out = ojson::object();
    auto& members = out.get_ref<ojson::object_t&>();
    members.emplace_back("folders", std::move(folder_list));
    members.emplace_back("notes", std::move(note_list));
    return out;
}

ojson MeetingNotesEntry::to_json() const {
    ojson out;
    out["meetingId"] = meeting_id;
    out["title"] = title;
    out["startedAtMs"] = started_at_ms;
    // Flags for which of the two notes has text; the texts themselves are not part of the entry.
    out["private"] = has_private;
    out["shared"] = has_shared;
    return out;
}

ojson MeetingBoardEntry::to_json() const {
    ojson out;
    out["meetingId"] = meeting_id;
    out["title"] = title;
    out["startedAtMs"] = started_at_ms;
    out["qual"] = qual;
    out["kind"] = kind;
    out["id"] = id;
    return out;
}

// Folders and notes are read under one hold of the lock, so no other call on this Store can change
// the tree between the two reads.
StorageResult<NotebookTree> notebook_listing(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<NotebookTree> {
        NotebookTree tree;
        tree.folders = ZUB_TRY(folders::list_folders(db, kNotebookFolderTables));
        // The statement has no ORDER BY, so the order of the notes is not something to rely on.
        auto rows =
            ZUB_TRY((db.query_rows<std::string, std::optional<std::string>, std::string, std::int64_t, std::int64_t>(
                kListNotes)));
        tree.notes.reserve(rows.size());
        for (auto& [id, folder, title, created, updated] : rows) {
            tree.notes.push_back(NotebookEntry{std::move(id), std::move(folder), std::move(title), created, updated});
        }
        return tree;
    });
}

// Writes the text while stepping through the rows, without building entries or JSON values. The
// outer shape is that of NotebookTree::to_json, so a change of keys there has to be made here too.
StorageResult<std::string> notebook_listing_text(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<std::string> {
        std::string out;
        // Reserves 65536 bytes, so a smaller listing is built without growing the string again.
        out.reserve(1 << 16);
        out += "{\"folders\":";
        ZUB_TRY_VOID(folders::write_folder_list(db, kNotebookFolderTables, out));
        out += ",\"notes\":[";
        auto st = ZUB_TRY(db.prepare(kListNotes));
        // The flag is true for the first row alone and tells append_row_text that nothing stands
        // in the array yet. The step comes before the append, so an empty table leaves "notes":[].
        for (bool first = true;; first = false) {
            if (!ZUB_TRY(st.step())) break;
            ZUB_TRY_VOID(folders::append_row_text(st, out, first, "folderId", "title"));
        }
        out += "]}";
        return out;
    });
}

StorageResult<NotebookNote> notebook_note(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<NotebookNote> {
        auto row = ZUB_TRY((
            db.query_row<std::string, std::optional<std::string>, std::string, std::string, std::int64_t, std::int64_t>(
                "SELECT id, folder_id, title, body, created_at_ms, updated_at_ms FROM notebook_notes WHERE id = ?1",
                id)));
        if (!row) return std::unexpected(StorageError::not_found);
        auto& [note_id, folder, title, body, created, updated] = *row;
        return NotebookNote{std::move(note_id), std::move(folder), std::move(title), std::move(body), created, updated};
    });
}

StorageResult<void> create_notebook_note(Store& store, std::string_view id, std::optional<std::string_view> folder_id,
                                         std::string_view title) {
    // Taken before waiting for the lock, so the stamp is the time of the call and not of the
    // write.
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // The check and the insert share one hold of the lock, so another call on this Store
        // cannot delete the folder between them.
        if (!ZUB_TRY(folders::folder_exists(db, kNotebookFolderTables, folder_id))) {
            return std::unexpected(StorageError::not_found);
        }
        // ?4 is used twice, which gives a new note equal creation and update times. The body
        // starts as empty text.
        ZUB_TRY_VOID(
            db.run("INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, updated_at_ms) "
                   "VALUES (?1, ?2, ?3, '', ?4, ?4)",
                   id, folder_id, trim_white_space(title), now));
        return {};
    });
}

StorageResult<void> update_notebook_note(Store& store, std::string_view id, NoteColumn column, std::string_view value) {
    auto now = storage_now_ms();
    // SQL cannot bind a column name, so one of two fixed statements is picked; a column other than
    // title writes the body. Both number their parameters alike, so one run call serves either.
    const char* sql = column == NoteColumn::title
                          ? "UPDATE notebook_notes SET title = ?2, updated_at_ms = ?3 WHERE id = ?1"
                          : "UPDATE notebook_notes SET body = ?2, updated_at_ms = ?3 WHERE id = ?1";
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // SQLite counts the rows the WHERE matched even when the new value equals the old one, so
        // 0 means that no note has this id.
        if (ZUB_TRY(db.run(sql, id, value, now)) == 0) return std::unexpected(StorageError::not_found);
        return {};
    });
}

StorageResult<void> move_notebook_note(Store& store, std::string_view id, std::optional<std::string_view> folder_id) {
    return store.with(
        [&](db::Connection& db) { return folders::move_item_to_folder(db, kNotebookFolderTables, id, folder_id); });
}

StorageResult<void> delete_notebook_note(Store& store, std::string_view id) {
    // Names the note's image rows. delete_notes_of_folder spells this group out in SQL, so a
    // change of its form must reach both places.
    auto group = notebook_image_group(id);
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // The note is checked first and removed with its images and boards in one transaction:
        // an unknown id deletes nothing, and a failure keeps the note with all of them.
        auto tx = ZUB_TRY(db.begin());
        // Empty text still counts as a body, so a note that was just created can be deleted; a
        // missing row is what gives not_found.
        auto body = ZUB_TRY(db.query_value<std::string>("SELECT body FROM notebook_notes WHERE id = ?1", id));
        if (!body) return std::unexpected(StorageError::not_found);
        NoteBoardRemoval boards;
        ZUB_TRY_VOID(boards.add(db, "notebook", id, std::span<const std::string>(&*body, 1)));
        ZUB_TRY_VOID(db.run("DELETE FROM whiteboard_files WHERE whiteboard_id = ?1", group));
        ZUB_TRY_VOID(db.run("DELETE FROM notebook_notes WHERE id = ?1", id));
        // Runs after the note is gone but before the commit, so a failure here also undoes the
        // deletions above.
        ZUB_TRY_VOID(boards.finish(db));
        return tx.commit();
    });
}

StorageResult<void> create_notebook_folder(Store& store, std::string_view id, std::optional<std::string_view> parent_id,
                                           std::string_view name) {
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) {
        return folders::create_folder(db, kNotebookFolderTables, id, parent_id, name, now);
    });
}

StorageResult<void> rename_notebook_folder(Store& store, std::string_view id, std::string_view name) {
    auto now = storage_now_ms();
    return store.with(
        [&](db::Connection& db) { return folders::rename_folder(db, kNotebookFolderTables, id, name, now); });
}

StorageResult<void> move_notebook_folder(Store& store, std::string_view id,
                                         std::optional<std::string_view> new_parent) {
    return store.with(
        [&](db::Connection& db) { return folders::move_folder(db, kNotebookFolderTables, id, new_parent); });
}

StorageResult<void> delete_notebook_folder(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // Checked before the transaction opens, so an unknown id ends here with nothing written.
        if (!ZUB_TRY(folders::folder_exists(db, kNotebookFolderTables, id))) {
            return std::unexpected(StorageError::not_found);
        }
        auto tx = ZUB_TRY(db.begin());
        // The subtree is read in full before the loop, because the loop deletes the folder rows it
        // is worked out from.
        auto subtree = ZUB_TRY(folders::folder_subtree(db, kNotebookFolderTables, id));
        // One removal collects the boards of the whole subtree and is finished once, after the
        // last note is deleted.
        NoteBoardRemoval boards;
        for (const auto& folder : subtree) {
            ZUB_TRY_VOID(delete_notes_of_folder(db, folder, boards));
            ZUB_TRY_VOID(folders::delete_folder_row(db, kNotebookFolderTables, folder));
        }
        ZUB_TRY_VOID(boards.finish(db));
        return tx.commit();
    });
}

// The two comparisons come back as flags, and the WHERE repeats them, so a row has at least one
// set. Private notes of two spaces with shared notes "ok" give false and true.
StorageResult<std::vector<MeetingNotesEntry>> meetings_with_notes(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<MeetingNotesEntry>> {
        // One-argument trim() removes spaces only: a note of line breaks is not blank.
        auto rows = ZUB_TRY((db.query_rows<std::string, std::string, std::int64_t, bool, bool>(
            "SELECT id, title, started_at_ms, trim(notes) <> '', trim(shared_notes) <> '' FROM meetings "
            "WHERE trim(notes) <> '' OR trim(shared_notes) <> '' ORDER BY started_at_ms DESC")));
        std::vector<MeetingNotesEntry> out;
        out.reserve(rows.size());
        for (auto& [id, title, started, has_private, has_shared] : rows) {
            out.push_back(MeetingNotesEntry{std::move(id), std::move(title), started, has_private, has_shared});
        }
        return out;
    });
}

// Answers one entry per board, not per meeting: two boards in the private note and one in the
// shared note give three entries, the private ones first. Meetings run from the latest start to
// the earliest.
StorageResult<std::vector<MeetingBoardEntry>> meetings_with_boards(Store& store) {
    // The LIKE is a coarse filter that spares loading notes without three backticks in a row. A
    // note with an ordinary code fence passes it too and then adds no entry, because scan_boards
    // finds no board there.
    auto rows = store.with([&](db::Connection& db) {
        return db.query_rows<std::string, std::string, std::int64_t, std::string, std::string>(
            "SELECT id, title, started_at_ms, notes, shared_notes FROM meetings "
            "WHERE notes LIKE '%```%' OR shared_notes LIKE '%```%' ORDER BY started_at_ms DESC");
    });
    if (!rows) return std::unexpected(rows.error());
    // The texts are scanned after the lock is released: only the read needs the database.
    std::vector<MeetingBoardEntry> out;
    for (const auto& [id, title, started, notes, shared] : *rows) {
        scan_boards(notes, "privada", id, title, started, out);
        scan_boards(shared, "compartilhada", id, title, started, out);
    }
    return out;
}

}  // namespace zub

#pragma once
// The notebook: notes in a tree of folders, kept only on this machine, and two read-only indexes
// over the meetings' notes (meetings that have notes, boards embedded in meeting notes). Every
// operation takes the Store lock for its whole call; blocks; any thread; Query on any database
// failure or a poisoned lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/folders.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub {

/// A note (or a chat) in a listing: no body.
struct NotebookEntry {
    std::string id;
    std::optional<std::string> folder_id;
    std::string title;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    bool operator==(const NotebookEntry&) const = default;
    /// {"id", "folderId" (null at the top level), "title", "createdAtMs", "updatedAtMs"}.
    nlohmann::ordered_json to_json() const;
};

struct NotebookNote {
    std::string id;
    std::optional<std::string> folder_id;
    std::string title;
    std::string body;
    std::int64_t created_at_ms = 0;
    std::int64_t updated_at_ms = 0;
    bool operator==(const NotebookNote&) const = default;
    /// {"id", "folderId", "title", "body", "createdAtMs", "updatedAtMs"}.
    nlohmann::ordered_json to_json() const;
};

struct NotebookTree {
    std::vector<Folder> folders;
    std::vector<NotebookEntry> notes;
    /// {"folders": [...], "notes": [...]}.
    nlohmann::ordered_json to_json() const;
};

struct MeetingNotesEntry {
    std::string meeting_id;
    std::string title;
    std::int64_t started_at_ms = 0;
    bool has_private = false;  ///< the private notes are not blank
    bool has_shared = false;   ///< the shared notes are not blank
    /// {"meetingId", "title", "startedAtMs", "private", "shared"}.
    nlohmann::ordered_json to_json() const;
};

struct MeetingBoardEntry {
    std::string meeting_id;
    std::string title;
    std::int64_t started_at_ms = 0;
    std::string qual;  ///< "privada" or "compartilhada"
    std::string kind;  ///< "lousa" or "kanban"
    std::string id;
    bool operator==(const MeetingBoardEntry&) const = default;
    /// {"meetingId", "title", "startedAtMs", "qual", "kind", "id"}.
    nlohmann::ordered_json to_json() const;
};

/// The note column `update_notebook_note` writes.
enum class NoteColumn { title, body };

/// Every notebook folder and every note without its body; no order.
StorageResult<NotebookTree> notebook_listing(Store& store);
/// The listing's JSON text, written straight from the rows: the bytes `json::compact` writes for
/// `notebook_listing(store)->to_json()`, without the records or their tree.
StorageResult<std::string> notebook_listing_text(Store& store);
/// One whole note; NotFound when absent.
StorageResult<NotebookNote> notebook_note(Store& store, std::string_view id);
/// A new note with the trimmed title, an empty body and both times now; NotFound for a folder
/// that does not exist; Query for a taken id.
StorageResult<void> create_notebook_note(Store& store, std::string_view id, std::optional<std::string_view> folder_id,
                                         std::string_view title);
/// Sets the title or the body exactly as given, and `updated_at_ms`; NotFound when absent.
StorageResult<void> update_notebook_note(Store& store, std::string_view id, NoteColumn column, std::string_view value);
/// Moves a note to a folder (none: top level); NotFound for a missing folder or note.
StorageResult<void> move_notebook_note(Store& store, std::string_view id, std::optional<std::string_view> folder_id);
/// Deletes a note with its board images, the snapshots it owns and the drawings and kanbans it
/// names (unless another note names them too), in one transaction; NotFound (nothing deleted)
/// when no note has the id.
StorageResult<void> delete_notebook_note(Store& store, std::string_view id);

StorageResult<void> create_notebook_folder(Store& store, std::string_view id, std::optional<std::string_view> parent_id,
                                           std::string_view name);
StorageResult<void> rename_notebook_folder(Store& store, std::string_view id, std::string_view name);
StorageResult<void> move_notebook_folder(Store& store, std::string_view id, std::optional<std::string_view> new_parent);
/// Deletes the folder, its subfolders, all their notes and those notes' boards as
/// delete_notebook_note does, in one transaction; NotFound when no folder has the id.
StorageResult<void> delete_notebook_folder(Store& store, std::string_view id);

/// Meetings whose private or shared notes are not blank (only spaces count as blank), newest first.
StorageResult<std::vector<MeetingNotesEntry>> meetings_with_notes(Store& store);
/// Boards embedded in meeting notes: per meeting (newest first), the private note's boards then
/// the shared note's, each in text order.
StorageResult<std::vector<MeetingBoardEntry>> meetings_with_boards(Store& store);

}  // namespace zub

#pragma once
// Board data of notes: whiteboard drawings, kanban states, the images pasted on whiteboards
// (grouped per note) and whiteboard snapshots (the drawing in words, which the search index
// reads, plus an optional picture). Payloads are opaque: stored and answered as given. Every
// operation takes the Store lock for one statement; blocks; any thread; Query on any failure.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub {

/// The image group of a notebook note: "nota:notebook:" + note id.
std::string notebook_image_group(std::string_view note_id);
/// The image group of a meeting's private note: "nota:notes:" + meeting id.
std::string meeting_notes_image_group(std::string_view meeting_id);

/// The kinds of note that may own a whiteboard snapshot; the search index files a snapshot's text
/// under "lousa_" + its kind, and removes entries of these three kinds only.
inline constexpr std::string_view kSnapshotOwnerKinds[] = {"notebook", "notes", "shared"};
/// Whether `kind` is one of kSnapshotOwnerKinds.
bool is_snapshot_owner_kind(std::string_view kind);

struct WhiteboardImage {
    std::string mime;
    db::Bytes bytes;
    bool operator==(const WhiteboardImage&) const = default;
};

struct WhiteboardSnapshot {
    std::string owner_kind;  ///< "notebook", "notes" or "shared"
    std::string owner_id;    ///< note id for "notebook", meeting id otherwise
    std::string texto;
    std::optional<db::Bytes> imagem;
    bool operator==(const WhiteboardSnapshot&) const = default;
};

/// The drawing's elements text; none when never saved.
StorageResult<std::optional<std::string>> whiteboard_elements(Store& store, std::string_view id);
/// Inserts or replaces the drawing; `updated_at_ms` is now.
StorageResult<void> save_whiteboard_elements(Store& store, std::string_view id, std::string_view elements);

/// The kanban's document state; none when never saved.
StorageResult<std::optional<db::Bytes>> kanban_state(Store& store, std::string_view id);
/// Inserts or replaces the kanban's state; `updated_at_ms` is now.
StorageResult<void> save_kanban_state(Store& store, std::string_view id, std::span<const std::uint8_t> state);

/// One pasted image; none when absent.
StorageResult<std::optional<WhiteboardImage>> whiteboard_file(Store& store, std::string_view group_id,
                                                              std::string_view file_id);
/// Stores an image once: when the group already has the file id, the first row is kept as it is.
StorageResult<void> put_whiteboard_file(Store& store, std::string_view group_id, std::string_view file_id,
                                        std::string_view mime, std::span<const std::uint8_t> bytes);
/// The file ids of a group, ascending.
StorageResult<std::vector<std::string>> list_whiteboard_files(Store& store, std::string_view group_id);
/// Deletes one image; success also when it was absent.
StorageResult<void> delete_whiteboard_file(Store& store, std::string_view group_id, std::string_view file_id);

/// The snapshot of a whiteboard; none when never saved.
StorageResult<std::optional<WhiteboardSnapshot>> whiteboard_snapshot(Store& store, std::string_view id);
/// Inserts or replaces the snapshot (owner, text, picture or NULL); `updated_at_ms` is now.
/// Invalid, nothing written, when the owner kind is not one of kSnapshotOwnerKinds.
StorageResult<void> save_whiteboard_snapshot(Store& store, std::string_view id, std::string_view owner_kind,
                                             std::string_view owner_id, std::string_view texto,
                                             std::optional<std::span<const std::uint8_t>> imagem);

// ---- inside another area's transaction ----

/// The boards of notes that are being deleted, on the caller's connection and inside its
/// transaction. Query on any failure.
///
///     NoteBoardRemoval boards;
///     ZUB_TRY_VOID(boards.add(db, "notebook", id, texts));  // once per deleted note
///     ...delete the note rows...
///     ZUB_TRY_VOID(boards.finish(db));
class NoteBoardRemoval {
public:
    /// Removes every snapshot owned by (`owner_kind`, `owner_id`), with its search entry, and
    /// remembers the boards named in `note_texts` and by those snapshots.
    StorageResult<void> add(db::Connection& db, std::string_view owner_kind, std::string_view owner_id,
                            std::span<const std::string> note_texts);
    /// Deletes the whiteboard and kanban rows of the remembered boards that no remaining note
    /// (meeting notes or notebook note) names in a fenced block. Call once the notes' rows are
    /// gone; reads the remaining notes once.
    StorageResult<void> finish(db::Connection& db);

private:
    std::set<std::string, std::less<>> whiteboard_ids_;
    std::set<std::string, std::less<>> kanban_ids_;
};

/// Moves the snapshots of a meeting's two notes from `current_id` to `new_id`, on the caller's
/// connection and inside its transaction. Query on any failure.
StorageResult<void> rekey_meeting_snapshots(db::Connection& db, std::string_view current_id, std::string_view new_id);

}  // namespace zub

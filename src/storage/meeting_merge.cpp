#include "storage/meeting_merge.hpp"

#include <set>

#include "storage/board_fences.hpp"
#include "storage/meeting_row.hpp"
#include "storage/segment_rows.hpp"
#include "storage/store.hpp"
#include "storage/whiteboards.hpp"

namespace zub {
namespace {

StorageResult<std::optional<MeetingCopy>> read_copy(db::Connection& db, std::string_view id) {
    auto meeting = ZUB_TRY(meeting_by_id_in(db, id));
    if (!meeting) return std::optional<MeetingCopy>{};
    MeetingCopy copy;
    copy.meeting = std::move(*meeting);
    copy.segments = ZUB_TRY(transcript_in(db, id));
    copy.tips = ZUB_TRY(tips_of_meeting_in(db, id));
    copy.messages = ZUB_TRY(meeting_messages_in(db, id));
    auto numbered = ZUB_TRY((db.query_rows<std::int64_t, std::int64_t>(
        "SELECT id, room_seq FROM transcript_segments WHERE meeting_id = ?1 AND room_seq IS NOT NULL", id)));
    for (const auto& [segment, room_seq] : numbered) copy.room_seqs.emplace(segment, room_seq);
    return std::optional<MeetingCopy>(std::move(copy));
}

// What the notes of `sai` hold that lives outside the meeting row goes with their text to `fica`:
// the snapshots of the boards `fica`'s notes now name (the search finds a board's words under
// the meeting that shows it) and the images pasted in `sai`'s private note. The images are
// copied, not moved: `sai` keeps showing them until it is removed, which takes its own copies.
StorageResult<void> hand_over_note_boards(db::Connection& db, std::string_view fica, std::string_view sai) {
    auto notes = ZUB_TRY(
        (db.query_row<std::string, std::string>("SELECT notes, shared_notes FROM meetings WHERE id = ?1", fica)));
    if (notes) {
        std::set<std::string, std::less<>> named;
        for (const auto& text : {std::get<0>(*notes), std::get<1>(*notes)}) {
            for (auto& board : embedded_boards(text)) named.insert(std::move(board.id));
        }
        auto owned = ZUB_TRY(db.query_column<std::string>(
            "SELECT id FROM whiteboard_snapshots WHERE owner_kind IN ('notes', 'shared') AND owner_id = ?1", sai));
        for (const auto& board : owned) {
            if (!named.contains(board)) continue;
            ZUB_TRY_VOID(db.run("UPDATE whiteboard_snapshots SET owner_id = ?2 WHERE id = ?1", board, fica));
        }
    }
    ZUB_TRY_VOID(
        db.run("INSERT OR IGNORE INTO whiteboard_files (whiteboard_id, file_id, mime, bytes, created_at_ms) "
               "SELECT ?1, file_id, mime, bytes, created_at_ms FROM whiteboard_files WHERE whiteboard_id = ?2",
               meeting_notes_image_group(fica), meeting_notes_image_group(sai)));
    return {};
}

bool writes_anything(const MeetingMergeWrites& w) {
    return w.notes || !w.segments.empty() || !w.tips.empty() || !w.messages.empty() || w.take_enhanced_notes ||
           w.take_shared_notes;
}

// The plan's writes into `fica`, inside the caller's transaction.
StorageResult<void> write_plan(db::Connection& db, std::string_view fica, std::string_view sai,
                               const MeetingMergeWrites& writes) {
    if (writes.notes) ZUB_TRY_VOID(db.run("UPDATE meetings SET notes = ?2 WHERE id = ?1", fica, *writes.notes));
    if (writes.take_enhanced_notes) {
        ZUB_TRY_VOID(
            db.run("UPDATE meetings SET enhanced_notes = (SELECT enhanced_notes FROM meetings WHERE id = ?2), "
                   "enhanced_at_ms = (SELECT enhanced_at_ms FROM meetings WHERE id = ?2) WHERE id = ?1",
                   fica, sai));
    }
    if (writes.take_shared_notes) {
        // The editor state travels with the text: the note reopens as it was written.
        ZUB_TRY_VOID(
            db.run("UPDATE meetings SET shared_notes = (SELECT shared_notes FROM meetings WHERE id = ?2), "
                   "shared_note_state = (SELECT shared_note_state FROM meetings WHERE id = ?2) "
                   "WHERE id = ?1",
                   fica, sai));
    }
    ZUB_TRY_VOID(insert_segments_in(db, fica, writes.segments));
    for (auto tip : writes.tips) {
        ZUB_TRY_VOID(
            db.run("UPDATE meeting_tips SET meeting_id = ?1 WHERE id = ?3 AND meeting_id = ?2", fica, sai, tip));
    }
    for (auto message : writes.messages) {
        ZUB_TRY_VOID(db.run("UPDATE meeting_messages SET meeting_id = ?1 WHERE id = ?3 AND meeting_id = ?2", fica, sai,
                            message));
    }
    // Moved rows fire no insert trigger: the copy that stays is queued here, as a change of its
    // own row would queue it.
    ZUB_TRY_VOID(
        db.run("INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) "
               "SELECT id, started_at_ms FROM meetings WHERE id = ?1",
               fica));
    return {};
}

}  // namespace

StorageResult<bool> merge_meeting_copies(Store& store, std::string_view fica, std::string_view sai,
                                         const MeetingMergePlan& plan) {
    return store.with([&](db::Connection& db) -> StorageResult<bool> {
        auto tx = ZUB_TRY(db.begin());
        auto kept = ZUB_TRY(read_copy(db, fica));
        auto going = ZUB_TRY(read_copy(db, sai));
        if (!kept || !going) return false;
        const MeetingMergeWrites writes = plan(*kept, *going);
        if (writes_anything(writes)) ZUB_TRY_VOID(write_plan(db, fica, sai, writes));
        ZUB_TRY_VOID(hand_over_note_boards(db, fica, sai));
        ZUB_TRY_VOID(tx.commit());
        return true;
    });
}

}  // namespace zub

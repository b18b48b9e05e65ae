#include "storage/meeting_merge.hpp"

#include "storage/meeting_row.hpp"
#include "storage/segment_rows.hpp"
#include "storage/store.hpp"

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
    return std::optional<MeetingCopy>(std::move(copy));
}

bool writes_anything(const MeetingMergeWrites& w) {
    auto numbered = ZUB_TRY((db.query_rows<std::int64_t, std::int64_t>(
        "SELECT id, room_seq FROM transcript_segments WHERE meeting_id = ?1 AND room_seq IS NOT NULL", id)));
    for (const auto& [segment, room_seq] : numbered) copy.room_seqs.emplace(segment, room_seq);
    return w.notes || !w.segments.empty() || !w.tips.empty() || !w.messages.empty() || w.take_enhanced_notes ||
           w.take_shared_notes;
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
        if (!writes_anything(writes)) return true;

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
            ZUB_TRY_VOID(db.run("UPDATE meeting_messages SET meeting_id = ?1 WHERE id = ?3 AND meeting_id = ?2", fica,
                                sai, message));
        }
        // Moved rows fire no insert trigger: the copy that stays is queued here, as a change of
        // its own row would queue it.
        ZUB_TRY_VOID(
            db.run("INSERT OR REPLACE INTO sync_queue(meeting_id, queued_at_ms) "
                   "SELECT id, started_at_ms FROM meetings WHERE id = ?1",
                   fica));
        ZUB_TRY_VOID(tx.commit());
        return true;
    });
}

}  // namespace zub

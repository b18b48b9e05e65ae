/*
 * Reads and consumes the rows that the database's triggers write to sync_queue. An uploader takes
 * entries from next_meetings_to_upload, then either hands the same entry to dequeue_meeting or
 * calls mark_refused, which makes the row rest. A row is recognised by its rowid and queue time,
 * so a change made during an upload is not lost. queue_row_before and put_queue_row_back bracket a
 * write that must leave the queue as it was; they work on the caller's connection and transaction,
 * while the other queue operations take the Store lock themselves.
 */
#include "storage/sync_queue.hpp"

#include <chrono>

namespace zub {
namespace {

// The column order must match the types and bindings in next_meetings_to_upload and
// queued_meeting, which append their WHERE clause directly after the trailing space.
constexpr std::string_view kEntryColumns = "SELECT meeting_id, rowid, queued_at_ms, refusals FROM sync_queue ";

}  // namespace

std::int64_t wall_clock_ms() {
    // The system clock, since these times are stored and compared again after a restart, where a
    // steady clock's values would mean nothing.
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

StorageResult<std::vector<QueuedMeeting>> next_meetings_to_upload(Store& store, std::int64_t limit,
                                                                  std::int64_t now_ms) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<QueuedMeeting>> {
        // The cutoff is now minus the rest: at now_ms 30,000,000 it is 8,400,000, so a row refused
        // at 8,400,000 is offered and one refused at 8,400,001 still rests. Never-refused rows
        // need their own IS NULL test because NULL <= ?1 is not true in SQL. `refused_at_ms IS NOT
        // NULL` sorts as 0 before 1, which puts them first.
        auto rows = ZUB_TRY((db.query_rows<std::string, std::int64_t, std::int64_t, std::int64_t>(
            std::string(kEntryColumns) + "WHERE refused_at_ms IS NULL OR refused_at_ms <= ?1 "
                                         "ORDER BY refused_at_ms IS NOT NULL, queued_at_ms LIMIT ?2",
            now_ms - kRefusalRestMs, limit)));
        std::vector<QueuedMeeting> out;
        out.reserve(rows.size());
        for (auto& [id, row, at, refusals] : rows) out.push_back({std::move(id), row, at, refusals});
        return out;
    });
}

StorageResult<std::vector<QueuedMeeting>> next_meetings_to_upload(Store& store, std::int64_t limit) {
    return next_meetings_to_upload(store, limit, wall_clock_ms());
}

StorageResult<std::optional<QueuedMeeting>> queued_meeting(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::optional<QueuedMeeting>> {
        auto row = ZUB_TRY((db.query_row<std::string, std::int64_t, std::int64_t, std::int64_t>(
            std::string(kEntryColumns) + "WHERE meeting_id = ?1", meeting_id)));
        if (!row) return std::optional<QueuedMeeting>{};
        auto& [id, rowid, at, refusals] = *row;
        return std::optional<QueuedMeeting>{QueuedMeeting{std::move(id), rowid, at, refusals}};
    });
}

StorageResult<std::int64_t> mark_refused(Store& store, std::string_view meeting_id, std::int64_t now_ms) {
    return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        // The update changes nothing when the meeting is not queued; the read that follows then
        // finds no row, and that is what becomes the error. Both statements share one hold of the
        // lock, so no other Store call comes between them.
        ZUB_TRY(db.run("UPDATE sync_queue SET refused_at_ms = ?2, refusals = refusals + 1 WHERE meeting_id = ?1",
                       meeting_id, now_ms));
        auto refusals =
            ZUB_TRY(db.query_value<std::int64_t>("SELECT refusals FROM sync_queue WHERE meeting_id = ?1", meeting_id));
        if (!refusals) return std::unexpected(StorageError::query);
        return *refusals;
    });
}

StorageResult<std::int64_t> mark_refused(Store& store, std::string_view meeting_id) {
    return mark_refused(store, meeting_id, wall_clock_ms());
}

StorageResult<void> dequeue_meeting(Store& store, const QueuedMeeting& entry) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // If the entry was read with rowid 7 and a change during the upload rewrote the row as
        // rowid 8, nothing matches and row 8 stays queued.
        ZUB_TRY(db.run("DELETE FROM sync_queue WHERE meeting_id = ?1 AND rowid = ?2 AND queued_at_ms = ?3",
                       entry.meeting_id, entry.row, entry.queued_at_ms));
        return {};
    });
}

StorageResult<bool> is_queued(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<bool> {
        // A refused row that is still resting counts as queued too.
        auto row = ZUB_TRY(db.query_value<std::int64_t>("SELECT 1 FROM sync_queue WHERE meeting_id = ?1", meeting_id));
        return row.has_value();
    });
}

StorageResult<QueueRowBefore> queue_row_before(db::Connection& db, std::string_view meeting_id) {
    // Selects refused_at_ms as well, which QueuedMeeting does not carry but the row needs to be
    // restored in full.
    auto row =
        ZUB_TRY((db.query_row<std::string, std::int64_t, std::int64_t, std::optional<std::int64_t>, std::int64_t>(
            "SELECT meeting_id, rowid, queued_at_ms, refused_at_ms, refusals FROM sync_queue WHERE meeting_id = ?1",
            meeting_id)));
    QueueRowBefore before;
    if (!row) return before;
    auto& [id, rowid, at, refused_at, refusals] = *row;
    before.entry = QueuedMeeting{std::move(id), rowid, at, refusals};
    before.refused_at_ms = refused_at;
    before.refusals = refusals;
    return before;
}

StorageResult<void> put_queue_row_back(db::Connection& db, std::string_view meeting_id, const QueueRowBefore& before) {
    // No entry means the meeting was not queued before the write, so whatever row it has now came
    // from the triggers.
    if (!before.entry) {
        ZUB_TRY(db.run("DELETE FROM sync_queue WHERE meeting_id = ?1", meeting_id));
        return {};
    }
    // The triggers replaced the row (a new rowid); its old rowid is free again, since a new row
    // always takes one above every rowid in use.
    const auto& entry = *before.entry;
    // Finds the row by meeting, as its rowid has changed: a row read as 7 and rewritten as 9
    // becomes 7 again, and an upload holding the entry with 7 can still dequeue it. An empty
    // refused_at_ms goes back as NULL, so a never-refused row keeps its place ahead of the refused
    // ones.
    auto kept = ZUB_TRY(db.run(
        "UPDATE sync_queue SET rowid = ?2, queued_at_ms = ?3, refused_at_ms = ?4, refusals = ?5 WHERE meeting_id = ?1",
        meeting_id, entry.row, entry.queued_at_ms, before.refused_at_ms, before.refusals));
    // Zero rows updated means the meeting has no queue row at this point, so the old one is
    // inserted anew under its former rowid.
    if (kept == 0) {
        ZUB_TRY(
            db.run("INSERT INTO sync_queue(rowid, meeting_id, queued_at_ms, refused_at_ms, refusals) "
                   "VALUES (?2, ?1, ?3, ?4, ?5)",
                   meeting_id, entry.row, entry.queued_at_ms, before.refused_at_ms, before.refusals));
    }
    return {};
}

StorageResult<std::int64_t> refused_count(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        auto n =
            ZUB_TRY(db.query_value<std::int64_t>("SELECT COUNT(*) FROM sync_queue WHERE refused_at_ms IS NOT NULL"));
        return n.value_or(0);
    });
}

}  // namespace zub

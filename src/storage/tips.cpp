/*
 * Stores the tips and the recap of a meeting and finds the earlier meeting most like it. Local
 * tips are added and answered one at a time, while a list from the server replaces the whole set
 * without leaving a trace in the upload queue. A recap is one row with its items as JSON text, so
 * ticking an item means reading the recap, changing it and writing it back in one transaction.
 * Functions that take a connection expect the caller to hold the Store lock; those that take the
 * Store acquire it themselves.
 */
#include "storage/tips.hpp"

#include "storage/meeting_row.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"

namespace zub {

StorageResult<std::int64_t> insert_tip(Store& store, std::string_view meeting_id, std::string_view kind,
                                       std::string_view severity, std::string_view text,
                                       const std::optional<std::string>& moment, std::int64_t at_ms) {
    return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        // The answer column is left out: a new tip has none until set_tip_answer writes it.
        ZUB_TRY_VOID(
            db.run("INSERT INTO meeting_tips (meeting_id, kind, severity, text, moment, at_ms) VALUES (?1, ?2, ?3, ?4, "
                   "?5, ?6)",
                   meeting_id, kind, severity, text, moment, at_ms));
        // SQLite keeps this value per connection, so it must be read in the same hold of the lock,
        // before another call inserts a row.
        return db.last_insert_rowid();
    });
}

StorageResult<void> set_tip_answer(Store& store, std::int64_t tip_id, std::string_view answer) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // SQLite counts matched rows even when the value stays the same, so giving the same answer
        // twice succeeds and zero means that no tip has this id.
        auto changed = ZUB_TRY(db.run("UPDATE meeting_tips SET answer = ?2 WHERE id = ?1", tip_id, answer));
        if (changed == 0) return std::unexpected(StorageError::not_found);
        return {};
    });
}

// Takes the connection so that code already inside store.with can call it without asking for the
// lock again; tips_of_meeting is the same read with the lock taken.
StorageResult<std::vector<Tip>> tips_of_meeting_in(db::Connection& db, std::string_view meeting_id) {
    auto rows = ZUB_TRY((db.query_rows<std::int64_t, std::string, std::string, std::string, std::string,
                                       std::optional<std::string>, std::int64_t, std::optional<std::string>>(
        "SELECT id, meeting_id, kind, severity, text, moment, at_ms, answer FROM meeting_tips "
        "WHERE meeting_id = ?1 ORDER BY id",
        meeting_id)));
    std::vector<Tip> out;
    out.reserve(rows.size());
    for (auto& [id, meeting, kind, severity, text, moment, at_ms, answer] : rows) {
        out.push_back(Tip{id, std::move(meeting), std::move(kind), std::move(severity), std::move(text),
                          std::move(moment), at_ms, std::move(answer)});
    }
    return out;
}

StorageResult<std::vector<Tip>> tips_of_meeting(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) { return tips_of_meeting_in(db, meeting_id); });
}

StorageResult<void> replace_tips_from_server(Store& store, std::string_view meeting_id, const std::vector<Tip>& tips) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // Covers the delete, the inserts and the queue repair: any return before the commit leaves
        // the former tips and queue row in place.
        auto tx = ZUB_TRY(db.begin());
        if (!ZUB_TRY(db.query_value<std::int64_t>("SELECT 1 FROM meetings WHERE id = ?1", meeting_id)))
            return std::unexpected(StorageError::not_found);  // no tips for a meeting this machine lacks
        // The server's list is not a local change: the queue row the triggers write below is put
        // back as it was (or removed when there was none), rowid, refusal record and queue time
        // included.
        auto before = ZUB_TRY(queue_row_before(db, meeting_id));
        // Runs only after `before` was read, since this delete may already rewrite the queue row.
        // The inserts below name no id, so the tips get ids from the database and ids from an
        // earlier listing must not be reused. An empty list simply clears the meeting's tips.
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_tips WHERE meeting_id = ?1", meeting_id));
        auto st =
            ZUB_TRY(db.prepare("INSERT INTO meeting_tips (meeting_id, kind, severity, text, moment, at_ms, answer) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
        for (const auto& t : tips) {
            // One prepared statement serves all the tips; SQLite refuses new bindings on a
            // statement that has run until it is reset.
            st.reset();
            st.bind_all(meeting_id, t.kind, t.severity, t.text, t.moment, t.atMs, t.answer);
            ZUB_TRY_VOID(st.run());
        }
        // Must follow the last insert, as a later one would let the triggers rewrite the row
        // again, and precede the commit, so that no other connection sees the changed queue.
        ZUB_TRY_VOID(put_queue_row_back(db, meeting_id, before));
        return tx.commit();
    });
}

namespace {

// Replaces the row whole, so `recap` must carry every field that is to survive; a missing basis is
// stored as NULL.
StorageResult<void> write_recap(db::Connection& db, const Recap& recap) {
    auto items = recap_items_json_text(recap.items);
    std::optional<std::string> basis;
    if (recap.basis) basis = serialize_recap_basis(*recap.basis);
    ZUB_TRY_VOID(
        db.run("INSERT OR REPLACE INTO meeting_recaps (meeting_id, source_id, summary, items, created_at_ms, basis) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
               recap.meetingId, recap.sourceId, recap.summary, items, recap.createdAtMs, basis));
    return {};
}

StorageResult<std::optional<Recap>> read_recap(db::Connection& db, std::string_view meeting_id) {
    auto row = ZUB_TRY(
        (db.query_row<std::string, std::string, std::string, std::string, std::int64_t, std::optional<std::string>>(
            "SELECT meeting_id, source_id, summary, items, created_at_ms, basis FROM meeting_recaps WHERE "
            "meeting_id = ?1",
            meeting_id)));
    if (!row) return std::optional<Recap>{};
    auto& [meeting, source, summary, items, created, basis] = *row;
    // Items text that cannot be read gives an empty list instead of an error, so the summary and
    // the other fields still come back.
    Recap recap{std::move(meeting),
                std::move(source),
                std::move(summary),
                read_recap_items(items).value_or(std::vector<RecapItem>{}),
                created,
                std::nullopt};
    if (basis) recap.basis = read_recap_basis(*basis);
    return std::optional<Recap>{std::move(recap)};
}

}  // namespace

StorageResult<void> save_recap(Store& store, const Recap& recap) {
    return store.with([&](db::Connection& db) { return write_recap(db, recap); });
}

StorageResult<std::optional<Recap>> recap_of(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) { return read_recap(db, meeting_id); });
}

StorageResult<void> set_recap_item_done(Store& store, std::string_view meeting_id, std::string_view text, bool done) {
    // Read and write under one lock and one transaction: two ticks at once (or another process's)
    // each see the other's.
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // Immediate takes SQLite's write lock before the read. A deferred transaction would take
        // it only at the write, which can fail if another process wrote in between.
        auto tx = ZUB_TRY(db.begin(db::TxLock::immediate));
        auto recap = ZUB_TRY(read_recap(db, meeting_id));
        // A meeting without a recap is a success with nothing written.
        if (!recap) return {};
        for (auto& item : recap->items) {
            // Items have no id here, so the text identifies them: items with identical text change
            // together, and a text that matches none leaves the flags as they were.
            if (item.text == text) item.done = done;
        }
        ZUB_TRY_VOID(write_recap(db, *recap));
        return tx.commit();
    });
}

StorageResult<std::optional<Meeting>> previous_similar_meeting(Store& store, std::string_view meeting_id) {
    // Called outside store.with because it takes the Store itself. The lock is held twice in turn,
    // and the query below uses the values read the first time.
    auto meeting = ZUB_TRY(meeting_by_id(store, meeting_id));
    // An unknown meeting, or one lacking a project or a type, has nothing to be compared by: the
    // answer is empty, not an error.
    if (!meeting || !meeting->projectId || !meeting->meetingTypeId) return std::optional<Meeting>{};
    return store.with([&](db::Connection& db) -> StorageResult<std::optional<Meeting>> {
        // `group_id IS ?3` also matches NULL with NULL, which `=` would not, so ungrouped meetings
        // are compared with ungrouped ones. The pair comparison breaks ties on the start time by
        // id: for meeting "m5" at 1000, "m3" at 1000 comes before it, "m8" at 1000 does not, and
        // one at 900 does whatever its id. The descending order with LIMIT 1 then picks the
        // nearest of these.
        auto st = ZUB_TRY(
            db.prepare("SELECT " + std::string(kMeetingColumns) +
                       " FROM meetings WHERE project_id = ?1 AND meeting_type_id = ?2 AND group_id IS ?3 AND id <> ?4 "
                       "AND (started_at_ms, id) < (?5, ?4) ORDER BY started_at_ms DESC, id DESC LIMIT 1"));
        // The order follows the parameter numbers, not their place in the SQL: the id is ?4 and
        // the start time ?5, although the comparison names ?5 first.
        st.bind_all(*meeting->projectId, *meeting->meetingTypeId, meeting->groupId, meeting->id, meeting->startedAtMs);
        if (!ZUB_TRY(st.step())) return std::optional<Meeting>{};
        return std::optional<Meeting>{ZUB_TRY(read_meeting_row(st))};
    });
}

}  // namespace zub

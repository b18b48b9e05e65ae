/*
 * Reads and writes a meeting's transcript segments and chat messages as SQL rows, running each
 * operation on the connection that store.with hands to its lambda. Functions ending in _in do the
 * work on a connection passed to them, and their Store counterparts wrap them, so both routes run
 * the same SQL. Segment reads share one select that resolves the speaker name, then differ in
 * filter and order. Writes of several statements open a transaction and commit last, so an error
 * returned by a ZUB_TRY step on the way skips the commit. Segment ids serve as tie-breaker and as
 * read cursor, which is why batches are stored in list order.
 */
#include "storage/segments.hpp"

#include "storage/segment_rows.hpp"
#include "storage/store.hpp"

namespace zub {
namespace {

// The segment columns with the speaker resolved through the meeting's speaker rows: a stored name
// equal to the label yields to the assigned person; any other stored name wins over the person.
constexpr std::string_view kSegmentSelect =
    "SELECT s.id, s.meeting_id, s.source, s.at_ms, s.text, "
    "CASE WHEN s.speaker = s.speaker_label "
    "THEN COALESCE(v.name, s.speaker) "
    "ELSE COALESCE(s.speaker, v.name) END, "
    "s.speaker_label "
    "FROM transcript_segments s "
    "LEFT JOIN meeting_speakers v ON v.meeting_id = s.meeting_id AND v.label = s.speaker_label ";

// Appends `rest` to the shared select, so `rest` must use the alias s and number its placeholders
// to match: ?1 is the meeting, ?2 is `a`, ?3 is `b`. An absent `a` or `b` is not bound, so its
// placeholder must not appear in `rest`.
StorageResult<std::vector<TranscriptSegment>> read_segments(db::Connection& db, std::string_view rest,
                                                            std::string_view meeting_id, std::optional<std::int64_t> a,
                                                            std::optional<std::int64_t> b) {
    auto st = ZUB_TRY(db.prepare(std::string(kSegmentSelect) + std::string(rest)));
    st.bind(1, meeting_id);
    if (a) st.bind(2, *a);
    if (b) st.bind(3, *b);
    std::vector<TranscriptSegment> out;
    // A step that fails midway returns the error and drops the rows gathered so far; a partial
    // list is not passed off as a whole one.
    while (ZUB_TRY(st.step())) {
        // The types follow the column order of kSegmentSelect, so a column added or moved there
        // must change here too. Speaker and label are optional because both can be NULL.
        auto [id, meeting, source, at_ms, text, speaker, label] =
            ZUB_TRY((st.row<std::int64_t, std::string, std::string, std::int64_t, std::string,
                            std::optional<std::string>, std::optional<std::string>>()));
        out.push_back(TranscriptSegment{id, std::move(meeting), speaker_source_from_text(source), at_ms,
                                        std::move(text), std::move(speaker), std::move(label)});
    }
    return out;
}

// meeting_messages_in compares the stored text with "user", so the two must change together.
std::string_view role_text(MessageRole role) {
    return role == MessageRole::user ? "user" : "assistant";
}

}  // namespace

std::string_view speaker_source_text(SpeakerSource source) {
    return source == SpeakerSource::me ? "me" : "them";
}

SpeakerSource speaker_source_from_text(std::string_view text) {
    return text == "me" ? SpeakerSource::me : SpeakerSource::them;
}

// The row gets neither a speaker nor a room number. The missing number is what lets a later replay
// in upsert_room_segment_in find this row by its text and adopt it.
StorageResult<std::int64_t> insert_segment(Store& store, std::string_view meeting_id, SpeakerSource source,
                                           std::int64_t at_ms, std::string_view text,
                                           const std::optional<std::string>& speaker_label) {
    return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        ZUB_TRY_VOID(
            db.run(db::cached("INSERT INTO transcript_segments (meeting_id, source, at_ms, text, speaker_label) "
                              "VALUES (?1, ?2, ?3, ?4, ?5)"),
                   meeting_id, speaker_source_text(source), at_ms, text, speaker_label));
        // Read under the same lock as the insert, so no other Store caller can insert in between
        // and change the value.
        return db.last_insert_rowid();
    });
}

StorageResult<void> insert_segments_in(db::Connection& db, std::string_view meeting_id,
                                       const std::vector<NewSegment>& segments) {
    if (segments.empty()) return {};
    {
        auto tx = ZUB_TRY(db.begin());
        // The rows are staged in a temporary table and stored with one statement. Inserted one
        // statement per row, every row's search-index trigger ran in a statement savepoint of its
        // own, at which the full-text index writes out what it holds: a large import then took
        // minutes. In one statement the index takes all the rows at once.
        ZUB_TRY_VOID(db.exec_batch(
            "CREATE TEMP TABLE IF NOT EXISTS segments_to_insert (seq INTEGER PRIMARY KEY, source TEXT NOT NULL, "
            "at_ms INTEGER NOT NULL, text TEXT NOT NULL, speaker TEXT, speaker_label TEXT, room_seq INTEGER); "
            "DELETE FROM temp.segments_to_insert;"));
        {
            // The inner block ends this statement's life before the staging table is read and
            // emptied below.
            auto st =
                ZUB_TRY(db.cached("INSERT INTO temp.segments_to_insert (source, at_ms, text, speaker, speaker_label, "
                                  "room_seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
            for (const auto& s : segments) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset comes before each bind.
                st.reset();
                // seq is left out, so SQLite numbers the rows itself: three segments in the
                // emptied table get 1, 2 and 3, which is the list order.
                st.bind_all(speaker_source_text(s.source), s.atMs, s.text, s.speaker, s.speakerLabel, s.roomSeq);
                ZUB_TRY_VOID(st.run());
            }
        }
        // ORDER BY seq hands out ids in list order. Segments with equal at_ms rely on this,
        // because transcript_in breaks such ties by id.
        ZUB_TRY_VOID(db.run(
            db::cached("INSERT INTO transcript_segments (meeting_id, source, at_ms, text, speaker, speaker_label, "
                       "room_seq) SELECT ?1, source, at_ms, text, speaker, speaker_label, room_seq "
                       "FROM temp.segments_to_insert ORDER BY seq"),
            meeting_id));
        // A temporary table lives as long as its connection, so without this a copy of the batch
        // would stay there until the next import.
        ZUB_TRY_VOID(db.exec_batch("DELETE FROM temp.segments_to_insert"));
        return tx.commit();
    }
}

StorageResult<std::uint64_t> insert_segments(Store& store, std::string_view meeting_id,
                                             const std::vector<NewSegment>& segments) {
    // An empty list answers without taking the lock.
    if (segments.empty()) return 0;
    return store.with([&](db::Connection& db) -> StorageResult<std::uint64_t> {
        ZUB_TRY_VOID(insert_segments_in(db, meeting_id, segments));
        return static_cast<std::uint64_t>(segments.size());
    });
}

namespace {

// The body of a room segment's upsert, inside the caller's transaction.
StorageResult<RoomSegmentOutcome> upsert_room_segment_in(db::Connection& db, std::string_view meeting_id,
                                                         const RoomSegmentInput& in) {
    using Kind = RoomSegmentOutcome::Kind;
    // Number and text must both match. With number 7 stored as "Hi", another 7 "Hi" is found,
    // while 7 "Hi there" is not and goes on to the steps below. A match keeps its stored time,
    // label and speaker; the incoming ones are ignored.
    auto stored = ZUB_TRY(db.query_value<std::int64_t>(
        db::cached("SELECT id FROM transcript_segments WHERE meeting_id = ?1 AND room_seq = ?2 AND text = ?3 LIMIT 1"),
        meeting_id, in.room_seq, in.text));
    if (stored) return RoomSegmentOutcome{Kind::already_stored, *stored};
    if (in.replay) {
        // The "+" keeps the planner on segments_room_seq (the few rows without a number)
        // instead of walking the whole meeting in transcript_by_meeting's order.
        auto local = ZUB_TRY(db.query_value<std::int64_t>(
            db::cached("SELECT id FROM transcript_segments WHERE meeting_id = ?1 AND room_seq IS NULL AND text = ?2 "
                       "ORDER BY +at_ms, +id LIMIT 1"),
            meeting_id, in.text));
        // Writing the number takes the row out of the room_seq IS NULL set, so each local row is
        // adopted once. With local "yes" rows at 1000 and 5000, replaying number 12 "yes" claims
        // the first and 13 "yes" the second. Only the number changes; the row keeps its own
        // source, time and label.
        if (local) {
            ZUB_TRY_VOID(
                db.run(db::cached("UPDATE transcript_segments SET room_seq = ?2 WHERE id = ?1"), *local, in.room_seq));
            return RoomSegmentOutcome{Kind::already_stored, *local};
        }
    }
    // Inserted room segments are always stored as 'them'; RoomSegmentInput carries no source. The
    // speaker is the last column and binds to ?6.
    ZUB_TRY_VOID(db.run(
        db::cached(
            "INSERT INTO transcript_segments (meeting_id, source, at_ms, text, speaker_label, room_seq, speaker) "
            "VALUES (?1, 'them', ?2, ?3, ?4, ?5, ?6)"),
        meeting_id, in.at_ms, in.text, in.speaker_label, in.room_seq, in.speaker));
    return RoomSegmentOutcome{Kind::inserted, db.last_insert_rowid()};
}

}  // namespace

StorageResult<RoomSegmentOutcome> upsert_room_segment(Store& store, std::string_view meeting_id, std::int64_t room_seq,
                                                      std::int64_t at_ms, std::string_view text,
                                                      const std::optional<std::string>& speaker_label,
                                                      const std::optional<std::string>& speaker, bool replay) {
    const RoomSegmentInput in{room_seq, at_ms, std::string(text), speaker_label, speaker, replay};
    return store.with([&](db::Connection& db) -> StorageResult<RoomSegmentOutcome> {
        auto tx = ZUB_TRY(db.begin());
        auto outcome = ZUB_TRY(upsert_room_segment_in(db, meeting_id, in));
        // The commit comes before the answer, so a caller never receives an id whose row failed to
        // commit.
        ZUB_TRY_VOID(tx.commit());
        return outcome;
    });
}

StorageResult<std::vector<RoomSegmentOutcome>> upsert_room_segments(Store& store, std::string_view meeting_id,
                                                                    std::span<const RoomSegmentInput> segments) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<RoomSegmentOutcome>> {
        std::vector<RoomSegmentOutcome> outcomes;
        outcomes.reserve(segments.size());
        auto tx = ZUB_TRY(db.begin());
        // Each segment sees the rows written by those before it, and outcomes[i] belongs to
        // segments[i]. If 7 "Hi" is new and comes twice, the first answers inserted and the second
        // already_stored with the same id.
        for (const auto& in : segments) outcomes.push_back(ZUB_TRY(upsert_room_segment_in(db, meeting_id, in)));
        ZUB_TRY_VOID(tx.commit());
        return outcomes;
    });
}

StorageResult<std::vector<TranscriptSegment>> transcript_in(db::Connection& db, std::string_view meeting_id) {
    return read_segments(db, "WHERE s.meeting_id = ?1 ORDER BY s.at_ms, s.id", meeting_id, std::nullopt, std::nullopt);
}

StorageResult<std::vector<TranscriptSegment>> transcript(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) { return transcript_in(db, meeting_id); });
}

// Works as a cursor: pass the last id received to get the next page. With ids 4, 9 and 12,
// after_id 4 and limit 1 give 9. Ordering by id rather than at_ms means a segment stored late with
// an early time is still delivered. SQLite reads a negative limit as no limit.
StorageResult<std::vector<TranscriptSegment>> segments_after(Store& store, std::string_view meeting_id,
                                                             std::int64_t after_id, std::int64_t limit) {
    return store.with([&](db::Connection& db) {
        return read_segments(db, "WHERE s.meeting_id = ?1 AND s.id > ?2 ORDER BY s.id LIMIT ?3", meeting_id, after_id,
                             limit);
    });
}

StorageResult<std::pair<std::int64_t, std::int64_t>> segment_stats(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::pair<std::int64_t, std::int64_t>> {
        // Both figures come from one statement, so they describe the same state of the table. MAX
        // over no rows is NULL, which COALESCE turns into 0.
        auto row = ZUB_TRY((db.query_row<std::int64_t, std::int64_t>(
            "SELECT COUNT(*), COALESCE(MAX(id), 0) FROM transcript_segments WHERE meeting_id = ?1", meeting_id)));
        if (!row) return std::pair<std::int64_t, std::int64_t>{0, 0};
        return std::pair{std::get<0>(*row), std::get<1>(*row)};
    });
}

StorageResult<std::int64_t> last_segment_at_ms(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        auto value = ZUB_TRY(db.query_value<std::int64_t>(
            "SELECT COALESCE(MAX(at_ms), 0) FROM transcript_segments WHERE meeting_id = ?1", meeting_id));
        return value.value_or(0);
    });
}

// Labels first heard at the same at_ms are ordered by lowest id. If B speaks at 100 and A at 200
// and again at 300, the answer is B, A.
StorageResult<std::vector<std::string>> speaker_labels(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) {
        return db.query_column<std::string>(
            "SELECT speaker_label FROM transcript_segments WHERE meeting_id = ?1 AND speaker_label IS NOT NULL "
            "GROUP BY speaker_label ORDER BY MIN(at_ms), MIN(id)",
            meeting_id);
    });
}

// The meeting row itself stays, with only its enhanced notes reset. The count is taken from the
// first delete alone; the other tables' rows are not included.
StorageResult<std::uint64_t> clear_transcript_rows(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::uint64_t> {
        auto tx = ZUB_TRY(db.begin());
        auto deleted = ZUB_TRY(db.run("DELETE FROM transcript_segments WHERE meeting_id = ?1", meeting_id));
        ZUB_TRY_VOID(
            db.run("UPDATE meetings SET enhanced_notes = '', enhanced_at_ms = NULL WHERE id = ?1", meeting_id));
        // Names are joined to segments by meeting and label, so a row left here would give its
        // name to the same label in a later transcript of this meeting.
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_speakers WHERE meeting_id = ?1", meeting_id));
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_voice_hints WHERE meeting_id = ?1", meeting_id));
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_tips WHERE meeting_id = ?1", meeting_id));
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_messages WHERE meeting_id = ?1", meeting_id));
        ZUB_TRY_VOID(tx.commit());
        return static_cast<std::uint64_t>(deleted);
    });
}

StorageResult<std::int64_t> insert_meeting_message(Store& store, std::string_view meeting_id, MessageRole role,
                                                   std::string_view text, std::int64_t at_ms) {
    return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        ZUB_TRY_VOID(db.run("INSERT INTO meeting_messages (meeting_id, role, text, at_ms) VALUES (?1, ?2, ?3, ?4)",
                            meeting_id, role_text(role), text, at_ms));
        return db.last_insert_rowid();
    });
}

// Id order is the order of insertion, whatever at_ms says. A stored role other than "user" reads
// as assistant.
StorageResult<std::vector<MeetingMessage>> meeting_messages_in(db::Connection& db, std::string_view meeting_id) {
    auto rows = ZUB_TRY((db.query_rows<std::int64_t, std::string, std::string, std::string, std::int64_t>(
        "SELECT id, meeting_id, role, text, at_ms FROM meeting_messages WHERE meeting_id = ?1 ORDER BY id",
        meeting_id)));
    std::vector<MeetingMessage> out;
    out.reserve(rows.size());
    for (auto& [id, meeting, role, text, at_ms] : rows) {
        out.push_back(MeetingMessage{id, std::move(meeting),
                                     role == "user" ? MessageRole::user : MessageRole::assistant, std::move(text),
                                     at_ms});
    }
    return out;
}

StorageResult<std::vector<MeetingMessage>> list_meeting_messages(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) { return meeting_messages_in(db, meeting_id); });
}

// Removes the chat only; the transcript and notes stay. A meeting without messages answers 0.
StorageResult<std::uint64_t> delete_meeting_messages(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::uint64_t> {
        auto deleted = ZUB_TRY(db.run("DELETE FROM meeting_messages WHERE meeting_id = ?1", meeting_id));
        return static_cast<std::uint64_t>(deleted);
    });
}

}  // namespace zub

/*
 * Reads and writes the meetings table: paged lists, lookups, creation, import, single-column
 * updates, removal and change of id. The first half touches no database: it turns a cursor and a
 * filter into SQL with its values, cuts the fetched rows to a page, and converts the list of
 * present people to and from JSON. The second half runs statements inside store.with. Full rows
 * are selected through kMeetingColumns and decoded by read_meeting_row, so that list, the
 * decoder's positions and the thirteen insert values must keep the same order. Work that spans
 * several statements runs in a transaction, where an error before the commit undoes it.
 */
#include "storage/meetings.hpp"

#include "lib/json/strict.hpp"
#include "lib/text.hpp"
#include "storage/whiteboards.hpp"
#include "storage/words.hpp"

namespace zub {

// Conditions and values grow side by side, because the placeholders are plain `?` and bind by
// position. A cursor with sinceMs gives four values: the cursor's time and id, sinceMs, and the
// row limit last. A new condition must push its values in the same step that adds its text.
PageQuery build_page_query(const std::optional<MeetingCursor>& cursor, const MeetingFilter& filter,
                           std::uint32_t limit) {
    std::vector<std::string> conditions;
    PageQuery query;
    auto add = [&](std::string condition) { conditions.push_back(std::move(condition)); };

    if (cursor) {
        // Row comparison matches the ORDER BY below, with the id breaking ties between equal start
        // times. After a cursor of (1000, "b"), the rows (1000, "a") and (900, "z") still follow,
        // while (1000, "c") was on an earlier page.
        add("(started_at_ms, id) < (?, ?)");
        query.values.emplace_back(cursor->startedAtMs);
        query.values.emplace_back(cursor->id);
    }
    if (filter.sinceMs) {
        add("started_at_ms >= ?");
        query.values.emplace_back(*filter.sinceMs);
    }
    if (filter.projectId) {
        // A blank id counts as no filter, not as a search for meetings whose project is blank.
        if (auto project = words::trim(*filter.projectId); !project.empty()) {
            add("project_id = ?");
            query.values.emplace_back(std::string(project));
        }
    }
    if (filter.projectIds) {
        if (filter.projectIds->empty()) {
            // An empty list allows no project, so the condition is plain false and the page comes
            // back empty. Skipping it, as for a missing list, would return meetings of every
            // project.
            add("0");
        } else {
            std::string in = "project_id IN (";
            for (std::size_t i = 0; i < filter.projectIds->size(); ++i) {
                in += i == 0 ? "?" : ", ?";
                query.values.emplace_back((*filter.projectIds)[i]);
            }
            add(in + ")");
        }
    }
    // The parentheses keep the constant one term, so an OR inside it could not loosen the
    // conditions joined by AND around it.
    if (filter.orphan) add("(" + std::string(kOrphanCondition) + ")");
    if (filter.meetingTypeId) {
        if (auto type = words::trim(*filter.meetingTypeId); !type.empty()) {
            add("meeting_type_id = ?");
            query.values.emplace_back(std::string(type));
        }
    }
    if (filter.groupId) {
        if (auto group = words::trim(*filter.groupId); !group.empty()) {
            add("group_id = ?");
            query.values.emplace_back(std::string(group));
        }
    }
    if (filter.ungrouped) add(std::string(kUngroupedCondition));
    if (filter.query) {
        std::size_t taken = 0;
        for (const auto& word : words::split(words::trim(*filter.query))) {
            // Each word becomes its own condition, so a title must contain them all, in any order.
            // Words past the maximum are ignored, which widens the result instead of failing.
            if (taken++ == kMaxTitleFilterWords) break;
            add("title LIKE ? ESCAPE '\\'");
            // Only the outer percent signs act as wildcards; those typed by the user are escaped
            // and match literally.
            query.values.emplace_back("%" + escape_like(take_chars(word, kMaxTitleFilterWordChars)) + "%");
        }
    }

    query.sql = "SELECT " + std::string(kMeetingColumns) + " FROM meetings";
    for (std::size_t i = 0; i < conditions.size(); ++i) {
        query.sql += i == 0 ? " WHERE " : " AND ";
        query.sql += conditions[i];
    }
    query.sql += " ORDER BY started_at_ms DESC, id DESC LIMIT ?";
    // One row more than the page holds is fetched, which is how finish_page learns that another
    // page exists. Widening before the addition keeps the largest 32-bit limit from wrapping to 0.
    query.values.emplace_back(static_cast<std::int64_t>(limit) + 1);
    return query;
}

// Expects rows fetched with limit + 1. With a limit of 20, 21 rows become 20 and the cursor is
// taken from the 20th, the last one shown; 20 rows or fewer mean the end, and no cursor is set.
MeetingPage finish_page(std::vector<Meeting> rows, std::uint32_t limit) {
    MeetingPage page;
    bool more = rows.size() > limit;
    if (more) rows.resize(limit);
    // The cut must come first, or the cursor would point at the extra row and the next page would
    // skip it. A limit of 0 leaves nothing after the cut, so back() is guarded.
    if (more && !rows.empty()) page.nextCursor = MeetingCursor{rows.back().startedAtMs, rows.back().id};
    page.items = std::move(rows);
    return page;
}

// Text that cannot be written as JSON gives nullopt instead of an exception. The inserts then bind
// the same empty value as for a meeting without a list.
std::optional<std::string> present_people_json_text(const std::vector<std::string>& ids) {
    try {
        return json::compact(nlohmann::json(ids));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// All or nothing: a single element that is not a string rejects the whole list. An empty array is
// valid and gives an empty list, which differs from nullopt.
std::optional<std::vector<std::string>> read_present_people(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<std::string> ids;
    ids.reserve(value->size());
    for (const auto& id : *value) {
        if (!id.is_string()) return std::nullopt;
        ids.push_back(id.get<std::string>());
    }
    return ids;
}

}  // namespace zub

// ---- statements ----

#include "storage/meeting_import.hpp"
#include "storage/meeting_row.hpp"
#include "storage/segment_rows.hpp"
#include "storage/store.hpp"

namespace zub {
namespace {

std::string select_meetings(std::string_view rest) {
    return "SELECT " + std::string(kMeetingColumns) + " FROM meetings " + std::string(rest);
}

// The SQL must take exactly one parameter. No row is a success with an empty optional; only a
// failing statement gives an error.
StorageResult<std::optional<Meeting>> first_meeting(db::Connection& db, const std::string& sql,
                                                    std::string_view value) {
    auto st = ZUB_TRY(db.cached(sql));
    st.bind_all(value);
    if (!ZUB_TRY(st.step())) return std::optional<Meeting>{};
    return std::optional<Meeting>{ZUB_TRY(read_meeting_row(st))};
}

}  // namespace

// `first` is the position of the meeting's id, so a query may select other columns ahead of the
// meeting. With `first` at 2, the title is read from column 3.
StorageResult<Meeting> read_meeting_row(const db::Statement& st, int first) {
    auto col = [&](int i) { return first + i; };
    Meeting m;
    m.id = ZUB_TRY(st.get<std::string>(col(0)));
    m.title = ZUB_TRY(st.get<std::string>(col(1)));
    m.startedAtMs = ZUB_TRY(st.get<std::int64_t>(col(2)));
    m.notes = ZUB_TRY(st.get<std::string>(col(3)));
    m.enhancedNotes = ZUB_TRY(st.get<std::string>(col(4)));
    m.enhancedAtMs = ZUB_TRY(st.get<std::optional<std::int64_t>>(col(5)));
    auto attendees = ZUB_TRY(st.get<std::string>(col(6)));
    // Unreadable attendees become an empty list, so one damaged value does not make the whole
    // meeting unreadable.
    m.attendees = read_attendees_text(attendees).value_or(std::vector<Attendee>{});
    m.calendarEventId = ZUB_TRY(st.get<std::optional<std::string>>(col(7)));
    m.projectId = ZUB_TRY(st.get<std::optional<std::string>>(col(8)));
    m.meetingTypeId = ZUB_TRY(st.get<std::optional<std::string>>(col(9)));
    // Null and unreadable text both leave presentPeople unset; only a stored empty array reads as
    // an empty list.
    if (auto present = ZUB_TRY(st.get<std::optional<std::string>>(col(10))))
        m.presentPeople = read_present_people(*present);
    m.sharedNotes = ZUB_TRY(st.get<std::string>(col(11)));
    m.groupId = ZUB_TRY(st.get<std::optional<std::string>>(col(12)));
    return m;
}

StorageResult<std::vector<Meeting>> read_meetings(db::Statement& st) {
    std::vector<Meeting> out;
    while (ZUB_TRY(st.step())) out.push_back(ZUB_TRY(read_meeting_row(st)));
    return out;
}

// Both lists are turned into JSON before the connection is taken. The room, the meeting key and
// the shared note state are not among these thirteen columns and are written by their own updates.
StorageResult<void> insert_meeting(Store& store, const Meeting& m) {
    auto attendees = attendees_json_text(m.attendees);
    std::optional<std::string> present;
    if (m.presentPeople) present = present_people_json_text(*m.presentPeople);
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(db.run("INSERT INTO meetings (" + std::string(kMeetingColumns) +
                                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                            m.id, m.title, m.startedAtMs, m.notes, m.enhancedNotes, m.enhancedAtMs, attendees,
                            m.calendarEventId, m.projectId, m.meetingTypeId, present, m.sharedNotes, m.groupId));
        return {};
    });
}

// Tries the room, then the calendar event, then the key, and only then inserts `fresh`. The flag
// in the result is false when the room was already linked, and true when this call made the link,
// whether to a found meeting or a new one.
StorageResult<RoomMeeting> find_or_create_room_meeting(Store& store, std::string_view room,
                                                       const std::optional<std::string>& event,
                                                       const std::optional<std::string>& key, const Meeting& fresh) {
    auto attendees = attendees_json_text(fresh.attendees);
    std::optional<std::string> present;
    if (fresh.presentPeople) present = present_people_json_text(*fresh.presentPeople);
    return store.with([&](db::Connection& db) -> StorageResult<RoomMeeting> {
        // The write lock is taken before the first read: another process joining the same room
        // waits here and then finds this one's meeting.
        auto tx = ZUB_TRY(db.begin(db::TxLock::immediate));
        // Should several meetings share a room, the oldest wins. meeting_by_live_id and the import
        // use the same order, so they settle on the same meeting.
        if (auto by_room = ZUB_TRY(first_meeting(
                db, select_meetings("WHERE live_meeting_id = ?1 ORDER BY started_at_ms ASC LIMIT 1"), room))) {
            ZUB_TRY_VOID(tx.commit());
            return RoomMeeting{std::move(*by_room), false};
        }
        std::optional<Meeting> found;
        // Event and key can match several meetings as well, but here the latest one is taken. The
        // key is tried only when the event found nothing.
        if (event)
            found = ZUB_TRY(first_meeting(
                db, select_meetings("WHERE calendar_event_id = ?1 ORDER BY started_at_ms DESC LIMIT 1"), *event));
        if (!found && key)
            found = ZUB_TRY(
                first_meeting(db, select_meetings("WHERE meeting_key = ?1 ORDER BY started_at_ms DESC LIMIT 1"), *key));
        if (found) {
            // This replaces any room the meeting had before. The copy read earlier can still be
            // returned, as read_meeting_row does not read the room.
            ZUB_TRY_VOID(db.run("UPDATE meetings SET live_meeting_id = ?2 WHERE id = ?1", found->id, room));
            ZUB_TRY_VOID(tx.commit());
            return RoomMeeting{std::move(*found), true};
        }
        ZUB_TRY_VOID(db.run("INSERT INTO meetings (" + std::string(kMeetingColumns) +
                                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                            fresh.id, fresh.title, fresh.startedAtMs, fresh.notes, fresh.enhancedNotes,
                            fresh.enhancedAtMs, attendees, fresh.calendarEventId, fresh.projectId, fresh.meetingTypeId,
                            present, fresh.sharedNotes, fresh.groupId));
        // Insert and link share one transaction, so another connection cannot see the new meeting
        // without its room and create a second one.
        ZUB_TRY_VOID(db.run("UPDATE meetings SET live_meeting_id = ?2 WHERE id = ?1", fresh.id, room));
        if (key) ZUB_TRY_VOID(db.run("UPDATE meetings SET meeting_key = ?2 WHERE id = ?1", fresh.id, *key));
        ZUB_TRY_VOID(tx.commit());
        return RoomMeeting{fresh, true};
    });
}

// Works on a connection the caller already holds, so it can be used inside a running store.with or
// transaction; meeting_by_id is the same lookup for callers without one.
StorageResult<std::optional<Meeting>> meeting_by_id_in(db::Connection& db, std::string_view id) {
    return first_meeting(db, select_meetings("WHERE id = ?1"), id);
}

StorageResult<std::optional<Meeting>> meeting_by_id(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) { return meeting_by_id_in(db, id); });
}

StorageResult<std::optional<Meeting>> meeting_by_key(Store& store, std::string_view key) {
    return store.with([&](db::Connection& db) {
        return first_meeting(db, select_meetings("WHERE meeting_key = ?1 ORDER BY started_at_ms DESC LIMIT 1"), key);
    });
}

StorageResult<std::optional<Meeting>> meeting_by_calendar_event(Store& store, std::string_view event_id) {
    return store.with([&](db::Connection& db) {
        return first_meeting(db, select_meetings("WHERE calendar_event_id = ?1 ORDER BY started_at_ms DESC LIMIT 1"),
                             event_id);
    });
}

StorageResult<std::optional<std::string>> meeting_by_live_id(Store& store, std::string_view live_id) {
    return store.with([&](db::Connection& db) {
        return db.query_value<std::string>(
            "SELECT id FROM meetings WHERE live_meeting_id = ?1 ORDER BY started_at_ms ASC LIMIT 1", live_id);
    });
}

// The result has one entry for each key, in the same order, so callers can pair them by index. A
// key without a match keeps its place as nullopt.
StorageResult<std::vector<std::optional<std::string>>> local_meetings_of(Store& store,
                                                                         const std::vector<ServerMeetingKey>& keys) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<std::optional<std::string>>> {
        auto by_room = ZUB_TRY(
            db.prepare("SELECT id FROM meetings WHERE live_meeting_id = ?1 ORDER BY started_at_ms ASC LIMIT 1"));
        auto by_id = ZUB_TRY(db.prepare("SELECT id FROM meetings WHERE id = ?1"));
        // A failed step counts as not found, as one lookup at a time would.
        auto first_id = [](db::Statement& st) -> std::optional<std::string> {
            auto row = st.step();
            if (!row || !*row) return std::nullopt;
            auto id = st.get<std::string>(0);
            if (!id) return std::nullopt;
            return std::move(*id);
        };
        std::vector<std::optional<std::string>> out;
        out.reserve(keys.size());
        for (const auto& key : keys) {
            std::optional<std::string> found;
            if (key.liveMeetingId) {
                // SQLite refuses new bindings on a statement that has been stepped and not reset,
                // so the reset comes before each reuse.
                by_room.reset();
                by_room.bind_all(*key.liveMeetingId);
                found = first_id(by_room);
            }
            // The id is only a fallback. A key whose room is unknown here but whose id is `m5`
            // still finds `m5`; if the room matches, its meeting wins even when the id names
            // another.
            if (!found && key.id) {
                by_id.reset();
                by_id.bind_all(*key.id);
                found = first_id(by_id);
            }
            out.push_back(std::move(found));
        }
        return out;
    });
}

// Adds the meeting unless its room, or on request its id, is already here. In all three outcomes
// the result carries the id of the local meeting, which may differ from m.id when the room
// matched. A match leaves the stored meeting and its segments untouched.
StorageResult<ImportOutcome> import_server_meeting(Store& store, const Meeting& m,
                                                   const std::optional<std::string>& room,
                                                   const std::vector<NewSegment>& segments, OwnIdMatch own_id) {
    using Kind = ImportOutcome::Kind;
    auto attendees = attendees_json_text(m.attendees);
    std::optional<std::string> present;
    if (m.presentPeople) present = present_people_json_text(*m.presentPeople);
    return store.with([&](db::Connection& db) -> StorageResult<ImportOutcome> {
        auto tx = ZUB_TRY(db.begin());
        if (room) {
            auto linked = ZUB_TRY(db.query_value<std::string>(
                "SELECT id FROM meetings WHERE live_meeting_id = ?1 ORDER BY started_at_ms ASC LIMIT 1", *room));
            // Returning without a commit loses nothing, since only reads have run so far.
            if (linked) return ImportOutcome{Kind::found_by_room, std::move(*linked)};
        }
        // Without `looked_up` an existing meeting with this id is not searched for, and the insert
        // is tried directly.
        if (own_id == OwnIdMatch::looked_up) {
            auto same = ZUB_TRY(db.query_value<std::string>("SELECT id FROM meetings WHERE id = ?1", m.id));
            if (same) return ImportOutcome{Kind::found_by_id, std::move(*same)};
        }
        ZUB_TRY_VOID(db.run("INSERT INTO meetings (" + std::string(kMeetingColumns) +
                                ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                            m.id, m.title, m.startedAtMs, m.notes, m.enhancedNotes, m.enhancedAtMs, attendees,
                            m.calendarEventId, m.projectId, m.meetingTypeId, present, m.sharedNotes, m.groupId));
        if (room) ZUB_TRY_VOID(db.run("UPDATE meetings SET live_meeting_id = ?2 WHERE id = ?1", m.id, *room));
        // The segments belong to the same transaction, so a failure here also takes back the
        // meeting and a later import can start afresh.
        ZUB_TRY_VOID(insert_segments_in(db, m.id, segments));
        ZUB_TRY_VOID(tx.commit());
        return ImportOutcome{Kind::inserted, m.id};
    });
}

StorageResult<std::optional<std::string>> live_meeting_id_of(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::optional<std::string>> {
        auto value = ZUB_TRY(
            db.query_value<std::optional<std::string>>("SELECT live_meeting_id FROM meetings WHERE id = ?1", id));
        // The outer optional is empty when no such meeting exists, the inner one when the column
        // is null. Both become nullopt, so the caller cannot tell the two apart.
        return value ? *value : std::nullopt;
    });
}

StorageResult<std::optional<std::string>> meeting_key_of(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::optional<std::string>> {
        auto value =
            ZUB_TRY(db.query_value<std::optional<std::string>>("SELECT meeting_key FROM meetings WHERE id = ?1", id));
        return value ? *value : std::nullopt;
    });
}

// Null and the empty string both count as having no room.
StorageResult<std::vector<std::pair<std::string, std::string>>> meetings_with_room(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<std::pair<std::string, std::string>>> {
        auto rows = ZUB_TRY((db.query_rows<std::string, std::string>(
            "SELECT id, live_meeting_id FROM meetings WHERE live_meeting_id IS NOT NULL AND live_meeting_id <> ''")));
        std::vector<std::pair<std::string, std::string>> out;
        out.reserve(rows.size());
        for (auto& [id, live] : rows) out.emplace_back(std::move(id), std::move(live));
        return out;
    });
}

// COALESCE keeps the stored text where an argument is missing, while an empty string overwrites
// it. Passing no title and empty notes leaves the title alone and clears the notes.
StorageResult<void> update_meeting_texts(Store& store, std::string_view id, const std::optional<std::string>& title,
                                         const std::optional<std::string>& notes,
                                         const std::optional<std::string>& shared_notes) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto changed =
            ZUB_TRY(db.run("UPDATE meetings SET title = COALESCE(?2, title), notes = COALESCE(?3, notes), "
                           "shared_notes = COALESCE(?4, shared_notes) WHERE id = ?1",
                           id, title, notes, shared_notes));
        // SQLite counts matched rows even if their values stay the same, so 0 means that the id
        // does not exist.
        if (changed == 0) return std::unexpected(StorageError::not_found);
        return {};
    });
}

namespace {

// The statement must take the id as ?1 and the new value as ?2. The number of changed rows is not
// checked, so an unknown id succeeds without effect, unlike in update_meeting_texts.
template <class T>
StorageResult<void> set_column(Store& store, std::string_view sql, std::string_view id, const T& value) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(db.run(sql, id, value));
        return {};
    });
}

}  // namespace

StorageResult<void> set_live_meeting_id(Store& store, std::string_view id, std::string_view live_id) {
    return set_column(store, "UPDATE meetings SET live_meeting_id = ?2 WHERE id = ?1", id, live_id);
}

StorageResult<void> set_meeting_key(Store& store, std::string_view id, std::string_view key) {
    return set_column(store, "UPDATE meetings SET meeting_key = ?2 WHERE id = ?1", id, key);
}

// An empty optional clears the project; it does not mean "keep", as it does in
// update_meeting_texts.
StorageResult<void> set_meeting_project_id(Store& store, std::string_view id,
                                           const std::optional<std::string>& project_id) {
    return set_column(store, "UPDATE meetings SET project_id = ?2 WHERE id = ?1", id, project_id);
}

StorageResult<void> set_meeting_type_id(Store& store, std::string_view id, const std::optional<std::string>& type_id) {
    return set_column(store, "UPDATE meetings SET meeting_type_id = ?2 WHERE id = ?1", id, type_id);
}

StorageResult<void> set_meeting_group_id(Store& store, std::string_view id,
                                         const std::optional<std::string>& group_id) {
    return set_column(store, "UPDATE meetings SET group_id = ?2 WHERE id = ?1", id, group_id);
}

// One statement sets both columns, so the text and its time cannot come apart. That is why
// set_column, which writes a single value, is not used.
StorageResult<void> store_enhanced_notes(Store& store, std::string_view id, std::string_view text, std::int64_t at_ms) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(
            db.run("UPDATE meetings SET enhanced_notes = ?2, enhanced_at_ms = ?3 WHERE id = ?1", id, text, at_ms));
        return {};
    });
}

StorageResult<void> store_shared_note_state(Store& store, std::string_view id, const std::vector<std::uint8_t>& state) {
    return set_column(store, "UPDATE meetings SET shared_note_state = ?2 WHERE id = ?1", id, db::Blob{state});
}

StorageResult<std::optional<std::vector<std::uint8_t>>> shared_note_state(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::optional<std::vector<std::uint8_t>>> {
        auto row = ZUB_TRY(
            db.query_value<std::optional<db::Bytes>>("SELECT shared_note_state FROM meetings WHERE id = ?1", id));
        // Here a missing meeting is an error, whereas a meeting without saved state is a success
        // with nullopt.
        if (!row) return std::unexpected(StorageError::query);
        return *row;
    });
}

StorageResult<bool> classification_hidden(Store& store, std::string_view id) {
    return store.with([&](db::Connection& db) -> StorageResult<bool> {
        auto value =
            ZUB_TRY(db.query_value<std::int64_t>("SELECT classificacao_oculta FROM meetings WHERE id = ?1", id));
        // A meeting that does not exist reads as not hidden.
        return value.value_or(0) != 0;
    });
}

// Returns whether the stored flag changed: hiding a visible meeting gives true, and hiding it
// again gives false. An unknown id gives false too.
StorageResult<bool> set_classification_hidden(Store& store, std::string_view id, bool hidden) {
    std::int64_t flag = hidden ? 1 : 0;
    return store.with([&](db::Connection& db) -> StorageResult<bool> {
        // IS NOT also compares null, where `<>` would yield null and skip the row.
        auto changed = ZUB_TRY(
            db.run("UPDATE meetings SET classificacao_oculta = ?2 WHERE id = ?1 AND classificacao_oculta IS NOT ?2", id,
                   flag));
        return changed > 0;
    });
}

StorageResult<MeetingPage> meetings_page(Store& store, const std::optional<MeetingCursor>& cursor,
                                         const MeetingFilter& filter, std::uint32_t limit) {
    auto query = build_page_query(cursor, filter, limit);
    auto rows = store.with([&](db::Connection& db) -> StorageResult<std::vector<Meeting>> {
        auto st = ZUB_TRY(db.cached(query.sql));
        int index = 0;
        // SQLite numbers parameters from 1, hence the increment before each bind. The values are
        // visited in the order build_page_query added them.
        for (const auto& value : query.values) std::visit([&](const auto& v) { st.bind(++index, v); }, value);
        return read_meetings(st);
    });
    if (!rows) return std::unexpected(rows.error());
    return finish_page(std::move(*rows), limit);
}

// Removes all the given meetings or, on an error, none of them. Statements are prepared once and
// reused for each id. The result counts meetings only, not the rows removed along with them.
StorageResult<std::uint64_t> remove_meetings(Store& store, const std::vector<std::string>& ids) {
    if (ids.empty()) return 0;
    return store.with([&](db::Connection& db) -> StorageResult<std::uint64_t> {
        auto tx = ZUB_TRY(db.begin());
        std::vector<db::Statement> children;
        for (auto table : kMeetingChildTables) {
            children.push_back(ZUB_TRY(db.prepare("DELETE FROM " + std::string(table) + " WHERE meeting_id = ?1")));
        }
        auto meeting = ZUB_TRY(db.prepare("DELETE FROM meetings WHERE id = ?1"));
        // Note images are filed under the prefix followed by the meeting id. The id stays ?1 as in
        // the other statements, so the prefix is bound second although it comes first in the text.
        auto images = ZUB_TRY(db.prepare("DELETE FROM whiteboard_files WHERE whiteboard_id = ?2 || ?1"));
        auto texts = ZUB_TRY(db.prepare("SELECT notes, shared_notes FROM meetings WHERE id = ?1"));
        NoteBoardRemoval boards;
        std::uint64_t removed = 0;
        for (const auto& id : ids) {
            // Boards and snapshots of both notes go too, with the snapshots' search entries: left
            // behind, their text would still be found, lead to a meeting that no longer exists,
            // and go into every backup.
            texts.reset();
            texts.bind_all(id);
            // The notes must be read before the meeting row is deleted, because the board removal
            // works from their text. An id without a meeting skips this step, but its leftover
            // child rows are still deleted.
            if (ZUB_TRY(texts.step())) {
                std::string notes = ZUB_TRY(texts.get<std::string>(0));
                std::string shared = ZUB_TRY(texts.get<std::string>(1));
                ZUB_TRY_VOID(boards.add(db, "notes", id, std::span<const std::string>(&notes, 1)));
                ZUB_TRY_VOID(boards.add(db, "shared", id, std::span<const std::string>(&shared, 1)));
            }
            for (auto& child : children) {
                child.reset();
                child.bind_all(id);
                ZUB_TRY_VOID(child.run());
            }
            images.reset();
            images.bind_all(id, kMeetingNoteImagePrefix);
            ZUB_TRY_VOID(images.run());
            meeting.reset();
            meeting.bind_all(id);
            ZUB_TRY_VOID(meeting.run());
            // changes() reports the latest statement, so it has to follow the meeting's own delete
            // directly. An id that is unknown or listed twice adds 0 the second time.
            removed += static_cast<std::uint64_t>(db.changes());
        }
        // Runs once after the loop, when the notes of all the ids have been added, and before the
        // commit so that it stands or falls with the other deletes.
        ZUB_TRY_VOID(boards.finish(db));
        ZUB_TRY_VOID(tx.commit());
        return removed;
    });
}

// Moves a meeting to a new id together with its child rows, note images and snapshots. They refer
// to it by id, so anything left on the old one would lose its meeting.
StorageResult<void> rekey_meeting(Store& store, std::string_view current_id, std::string_view new_id) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        // Checked before anything moves: otherwise the child rows of two meetings would mix under
        // one id. A taken id gives the same not_found as a missing meeting, and so does passing an
        // existing meeting's current id as the new one.
        auto taken = ZUB_TRY(db.query_value<std::int64_t>("SELECT 1 FROM meetings WHERE id = ?1", new_id));
        if (taken) return std::unexpected(StorageError::not_found);  // the transaction rolls back
        for (auto table : kMeetingChildTables) {
            ZUB_TRY_VOID(db.run("UPDATE " + std::string(table) + " SET meeting_id = ?2 WHERE meeting_id = ?1",
                                current_id, new_id));
        }
        // The prefix is kept and only the id behind it changes. It is ?3 here, not ?2 as in
        // remove_meetings, because the new id takes the second place.
        ZUB_TRY_VOID(db.run("UPDATE whiteboard_files SET whiteboard_id = ?3 || ?2 WHERE whiteboard_id = ?3 || ?1",
                            current_id, new_id, kMeetingNoteImagePrefix));
        ZUB_TRY_VOID(rekey_meeting_snapshots(db, current_id, new_id));
        auto changed = ZUB_TRY(db.run("UPDATE meetings SET id = ?2 WHERE id = ?1", current_id, new_id));
        ZUB_TRY_VOID(tx.commit());
        if (changed != 1) return std::unexpected(StorageError::not_found);
        return {};
    });
}

}  // namespace zub

/*
 * Runs the meeting storage functions against a SQLite database and checks single rows, paging,
 * filters, removal and re-keying. A test starts from its own fixture, puts meetings in through
 * make() and add(), calls the functions under test and then looks at the outcome through another
 * storage function or by direct SQL. Direct SQL also plants states that are awkward to reach
 * otherwise, such as damaged JSON or a trigger that refuses a delete. A recurring theme is how
 * absence is reported: depending on the function, a missing meeting gives an empty value, a silent
 * success, not_found or a query error, and callers have to tell these apart.
 */
#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "storage/meetings.hpp"

namespace zub {
namespace {

Meeting make(std::string id, std::int64_t at, std::string title = "") {
    Meeting m;
    m.id = std::move(id);
    m.startedAtMs = at;
    m.title = std::move(title);
    return m;
}

class MeetingRows : public ::testing::Test {
protected:
    void add(const Meeting& m) { ASSERT_TRUE(insert_meeting(*db.store, m).has_value()) << m.id; }
    std::vector<std::string> ids(const MeetingPage& page) {
        std::vector<std::string> out;
        for (const auto& m : page.items) out.push_back(m.id);
        return out;
    }
    // Reads one page from the newest meeting on, so the limit has to exceed the number of rows a
    // test adds. A failed read returns an empty list but also records a test failure, so a test
    // that expects no rows can't pass because of an error.
    std::vector<std::string> all_ids(const MeetingFilter& filter, std::uint32_t limit = 100) {
        auto page = meetings_page(*db.store, std::nullopt, filter, limit);
        EXPECT_TRUE(page.has_value());
        return page ? ids(*page) : std::vector<std::string>{};
    }
    test::StoreFixture db;
};

TEST_F(MeetingRows, a_whole_meeting_reads_back_as_written_and_a_duplicate_id_fails) {
    Meeting m = make("m1", 1000, "Reunião");
    m.notes = "n";
    m.enhancedNotes = "e";
    m.enhancedAtMs = 5;
    m.attendees = {{"Ana", "ana@x"}, {"Bia", std::nullopt}};
    m.calendarEventId = "cal";
    m.projectId = "p";
    m.meetingTypeId = "t";
    m.presentPeople = std::vector<std::string>{"a", "b"};
    m.sharedNotes = "s";
    m.groupId = "g";
    add(m);
    EXPECT_EQ(meeting_by_id(*db.store, "m1").value(), m);
    // The stored JSON is pinned as exact text, not just by reading it back: a missing email is
    // written as an explicit null and the key order is fixed. A change of format would break this
    // even if reader and writer still agreed with each other.
    EXPECT_EQ(test::text(db, "SELECT attendees FROM meetings"),
              R"([{"name":"Ana","email":"ana@x"},{"name":"Bia","email":null}])");
    EXPECT_EQ(test::text(db, "SELECT present_people FROM meetings"), R"(["a","b"])");
    // A second insert under the same id is refused rather than overwriting the row, while looking
    // up an unknown id is a success with no value.
    EXPECT_EQ(insert_meeting(*db.store, make("m1", 2)).error(), StorageError::query);
    EXPECT_EQ(meeting_by_id(*db.store, "nope").value(), std::nullopt);
}

TEST_F(MeetingRows, damaged_json_columns_read_leniently_but_a_wrong_column_type_fails) {
    add(make("m1", 1));
    // Attendees given as plain strings are still read: one that looks like an email address fills
    // both name and email, another fills the name alone. A number where a person id belongs makes
    // the whole present_people value read as absent.
    db.exec(R"(UPDATE meetings SET attendees = '["a@x", "Bia"]', present_people = '[1]')");
    auto m = meeting_by_id(*db.store, "m1").value().value();
    EXPECT_EQ(m.attendees, (std::vector<Attendee>{{"a@x", "a@x"}, {"Bia", std::nullopt}}));
    EXPECT_EQ(m.presentPeople, std::nullopt);

    // Valid JSON of the wrong shape, an object in place of an array, gives no attendees instead of
    // an error.
    db.exec(R"(UPDATE meetings SET attendees = '{"name":"a"}')");
    EXPECT_TRUE(meeting_by_id(*db.store, "m1").value()->attendees.empty());

    // SQLite keeps text it can't convert in an ordinary integer column, so the update goes through
    // and the mismatch shows up only on reading. Leniency ends here: the read fails instead of
    // making up a start time.
    db.exec("UPDATE meetings SET started_at_ms = 'soon'");
    EXPECT_EQ(meeting_by_id(*db.store, "m1").error(), StorageError::query);
}

TEST_F(MeetingRows, lookups_by_key_calendar_event_and_live_room_pick_by_start) {
    add(make("old", 1));
    add(make("new", 2));
    db.exec("UPDATE meetings SET meeting_key = 'k', calendar_event_id = 'c'");
    ASSERT_TRUE(set_live_meeting_id(*db.store, "old", "room").has_value());
    ASSERT_TRUE(set_live_meeting_id(*db.store, "new", "room").has_value());
    // Both meetings share the key, the calendar event and the room. The first two lookups take the
    // latest start, the room lookup the earliest, so swapping the order in one of them returns the
    // other meeting.
    EXPECT_EQ(meeting_by_key(*db.store, "k").value()->id, "new");
    EXPECT_EQ(meeting_by_calendar_event(*db.store, "c").value()->id, "new");
    EXPECT_EQ(meeting_by_live_id(*db.store, "room").value(), "old");
    EXPECT_EQ(meeting_by_key(*db.store, "other").value(), std::nullopt);

    // An empty room id is stored as a value: reading it back gives an empty string, whereas an
    // unknown meeting gives no value. The list of meetings with a room leaves the empty one out.
    ASSERT_TRUE(set_live_meeting_id(*db.store, "new", "").has_value());
    EXPECT_EQ(live_meeting_id_of(*db.store, "new").value(), "");
    EXPECT_EQ(live_meeting_id_of(*db.store, "ghost").value(), std::nullopt);
    EXPECT_EQ(meeting_key_of(*db.store, "old").value(), "k");
    auto rooms = meetings_with_room(*db.store).value();
    EXPECT_EQ(rooms, (std::vector<std::pair<std::string, std::string>>{{"old", "room"}}));
}

TEST_F(MeetingRows, text_updates_keep_absent_texts_and_answer_not_found_for_no_meeting) {
    add(make("m1", 7, "t"));
    // Emptying the queue first makes the count below measure the update alone, not what the insert
    // may have queued.
    db.exec("DELETE FROM sync_queue");
    ASSERT_TRUE(update_meeting_texts(*db.store, "m1", std::nullopt, std::nullopt, std::nullopt).has_value());
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM sync_queue WHERE meeting_id = 'm1'"), 1);  // still queued
    // An empty string is a real new value and clears the title, while an absent one leaves the
    // column as it is.
    ASSERT_TRUE(update_meeting_texts(*db.store, "m1", std::string(""), std::string("notes"), std::nullopt).has_value());
    auto m = meeting_by_id(*db.store, "m1").value().value();
    EXPECT_EQ(m.title, "");
    EXPECT_EQ(m.notes, "notes");
    EXPECT_EQ(update_meeting_texts(*db.store, "ghost", std::string("x"), std::nullopt, std::nullopt).error(),
              StorageError::not_found);
}

TEST_F(MeetingRows, single_column_setters_succeed_on_a_missing_meeting) {
    // Unlike update_meeting_texts, these setters don't report that no row matched, and they don't
    // create one either. Success therefore doesn't prove that the meeting exists.
    EXPECT_TRUE(set_meeting_project_id(*db.store, "ghost", std::string("p")).has_value());
    EXPECT_TRUE(set_meeting_type_id(*db.store, "ghost", std::nullopt).has_value());
    EXPECT_TRUE(set_meeting_group_id(*db.store, "ghost", std::nullopt).has_value());
    EXPECT_TRUE(set_meeting_key(*db.store, "ghost", "k").has_value());
    EXPECT_TRUE(store_enhanced_notes(*db.store, "ghost", "e", 1).has_value());
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meetings"), 0);

    add(make("m1", 1));
    ASSERT_TRUE(set_meeting_project_id(*db.store, "m1", std::string("p")).has_value());
    // Here an absent value clears the column. In update_meeting_texts the same absent value means
    // keep.
    ASSERT_TRUE(set_meeting_project_id(*db.store, "m1", std::nullopt).has_value());
    ASSERT_TRUE(store_enhanced_notes(*db.store, "m1", "better", 99).has_value());
    auto m = meeting_by_id(*db.store, "m1").value().value();
    EXPECT_EQ(m.projectId, std::nullopt);
    EXPECT_EQ(m.enhancedNotes, "better");
    EXPECT_EQ(m.enhancedAtMs, 99);
}

TEST_F(MeetingRows, shared_note_state_round_trips_bytes_and_fails_for_no_meeting) {
    add(make("m1", 1));
    EXPECT_EQ(shared_note_state(*db.store, "m1").value(), std::nullopt);
    // Zero bytes at the start and at the end show that the length is kept: handling the state as a
    // zero-terminated string would cut it short.
    std::vector<std::uint8_t> bytes{0, 1, 255, 0};
    ASSERT_TRUE(store_shared_note_state(*db.store, "m1", bytes).has_value());
    EXPECT_EQ(shared_note_state(*db.store, "m1").value(), bytes);
    // A meeting without a state and a missing meeting are different answers: the first is a
    // success with no value, the second an error.
    EXPECT_EQ(shared_note_state(*db.store, "ghost").error(), StorageError::query);
}

TEST_F(MeetingRows, hiding_the_classification_reports_a_change_only_once_and_queues_nothing_else) {
    add(make("m1", 1));
    EXPECT_FALSE(classification_hidden(*db.store, "m1").value());
    // The returned flag says whether the stored value changed, not whether the call worked. The
    // first call turns false into true; repeating it answers false, as does a call for a missing
    // meeting.
    EXPECT_TRUE(set_classification_hidden(*db.store, "m1", true).value());
    // Dropping the rows queued so far lets the zero below prove that the repeated call queues
    // nothing.
    db.exec("DELETE FROM sync_queue");
    EXPECT_FALSE(set_classification_hidden(*db.store, "m1", true).value());
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM sync_queue"), 0);
    EXPECT_TRUE(classification_hidden(*db.store, "m1").value());
    EXPECT_FALSE(set_classification_hidden(*db.store, "ghost", true).value());
    EXPECT_FALSE(classification_hidden(*db.store, "ghost").value());
}

TEST_F(MeetingRows, pages_walk_newest_first_and_split_equal_start_times_by_id) {
    // Three meetings share the start time 20, more than fit on a page of two, so one page boundary
    // falls inside the tie. A cursor holding only the time would then skip or repeat meetings; the
    // id, in descending order, settles the position.
    for (auto [id, at] : {std::pair{"a", 10}, {"b", 20}, {"c", 20}, {"d", 20}, {"e", 30}}) add(make(id, at));
    std::vector<std::string> seen;
    std::optional<MeetingCursor> cursor;
    std::vector<std::vector<std::string>> pages;
    do {
        auto page = meetings_page(*db.store, cursor, {}, 2).value();
        pages.push_back(ids(page));
        // The cursor names the last meeting of the page just read, and the next page begins
        // strictly after it. After e and d it is 20 with d, so c comes next.
        cursor = page.nextCursor;
    } while (cursor);
    EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{{"e", "d"}, {"c", "b"}, {"a"}}));

    // A page that holds exactly the remaining meetings has no cursor; one more gives a cursor.
    auto exact = meetings_page(*db.store, MeetingCursor{20, "c"}, {}, 2).value();
    EXPECT_EQ(ids(exact), (std::vector<std::string>{"b", "a"}));
    EXPECT_FALSE(exact.nextCursor);
    // Starting after d, the page holds c and b while a is still left, so the cursor points at b.
    auto one_more = meetings_page(*db.store, MeetingCursor{20, "d"}, {}, 2).value();
    EXPECT_EQ(one_more.nextCursor, (MeetingCursor{20, "b"}));
    EXPECT_EQ(ids(meetings_page(*db.store, one_more.nextCursor, {}, 2).value()), (std::vector<std::string>{"a"}));

    // A page of zero items carries no cursor even though meetings remain. Otherwise a loop like
    // the one above would never end.
    auto zero = meetings_page(*db.store, std::nullopt, {}, 0).value();
    EXPECT_TRUE(zero.items.empty());
    EXPECT_FALSE(zero.nextCursor);
    // Adding one to this limit in 32 bits would wrap it to 0 and give an empty page.
    EXPECT_EQ(meetings_page(*db.store, std::nullopt, {}, UINT32_MAX).value().items.size(), 5u);
}

TEST_F(MeetingRows, filters_narrow_the_list) {
    db.exec(
        "INSERT INTO projects (id, client_id, title) VALUES ('p1', 'c', 'P1'), ('p2', 'c', 'P2');"
        "INSERT INTO meeting_groups (id, project_id, name) VALUES ('gp', 'p1', 'with project'), ('gg', NULL, "
        "'general');");
    auto with = [&](std::string id, std::int64_t at, std::optional<std::string> project,
                    std::optional<std::string> group, std::string title = "") {
        Meeting m = make(std::move(id), at, std::move(title));
        m.projectId = std::move(project);
        m.groupId = std::move(group);
        add(m);
    };
    // Each row stands for one way a project or group can be absent: an empty id, an id that names
    // no row, or none at all. Start times run from 1 to 6, so the expected lists, newest first,
    // are in reverse order of insertion.
    with("empty-project", 1, std::string(""), std::nullopt, "Plano de ação");
    with("deleted-project", 2, std::string("gone"), std::nullopt, "100% certo");
    with("in-project-group", 3, std::nullopt, std::string("gp"), "a_b");
    with("in-general-group", 4, std::nullopt, std::string("gg"), "axb");
    with("p1", 5, std::string("p1"), std::string("missing-group"), "PLANO");
    with("p2", 6, std::string("p2"), std::nullopt, "plano acao");
    ASSERT_TRUE(set_meeting_type_id(*db.store, "p2", std::string("t")).has_value());

    using V = std::vector<std::string>;
    MeetingFilter f;
    f.orphan = true;
    // A meeting counts as an orphan when its own project id is absent, empty or names no project,
    // unless it sits in a group that has no project. So in-project-group is listed, although its
    // group belongs to p1, and in-general-group is not.
    EXPECT_EQ(all_ids(f), (V{"in-project-group", "deleted-project", "empty-project"}));
    f = {};
    f.ungrouped = true;
    // The group has to exist to count: p1 names a group without a row and is listed as ungrouped.
    EXPECT_EQ(all_ids(f), (V{"p2", "p1", "deleted-project", "empty-project"}));
    f = {};
    f.projectId = " p1\t";
    EXPECT_EQ(all_ids(f), (V{"p1"}));
    // A project id that is blank after trimming switches the filter off, so all six meetings
    // return.
    f.projectId = "   ";
    EXPECT_EQ(all_ids(f).size(), 6u);
    f = {};
    // An empty list of projects is still a filter and matches nothing, in contrast to a list that
    // is not set. The ids are compared as stored, which is why the deleted project can be found by
    // its id.
    f.projectIds = V{};
    EXPECT_TRUE(all_ids(f).empty());
    f.projectIds = V{"p2", "gone"};
    EXPECT_EQ(all_ids(f), (V{"p2", "deleted-project"}));
    f = {};
    f.meetingTypeId = " t ";
    EXPECT_EQ(all_ids(f), (V{"p2"}));
    f = {};
    f.groupId = "gg";
    EXPECT_EQ(all_ids(f), (V{"in-general-group"}));
    f = {};
    // The bound is inclusive: the meeting that starts at exactly 5 stays in.
    f.sinceMs = 5;
    EXPECT_EQ(all_ids(f), (V{"p2", "p1"}));

    // Title words: ASCII case folds, accents count, wildcards are literal.
    struct Case {
        const char* query;
        V expected;
    };
    // This differs from the text search, which folds accents: acao finds only the title spelled
    // without them. A no-break space counts as blank, so that query holds no words and filters
    // nothing, whereas a blank text search returns no hits.
    const Case cases[] = {
        {"plano", {"p2", "p1", "empty-project"}},
        {"  plano   ação ", {"empty-project"}},
        {"acao", {"p2"}},
        {"a_b", {"in-project-group"}},
        {"100%", {"deleted-project"}},
        {"%", {"deleted-project"}},
        {"\u00a0", {"p2", "p1", "in-general-group", "in-project-group", "deleted-project", "empty-project"}},
    };
    for (const auto& c : cases) {
        f = {};
        f.query = c.query;
        EXPECT_EQ(all_ids(f), c.expected) << c.query;
    }
}

// A long query reads its first 32 words, each by its first 64 characters, instead of failing on
// SQLite's expression limit.
TEST_F(MeetingRows, the_title_filter_reads_a_bounded_number_of_words) {
    const std::string word64(64, 'x');
    add(make("weekly", 2, "Reunião semanal do time"));
    add(make("long", 1, "nome " + word64 + " fim"));
    using V = std::vector<std::string>;
    // Each copy ends in a space, so another word can be appended directly as the next one.
    auto repeat = [](std::string_view word, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) (out += word) += ' ';
        return out;
    };
    struct Case {
        std::string name;
        std::string query;
        V expected;
    };
    // Repeated words use up places: 32 times "time" fills the limit, and the absent word in place
    // 33 is ignored. With 31 copies it takes place 32, counts, and the title no longer matches.
    // The 68-character word matches only because its last four characters are cut off.
    const Case cases[] = {
        {"a thousand words", repeat("semanal", 1000), {"weekly"}},
        {"a thousand words, one absent among the first", "ausente " + repeat("semanal", 999), {}},
        {"a 33rd word is ignored", repeat("time", 32) + "ausente", {"weekly"}},
        {"a 32nd word still counts", repeat("time", 31) + "ausente", {}},
        {"a long word is cut to 64 characters", word64 + "yyyy", {"long"}},
        {"a thousand long words", repeat(word64 + "yyyy", 1000), {"long"}},
    };
    for (const auto& c : cases) {
        MeetingFilter f;
        f.query = c.query;
        EXPECT_EQ(all_ids(f), c.expected) << c.name;
    }
}

TEST_F(MeetingRows, removing_meetings_takes_every_child_row_and_note_image_with_them) {
    add(make("m1", 1));
    add(make("keep", 2));
    // Both meetings get the same set of child rows, so the checks below catch rows left behind as
    // well as rows of the other meeting taken by mistake. A table added to kMeetingChildTables
    // needs exactly one row for keep here too. The images have no meeting_id column value to
    // match; their link is the id at the end of whiteboard_id.
    for (const char* id : {"m1", "keep"}) {
        std::string m(id);
        db.exec("INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('" + m +
                "', 'me', 1, 't');"
                "INSERT INTO meeting_messages (meeting_id, role, text, at_ms) VALUES ('" +
                m +
                "', 'user', 'q', 1);"
                "INSERT INTO meeting_guests (meeting_id, id, name) VALUES ('" +
                m +
                "', 'g', 'G');"
                "INSERT INTO meeting_speakers (meeting_id, label, person_id, name) VALUES ('" +
                m +
                "', 'A', 'g', 'G');"
                "INSERT INTO meeting_voice_hints (meeting_id, label, hint) VALUES ('" +
                m +
                "', 'A', 'h');"
                "INSERT INTO meeting_recaps (meeting_id, source_id, created_at_ms) VALUES ('" +
                m +
                "', 'x', 1);"
                "INSERT INTO meeting_tips (meeting_id, kind, severity, text, at_ms) VALUES ('" +
                m +
                "', 'k', 's', 't', 1);"
                "INSERT INTO stt_sessions (id, meeting_id, channel, opened_at_ms) VALUES ('s-" +
                m + "', '" + m +
                "', 'mic', 1);"
                "INSERT INTO whiteboard_files (whiteboard_id, file_id, mime, bytes, created_at_ms) "
                "VALUES ('nota:notes:" +
                m + "', 'f', 'image/png', x'00', 1);");
    }
    // The result counts meetings actually removed: the unknown id adds nothing and the repeated
    // one counts once.
    EXPECT_EQ(remove_meetings(*db.store, {"m1", "ghost", "m1"}).value(), 1u);
    for (auto table : kMeetingChildTables) {
        EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE meeting_id = 'm1'"), 0)
            << table;
        EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE meeting_id = 'keep'"), 1)
            << table;
    }
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM whiteboard_files"), 1);
    EXPECT_EQ(test::text(db, "SELECT whiteboard_id FROM whiteboard_files"), "nota:notes:keep");
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meetings"), 1);
    EXPECT_EQ(remove_meetings(*db.store, {}).value(), 0u);
}

TEST_F(MeetingRows, a_failure_while_removing_removes_nothing) {
    add(make("m1", 1));
    add(make("m2", 2));
    // RAISE(ABORT) undoes only the statement that ran into it. Rows of m1 deleted by earlier
    // statements come back only if the whole call is one transaction. A temp trigger is visible
    // just to the connection that created it, so the store must delete over the same connection.
    db.exec(
        "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('m1', 'me', 1, 't');"
        "CREATE TEMP TRIGGER refuse_m2 BEFORE DELETE ON meetings WHEN OLD.id = 'm2' "
        "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    EXPECT_EQ(remove_meetings(*db.store, {"m1", "m2"}).error(), StorageError::query);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meetings"), 2);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM transcript_segments"), 1);
}

TEST_F(MeetingRows, rekeying_moves_children_and_images_and_refuses_a_taken_id) {
    add(make("local", 1));
    add(make("taken", 2));
    db.exec(
        "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('local', 'me', 1, 't');"
        "INSERT INTO meeting_tips (meeting_id, kind, severity, text, at_ms) VALUES ('local', 'k', 's', 't', 1);"
        "INSERT INTO whiteboard_files (whiteboard_id, file_id, mime, bytes, created_at_ms) "
        "VALUES ('nota:notes:local', 'f', 'image/png', x'00', 1);");
    // A new id that already has a meeting is refused before the children move. Re-keying to the
    // same id falls under this rule, since that id is taken by the meeting itself.
    EXPECT_EQ(rekey_meeting(*db.store, "local", "taken").error(), StorageError::not_found);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = 'local'"), 1);
    EXPECT_EQ(rekey_meeting(*db.store, "local", "local").error(), StorageError::not_found);

    ASSERT_TRUE(rekey_meeting(*db.store, "local", "server").has_value());
    EXPECT_EQ(meeting_by_id(*db.store, "local").value(), std::nullopt);
    EXPECT_TRUE(meeting_by_id(*db.store, "server").value().has_value());
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = 'server'"), 1);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meeting_tips WHERE meeting_id = 'server'"), 1);
    EXPECT_EQ(test::text(db, "SELECT whiteboard_id FROM whiteboard_files"), "nota:notes:server");
    // The waiting queue entry follows the meeting, so nothing stays queued under an id that no
    // longer exists.
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM sync_queue WHERE meeting_id = 'local'"), 0);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM sync_queue WHERE meeting_id = 'server'"), 1);

    // A queue row that already carries the new id fails the re-key as a whole.
    db.exec("INSERT INTO sync_queue (meeting_id, queued_at_ms) VALUES ('clash', 1);");
    // There is no meeting called clash, so the taken-id check doesn't stop this call and the
    // conflict arises in the queue. The lines below show that the meeting, its segment and its
    // image all keep the old id.
    EXPECT_EQ(rekey_meeting(*db.store, "server", "clash").error(), StorageError::query);
    EXPECT_TRUE(meeting_by_id(*db.store, "server").value().has_value());
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = 'server'"), 1);
    EXPECT_EQ(test::text(db, "SELECT whiteboard_id FROM whiteboard_files"), "nota:notes:server");

    // A current id without a meeting: the children move, the answer is not_found.
    db.exec("INSERT INTO meeting_messages (meeting_id, role, text, at_ms) VALUES ('orphan', 'user', 'q', 1);");
    // So not_found doesn't mean that nothing changed: for a taken id the children stay, here their
    // move is kept.
    EXPECT_EQ(rekey_meeting(*db.store, "orphan", "fresh").error(), StorageError::not_found);
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meeting_messages WHERE meeting_id = 'fresh'"), 1);
}

TEST_F(MeetingRows, pages_are_read_through_the_keyset_index) {
    MeetingFilter filter;
    // Cursor, project and title words are combined to check that the added conditions don't draw
    // the planner away from the index that delivers the page order.
    filter.projectId = "p3";
    filter.query = "semanal";
    auto query = build_page_query(MeetingCursor{5, "m"}, filter, 50);
    auto plan = db.store->with([&](db::Connection& c) -> StorageResult<std::string> {
        // Only the plan is asked for; the page query itself doesn't run. Parameters are numbered
        // from 1, so the values must be bound in the order build_page_query lists them, with
        // std::visit choosing the bind call for each value's type. Column 3 of a plan row holds
        // its readable description.
        auto st = ZUB_TRY(c.prepare("EXPLAIN QUERY PLAN " + query.sql));
        int index = 0;
        for (const auto& value : query.values) std::visit([&](const auto& v) { st.bind(++index, v); }, value);
        std::string details;
        while (ZUB_TRY(st.step())) details += st.text(3) + "\n";
        return details;
    });
    ASSERT_TRUE(plan.has_value());
    EXPECT_NE(plan->find("USING INDEX meetings_keyset"), std::string::npos) << *plan;
    EXPECT_EQ(plan->find("TEMP B-TREE"), std::string::npos) << *plan;  // no sort step
}

TEST_F(MeetingRows, a_poisoned_store_answers_storage_query) {
    add(make("m1", 1));
    // The lock is a temporary that ends with this statement, but the poisoned state outlasts it:
    // reading and removing both fail afterwards, although m1 was stored.
    db.store->lock().poison();
    EXPECT_EQ(meeting_by_id(*db.store, "m1").error(), StorageError::query);
    EXPECT_EQ(remove_meetings(*db.store, {"m1"}).error(), StorageError::query);
}

}  // namespace
}  // namespace zub

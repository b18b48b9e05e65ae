// The meeting commands as the interface calls them: request → answer, on a real database.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/json/convert.hpp"
#include "lib/log.hpp"
#include "meetings/records.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// The helpers split into two sides. add and exec write straight to the store to set up rows, and
// ok and err call commands through the app as the interface does. Both sides use the same database
// of the one TestApp, so a command sees at once what a test has prepared. Every test starts with a
// new app.
class MeetingCommands : public ::testing::Test {
protected:
    Store& store() { return *t.app().state<Store>(); }
    void add(std::string id, std::int64_t at, std::string title = "") {
        Meeting m;
        m.id = std::move(id);
        m.startedAtMs = at;
        m.title = std::move(title);
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
    }
    // Runs several statements in one batch and prints the SQL when it fails. It lets a test set
    // columns directly, including combinations such as a project id that has no project row.
    void exec(std::string_view sql) {
        ASSERT_TRUE(store().with([&](db::Connection& c) { return c.exec_batch(sql); }).has_value()) << sql;
    }
    // Uses EXPECT because an ASSERT cannot be used in a function that returns a value. On failure
    // it reports the error code and returns a null JSON value, so a later is_null check may still
    // pass although the test is already marked as failed.
    json ok(const std::string& name, json args = json::object()) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json();
    }
    std::string err(const std::string& name, json args = json::object()) { return t.error_code(name, std::move(args)); }
    // Keeps the order of the items, so comparing the result checks the sorting too.
    static std::vector<std::string> ids(const json& items) {
        std::vector<std::string> out;
        for (const auto& m : items) out.push_back(m["id"].get<std::string>());
        return out;
    }
    test::TestApp t;
};

// --- record forms ----------------------------------------------------------------------------

TEST(MeetingRecord, writes_thirteen_keys_in_order_with_null_and_empty_where_due) {
    Meeting m;
    m.id = "m1";
    m.startedAtMs = 5;
    // Only the id and the start are set, so the output shows the form of every unset field: empty
    // text for the title and notes, an empty array for attendees and null for the optional values.
    auto out = write_meeting(m);
    std::vector<std::string> keys;
    for (const auto& [k, v] : out.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "startedAtMs", "notes", "sharedNotes", "enhancedNotes",
                                              "enhancedAtMs", "attendees", "calendarEventId", "projectId",
                                              "meetingTypeId", "groupId", "presentPeople"}));
    EXPECT_EQ(
        out.dump(),
        R"({"id":"m1","title":"","startedAtMs":5,"notes":"","sharedNotes":"","enhancedNotes":"","enhancedAtMs":null,)"
        R"("attendees":[],"calendarEventId":null,"projectId":null,"meetingTypeId":null,"groupId":null,"presentPeople":null})");
    // An engaged but empty list is written as [], while the unset one above is null. The two mean
    // different things to a reader: nobody was present, or presence was not recorded.
    m.presentPeople = std::vector<std::string>{};
    EXPECT_EQ(write_meeting(m)["presentPeople"], nlohmann::ordered_json::array());
}

TEST(MeetingRecord, attendees_read_by_the_lenient_rule) {
    struct Case {
        json in;
        std::optional<Attendee> want;
    };
    // A plain text containing an @ fills both name and email. Inside an object, a blank name is
    // replaced by the email, but a name that looks like an email stays just a name. Surrounding
    // spaces are kept, as in " Di ". A null email is accepted and gives an empty name, whereas an
    // object with just a null name is refused, as are values of the wrong kind.
    const std::vector<Case> cases = {
        {"Ana", Attendee{"Ana", std::nullopt}},
        {"ana@x.com", Attendee{"ana@x.com", "ana@x.com"}},
        {json{{"name", "   "}, {"email", "b@x"}}, Attendee{"b@x", "b@x"}},
        {json{{"name", "c@x"}}, Attendee{"c@x", std::nullopt}},
        {json{{"email", nullptr}}, Attendee{"", std::nullopt}},
        {json{{"name", " Di "}, {"email", "d@x"}, {"extra", 1}}, Attendee{" Di ", "d@x"}},
        {json{{"name", nullptr}}, std::nullopt},
        {json{{"email", 3}}, std::nullopt},
        {json(7), std::nullopt},
    };
    for (const auto& c : cases) {
        // The namespace is written in full because plain "json" here is the nlohmann type brought
        // in by the using declaration.
        auto got = zub::json::read<Attendee>(c.in);
        if (c.want) {
            ASSERT_TRUE(got.has_value()) << c.in.dump();
            EXPECT_EQ(*got, *c.want) << c.in.dump();
        } else {
            EXPECT_FALSE(got.has_value()) << c.in.dump();
        }
    }
}

TEST(MeetingRecord, filter_object_and_array_forms_read_alike_and_shapes_are_checked) {
    auto object = zub::json::read<MeetingFilter>(json{{"query", "a b"},
                                                      {"projectId", " p "},
                                                      {"projectIds", {"x"}},
                                                      {"meetingTypeId", nullptr},
                                                      {"groupId", "g"},
                                                      {"ungrouped", true},
                                                      {"sinceMs", 9},
                                                      {"orphan", false},
                                                      {"unknown", 1}});
    // The array form is read by position, in the order query, projectId, projectIds,
    // meetingTypeId, groupId, ungrouped, sinceMs, orphan. A null in the fourth place is the same
    // as a null under "meetingTypeId". Reordering the fields would change what such an array
    // means.
    auto array = zub::json::read<MeetingFilter>(json::parse(R"(["a b", " p ", ["x"], null, "g", true, 9, false])"));
    ASSERT_TRUE(object.has_value());
    ASSERT_TRUE(array.has_value());
    for (const auto* f : {&*object, &*array}) {
        EXPECT_EQ(f->query, "a b");
        // Reading keeps the spaces. They are ignored later, when the list is filtered, as the " p1
        // " case of the listing test shows.
        EXPECT_EQ(f->projectId, " p ");
        EXPECT_EQ(f->projectIds, std::vector<std::string>{"x"});
        EXPECT_EQ(f->meetingTypeId, std::nullopt);
        EXPECT_EQ(f->groupId, "g");
        EXPECT_TRUE(f->ungrouped);
        EXPECT_EQ(f->sinceMs, 9);
        EXPECT_FALSE(f->orphan);
    }
    // The array form needs exactly eight entries. Three are too few and the nine in the next check
    // are too many, even if all of them are null.
    EXPECT_EQ(zub::json::read<MeetingFilter>(json::parse("[1,2,3]")).error(),
              "invalid length 3, expected struct MeetingFilter with 8 elements");
    EXPECT_FALSE(
        zub::json::read<MeetingFilter>(json::parse("[null,null,null,null,null,null,null,null,null]")).has_value());
    EXPECT_EQ(zub::json::read<MeetingFilter>(json("x")).error(),
              R"(invalid type: string "x", expected struct MeetingFilter)");
    EXPECT_FALSE(zub::json::read<MeetingFilter>(json{{"orphan", "yes"}}).has_value());
    EXPECT_FALSE(zub::json::read<MeetingFilter>(json{{"sinceMs", 1.5}}).has_value());
}

TEST(MeetingRecord, cursor_and_nova_round_trip_in_both_forms) {
    MeetingCursor cursor{123, "m-9"};
    // The written form is converted to plain JSON first, so that the same value can be read back
    // and compared with the original cursor.
    auto written = zub::json::to_plain(write_meeting_cursor(cursor));
    EXPECT_EQ(zub::json::read<MeetingCursor>(written).value(), cursor);
    EXPECT_EQ(zub::json::read<MeetingCursor>(json::parse(R"([123, "m-9"])")).value(), cursor);
    EXPECT_EQ(zub::json::read<MeetingCursor>(json{{"startedAtMs", 5}}).error(), "missing field `id`");
    EXPECT_FALSE(zub::json::read<MeetingCursor>(json::parse("[5]")).has_value());

    auto object = NovaReuniao::from_json(json{{"title", "T"},
                                              {"attendees", {"a@x", json{{"name", "B"}}}},
                                              {"calendarEventId", "ev"},
                                              {"meetingKey", " k "},
                                              {"startedAtMs", 0},
                                              {"projectId", nullptr},
                                              {"groupId", "g"}});
    // The seven positions follow the keys of the object above. The two attendees use both accepted
    // forms, a text and an object, and both inputs have to give equal records.
    auto array = NovaReuniao::from_json(json::parse(R"(["T", ["a@x", {"name": "B"}], "ev", " k ", 0, null, "g"])"));
    ASSERT_TRUE(object.has_value());
    EXPECT_EQ(*object, array.value());
    EXPECT_EQ(object->startedAtMs, 0);
    // A null argument stands for a meeting with nothing filled in and is not an error.
    EXPECT_EQ(NovaReuniao::from_json(nullptr).value(), NovaReuniao{});
    // One attendee that cannot be read refuses the whole input with a fixed message, instead of
    // being skipped.
    EXPECT_EQ(NovaReuniao::from_json(json{{"attendees", {42}}}).error(), std::string(kUnreadableAttendee));
}

TEST(MeetingRecord, segments_leave_out_absent_speaker_keys_rather_than_writing_null) {
    TranscriptSegment s;
    s.id = 3;
    s.meetingId = "m";
    s.source = SpeakerSource::them;
    s.atMs = 7;
    s.text = "oi";
    // An absent speaker or label leaves its key out, unlike a meeting, where unset values are
    // written as null. A reader has to test whether the key exists.
    EXPECT_EQ(write_transcript_segment(s).dump(), R"({"id":3,"meetingId":"m","source":"them","atMs":7,"text":"oi"})");
    s.speaker = "Ana";
    s.speakerLabel = "A";
    EXPECT_EQ(write_transcript_segment(s).dump(),
              R"({"id":3,"meetingId":"m","source":"them","atMs":7,"text":"oi","speaker":"Ana","speakerLabel":"A"})");
    MeetingMessage msg;
    msg.id = 1;
    msg.meetingId = "m";
    msg.role = MessageRole::user;
    msg.text = "q";
    msg.atMs = 2;
    EXPECT_EQ(write_meeting_message(msg).dump(), R"({"id":1,"meetingId":"m","role":"user","text":"q","atMs":2})");
}

// --- listing and lookup ----------------------------------------------------------------------

TEST_F(MeetingCommands, presence_is_null_until_recorded_and_empty_once_recorded_with_nobody) {
    add("m1", 10);
    EXPECT_TRUE(ok("get_meeting", {{"id", "m1"}})["presentPeople"].is_null());
    // Recording an empty list counts as recorded, so the next answer changes from null to [].
    ASSERT_TRUE(set_present_people(store(), "m1", {}).has_value());
    EXPECT_EQ(ok("get_meeting", {{"id", "m1"}})["presentPeople"], json::array());
    // An unknown id is answered with null and not with an error, so the caller has to check for
    // it.
    EXPECT_TRUE(ok("get_meeting", {{"id", "nope"}}).is_null());
}

TEST_F(MeetingCommands, pages_follow_their_cursor_without_repeating_or_skipping_equal_starts) {
    // m0 to m3 all start at 100, while m4 to m6 start at 204 to 206. Later starts come first and
    // equal starts are ordered by descending id. With two items per page, the second page ends at
    // m3 and the third at m1, so both cursors fall inside the group of equal starts.
    for (int i = 0; i < 7; ++i) add("m" + std::to_string(i), i < 4 ? 100 : 200 + i);
    std::vector<std::string> seen;
    json cursor = nullptr;
    int pages = 0;
    do {
        auto page = ok("list_meetings", {{"cursor", cursor}, {"limit", 2u}});
        for (const auto& id : ids(page["items"])) seen.push_back(id);
        cursor = page["nextCursor"];
        // The limit of ten pages ends the loop if a cursor stops advancing. Seven meetings in
        // pages of two need four pages, the last holding one.
        ++pages;
    } while (!cursor.is_null() && pages < 10);
    EXPECT_EQ(seen, (std::vector<std::string>{"m6", "m5", "m4", "m3", "m2", "m1", "m0"}));
    EXPECT_EQ(pages, 4);

    // An exact page ends the list; the array cursor is read like the object one.
    auto last = ok("list_meetings", {{"cursor", json::array({200, "m1"})}, {"limit", 2u}});
    EXPECT_EQ(ids(last["items"]), (std::vector<std::string>{"m3", "m2"}));
    EXPECT_FALSE(last["nextCursor"].is_null());
    // The last two meetings fill this page exactly and the next cursor is still null, so a full
    // page alone does not mean that more follows.
    auto tail = ok("list_meetings", {{"cursor", {{"startedAtMs", 100}, {"id", "m2"}}}, {"limit", 2u}});
    EXPECT_EQ(ids(tail["items"]), (std::vector<std::string>{"m1", "m0"}));
    EXPECT_TRUE(tail["nextCursor"].is_null());
}

TEST_F(MeetingCommands, list_limits_are_clamped_and_bad_arguments_refused) {
    // Inserts 205 meetings, m001 to m205, each starting at its own number. That is five more than
    // the largest page, so the upper bound shows in the result.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 205) "
        "INSERT INTO meetings (id, title, started_at_ms) SELECT printf('m%03d', i), '', i FROM n;");
    // Without a limit ten items come back. A limit of 0 is raised to 1 and one of 1000 is lowered
    // to 200, while null counts as not given. A negative or fractional limit is refused instead of
    // adjusted.
    EXPECT_EQ(ok("list_meetings")["items"].size(), 10u);
    EXPECT_EQ(ok("list_meetings", {{"limit", 0u}})["items"].size(), 1u);
    EXPECT_EQ(ok("list_meetings", {{"limit", 1000u}})["items"].size(), 200u);
    EXPECT_EQ(ok("list_meetings", {{"limit", nullptr}, {"filter", nullptr}})["items"].size(), 10u);
    EXPECT_EQ(ok("list_meetings")["items"][0]["id"], "m205");
    for (const json& bad : {json{{"limit", -1}}, json{{"limit", 1.5}}, json{{"cursor", {{"startedAtMs", 5}}}},
                            json{{"filter", json::array({1, 2})}}, json{{"filter", {{"query", 3}}}}}) {
        EXPECT_TRUE(err("list_meetings", bad).starts_with("invalid args `")) << bad.dump();
    }
}

TEST_F(MeetingCommands, filters_select_as_the_interface_expects) {
    add("a", 1, "Planejamento Sprint");
    add("b", 2, "sprint de planejamento");
    add("c", 3, "Planejamento");
    add("d", 4, "plánejamento sprint");
    add("e", 5, "taxa 10%_x");
    // Only "a" and "b" get a project. The other three have none, which is what the orphan filter
    // selects.
    exec(
        "UPDATE meetings SET project_id = 'p1' WHERE id IN ('a', 'b');"
        "INSERT INTO projects (id, client_id, title) VALUES ('p1', 'c', 'P1');");
    struct Case {
        json filter;
        std::vector<std::string> want;
    };
    // An empty projectIds list selects nothing, while a blank projectId or query does not filter
    // at all. Query words may come in either order and case, but accents count here:
    // "plánejamento" in "d" does not match. The percent sign and underscore are literal, so "0%x"
    // does not find "10%_x", which it would as a SQL pattern. sinceMs includes its own value, and
    // an orphan or ungrouped of false has no effect.
    const std::vector<Case> cases = {
        {{{"projectIds", json::array()}}, {}},
        {{{"projectId", "   "}}, {"e", "d", "c", "b", "a"}},
        {{{"projectId", " p1 "}}, {"b", "a"}},
        {{{"query", "  "}}, {"e", "d", "c", "b", "a"}},
        {{{"query", "SPRINT planejamento"}}, {"b", "a"}},
        {{{"query", "10%_"}}, {"e"}},
        {{{"query", "0%x"}}, {}},
        {{{"orphan", false}, {"ungrouped", false}}, {"e", "d", "c", "b", "a"}},
        {{{"orphan", true}}, {"e", "d", "c"}},
        {{{"sinceMs", 4}}, {"e", "d"}},
        {json::parse(R"([null, null, null, null, null, null, 4, null])"), {"e", "d"}},
    };
    for (const auto& c : cases) {
        // The five meetings fit within the default page of ten, so the ids show the complete
        // result of each filter.
        EXPECT_EQ(ids(ok("list_meetings", {{"filter", c.filter}})["items"]), c.want) << c.filter.dump();
    }
}

TEST_F(MeetingCommands, find_by_event_answers_the_later_meeting_or_null) {
    add("early", 1);
    add("late", 2);
    // There is no WHERE clause, so both meetings share the event and the lookup has to choose the
    // one with the later start.
    exec("UPDATE meetings SET calendar_event_id = 'ev'");
    EXPECT_EQ(ok("find_meeting_by_event", {{"eventId", "ev"}})["id"], "late");
    EXPECT_TRUE(ok("find_meeting_by_event", {{"eventId", "other"}}).is_null());
    EXPECT_TRUE(err("find_meeting_by_event").starts_with("invalid args `eventId`"));
}

// --- search ----------------------------------------------------------------------------------

// --- totals and counts -----------------------------------------------------------------------

TEST_F(MeetingCommands, search_folds_accents_and_cuts_snippets_by_characters) {
    add("t", 30, "Reunião de Orçamento");
    add("n", 20, "Outra");
    // This meeting now matches "reuniao" in its title and in its notes. The last check of the test
    // still expects one hit, so a meeting appears once however many of its fields match.
    exec("UPDATE meetings SET notes = 'nada a ver com reuniao' WHERE id = 't';");
    const std::string before(70, 'x');
    // Multi-byte text around the word: accented letters, CJK and an emoji (4 bytes in UTF-8).
    const std::string lead = "Ação ✓ 会議 🎉 " + before;
    ASSERT_TRUE(insert_segment(store(), "n", SpeakerSource::them, 5, lead + " Orçamento final aprovado", std::nullopt));

    // The query has no cedilla and still finds both texts, so the search ignores accents, unlike
    // the query of the list filter.
    auto hits = ok("search_meetings", {{"query", "orcamento"}});
    ASSERT_EQ(hits.size(), 2u);
    EXPECT_EQ(hits[0]["id"], "t");
    EXPECT_EQ(hits[0]["field"], "title");
    EXPECT_EQ(hits[1]["id"], "n");
    EXPECT_EQ(hits[1]["field"], "transcript");
    // The word differs from the text by its accent, so the excerpt starts at the text's start.
    auto snippet = hits[1]["snippet"].get<std::string>();
    EXPECT_TRUE(snippet.starts_with("Ação ✓ 会議 🎉")) << snippet;

    auto exact = ok("search_meetings", {{"query", "Orçamento"}});
    ASSERT_EQ(exact.size(), 2u);
    auto cut = exact[1]["snippet"].get<std::string>();
    EXPECT_TRUE(cut.starts_with("…")) << cut;
    // The excerpt keeps 50 characters before the word, here 49 x and the space. The word is
    // preceded by 12 + 70 + 1 = 83 characters, so 33 are cut and an ellipsis marks the place. The
    // text ends soon after the word, so nothing is cut at the end.
    EXPECT_EQ(cut, "…" + std::string(49, 'x') + " Orçamento final aprovado");

    // A blank query gives no hits, whereas a blank query in the list filter selects everything.
    EXPECT_EQ(ok("search_meetings", {{"query", "   "}}), json::array());
    EXPECT_EQ(ok("search_meetings", {{"query", "reuniao"}}).size(), 1u);
}

TEST_F(MeetingCommands, search_answers_at_most_the_default_or_clamped_count) {
    // Thirty meetings with the same title exceed each limit used below, so the number of hits is
    // set by the limit and not by the data.
    exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30) "
        "INSERT INTO meetings (id, title, started_at_ms) SELECT printf('m%02d', i), 'semanal', i FROM n;");
    // The default is 12 hits. Zero is raised to 1 and 25 is taken as given, while a negative limit
    // is an argument error and is not raised to 1.
    EXPECT_EQ(ok("search_meetings", {{"query", "semanal"}}).size(), 12u);
    EXPECT_EQ(ok("search_meetings", {{"query", "semanal"}, {"limit", 0u}}).size(), 1u);
    EXPECT_EQ(ok("search_meetings", {{"query", "semanal"}, {"limit", 25u}}).size(), 25u);
    EXPECT_TRUE(err("search_meetings", {{"query", "x"}, {"limit", -3}}).starts_with("invalid args `limit`"));
}

TEST_F(MeetingCommands, project_stats_and_counts_answer_their_forms) {
    // With no projects the sums are zero, but the first and last start are null, because there is
    // no meeting to take them from.
    EXPECT_EQ(ok("project_stats", {{"projectIds", json::array()}}),
              json::parse(R"({"meetings":0,"firstMs":null,"lastMs":null,"recordedMs":0,"segments":0})"));
    add("a", 10);
    add("b", 20);
    add("c", 30);
    // Meeting "c" points to the project "zz", which has no row, and also belongs to a group. It
    // makes the counts below show how an unknown project is treated.
    exec(
        "INSERT INTO projects (id, client_id, title) VALUES ('p1', 'c', 'P1'), ('p2', 'c', 'P2');"
        "INSERT INTO meeting_groups (id, project_id, name) VALUES ('gg', NULL, 'geral');"
        "UPDATE meetings SET project_id = 'p1' WHERE id = 'a';"
        "UPDATE meetings SET project_id = 'p2' WHERE id = 'b';"
        "UPDATE meetings SET project_id = 'zz', group_id = 'gg' WHERE id = 'c';");
    ASSERT_TRUE(insert_segment(store(), "a", SpeakerSource::me, 900, "x", std::nullopt));
    ASSERT_TRUE(insert_segment(store(), "b", SpeakerSource::me, 100, "y", std::nullopt));
    // firstMs and lastMs are the starts of the two meetings, 10 and 20. The recorded time adds up
    // over the meetings, 900 + 100 = 1000, taken from the positions of their segments.
    EXPECT_EQ(ok("project_stats", {{"projectIds", {"p1", "p2"}}}),
              json::parse(R"({"meetings":2,"firstMs":10,"lastMs":20,"recordedMs":1000,"segments":2})"));
    // "c" appears under its group but not under byProject, since "zz" is unknown, and it is not
    // counted as an orphan either. The counts by project and orphan therefore need not add up to
    // the number of meetings.
    EXPECT_EQ(ok("meeting_counts"), json::parse(R"({"byProject":{"p1":1,"p2":1},"byGroup":{"gg":1},"orphan":0})"));
}

TEST_F(MeetingCommands, a_failing_store_answers_its_code_after_logging_the_command) {
    log::Capture capture;
    // Removing the table makes the query itself fail, which is a way to reach the error path with
    // an otherwise working database.
    exec("DROP TABLE transcript_segments;");
    EXPECT_EQ(err("list_transcript", {{"meetingId", "m"}}), "storage_query");
    bool logged = false;
    // Goes through all records, since other lines may be logged too. The first field of the
    // matching record has to name the command, so that a failure can be traced to its caller.
    for (const auto& r : capture.records()) {
        if (r.message == "operação de banco falhou") {
            logged = true;
            EXPECT_EQ(r.fields.at(0), (std::pair<std::string, std::string>{"op", "list_transcript"}));
        }
    }
    EXPECT_TRUE(logged);
}

TEST_F(MeetingCommands, meeting_room_answers_the_room_or_null) {
    add("m", 1);
    EXPECT_TRUE(ok("meeting_room", {{"meetingId", "m"}}).is_null());
    // An unknown meeting and a meeting without a room both give null, so this answer cannot be
    // used to find out whether a meeting exists.
    EXPECT_TRUE(ok("meeting_room", {{"meetingId", "none"}}).is_null());
    exec("UPDATE meetings SET live_meeting_id = 'room/1'");
    // The room id comes back as stored, with its slash. Encoding it for a URL is left to whoever
    // builds the request.
    EXPECT_EQ(ok("meeting_room", {{"meetingId", "m"}}), "room/1");
}

// --- transcript ------------------------------------------------------------------------------

TEST_F(MeetingCommands, appended_segments_list_in_time_order_and_bad_sources_store_nothing) {
    add("m", 1);
    EXPECT_EQ(ok("list_transcript", {{"meetingId", "m"}}), json::array());
    EXPECT_EQ(ok("meeting_voices", {{"meetingId", "m"}}), json::parse(R"({"labels":[],"matches":[],"hints":[]})"));
    auto first =
        ok("append_transcript_segment", {{"meetingId", "m"}, {"source", "them"}, {"atMs", 50}, {"text", " oi "}});
    // Added second but with an earlier time, so it has to be listed first. Its empty text is
    // accepted, and the spaces in " oi " above are kept.
    ok("append_transcript_segment", {{"meetingId", "m"}, {"source", "me"}, {"atMs", 10}, {"text", ""}});
    // The refused call lies between the two additions and the listing, so a row stored in spite of
    // the error would show up as a third entry.
    EXPECT_TRUE(err("append_transcript_segment", {{"meetingId", "m"}, {"source", "both"}, {"atMs", 1}, {"text", "x"}})
                    .starts_with("invalid args `source`"));
    auto list = ok("list_transcript", {{"meetingId", "m"}});
    ASSERT_EQ(list.size(), 2u);
    // The id is one more than that of the first segment although this one is listed before it, so
    // the list follows the time and not the id.
    EXPECT_EQ(
        list[0],
        (json{
            {"id", first.get<std::int64_t>() + 1}, {"meetingId", "m"}, {"source", "me"}, {"atMs", 10}, {"text", ""}}));
    EXPECT_EQ(list[1], (json{{"id", first}, {"meetingId", "m"}, {"source", "them"}, {"atMs", 50}, {"text", " oi "}}));
}

TEST_F(MeetingCommands, vtt_import_labels_new_voices_after_the_used_ones_and_keeps_file_times) {
    add("m", 1);
    // The meeting already uses the label "A", so the imported voices have to continue with "B".
    // Its time of 99 seconds also lies after all cues in the file.
    ASSERT_TRUE(insert_segment(store(), "m", SpeakerSource::them, 99'000, "antes", std::string("A")));
    // The file mixes forms that a reader has to accept: a byte order mark, a title after the
    // header, CRLF line ends, cues with and without a number, a voice tag that is not closed and
    // an escaped ampersand.
    const std::string file =
        "\xEF\xBB\xBFWEBVTT - Reunião\r\n\r\n"
        "00:00:05.000 --> 00:00:06.000\r\n<v Ana>Bom dia</v>\r\n\r\n"
        "1\r\n00:01:02.500 --> 00:01:03.000\r\n<v Bruno>Tudo bem?\r\n\r\n"
        "2\r\n00:01:10.000 --> 00:01:11.000\r\n<v Ana>Sim &amp; você\r\n";
    EXPECT_EQ(ok("import_vtt", {{"meetingId", "m"}, {"content", file}}), 3);
    auto list = ok("list_transcript", {{"meetingId", "m"}});
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0]["atMs"], 5000);
    // The first voice gets "B" and the second "C". The third cue belongs to the first voice again
    // and reuses "B", so labels are given per voice and not per cue.
    EXPECT_EQ(list[0]["speakerLabel"], "B");
    // The name from the file is not stored as the speaker. It is offered as a hint for the label
    // in the answer of meeting_voices below.
    EXPECT_FALSE(list[0].contains("speaker"));
    // One minute and 2.5 seconds are 60000 + 2500 = 62500 milliseconds, counted from the start of
    // the file and not moved behind the existing segment.
    EXPECT_EQ(list[1]["atMs"], 62500);
    EXPECT_EQ(list[1]["speakerLabel"], "C");
    EXPECT_EQ(list[2]["text"], "Sim & você");
    EXPECT_EQ(list[2]["speakerLabel"], "B");
    EXPECT_EQ(list[3]["text"], "antes");
    // The labels follow their first appearance in time, so "A" comes last. It has no hint, because
    // that segment did not come from the file.
    EXPECT_EQ(
        ok("meeting_voices", {{"meetingId", "m"}}),
        json::parse(
            R"({"labels":["B","C","A"],"matches":[],"hints":[{"label":"B","hint":"Ana"},{"label":"C","hint":"Bruno"}]})"));

    // The same file again is stored again; its names get fresh labels.
    EXPECT_EQ(ok("import_vtt", {{"meetingId", "m"}, {"content", file}}), 3);
    // One earlier segment and two imports of three cues give 1 + 3 + 3 = 7, so repeated content is
    // not detected.
    EXPECT_EQ(ok("list_transcript", {{"meetingId", "m"}}).size(), 7u);
}

// Writes for a meeting this machine does not know store nothing and say so.
TEST_F(MeetingCommands, transcript_writes_for_an_unknown_meeting_answer_not_found) {
    // The file is valid and contains speech, so the refusal below can come only from the unknown
    // meeting.
    const std::string file = "WEBVTT\n\n00:01.000 --> 00:02.000\n<v Ana>Oi</v>\n";
    EXPECT_EQ(err("append_transcript_segment", {{"meetingId", "ghost"}, {"source", "me"}, {"atMs", 1}, {"text", "x"}}),
              "not_found");
    EXPECT_EQ(err("import_vtt", {{"meetingId", "ghost"}, {"content", file}}), "not_found");
    EXPECT_EQ(ok("list_transcript", {{"meetingId", "ghost"}}), json::array());
    // Counts the whole table instead of asking for one meeting, so a row stored under another id
    // would be noticed as well. The fallback of -1 makes an absent count fail the comparison with
    // 0.
    auto rows = store().with([](db::Connection& c) {
        return c.query_value<std::int64_t>(db::Sql("SELECT count(*) FROM transcript_segments"));
    });
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->value_or(-1), 0) << "no orphan rows";
}

TEST_F(MeetingCommands, vtt_files_without_header_or_speech_store_nothing) {
    add("m", 1);
    log::Capture capture;
    struct Case {
        std::string content;
        std::string code;
    };
    // The header has to be right at the very start, so a blank line before it or a wrong spelling
    // gives "vtt_invalid". A correct header with no spoken text gives "vtt_empty", and a voice tag
    // holding just spaces counts as no text.
    const std::vector<Case> cases = {
        {"", "vtt_invalid"},
        {"\nWEBVTT\n\n00:01.000 --> 00:02.000\noi\n", "vtt_invalid"},
        {"WEBVT\n\n00:01.000 --> 00:02.000\noi\n", "vtt_invalid"},
        {"WEBVTT\n", "vtt_empty"},
        {"WEBVTT\n\nNOTE só nota\n00:01.000 --> 00:02.000\n", "vtt_empty"},
        {"WEBVTT\n\n00:01.000 --> 00:02.000\n<v Ana>   </v>\n", "vtt_empty"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err("import_vtt", {{"meetingId", "m"}, {"content", c.content}}), c.code) << c.content;
    }
    EXPECT_EQ(ok("list_transcript", {{"meetingId", "m"}}), json::array());
    std::size_t warnings = 0;
    for (const auto& r : capture.records()) warnings += r.message == "não deu para ler o .vtt" ? 1 : 0;
    // The capture covers the whole loop, so each refused file has to leave exactly one warning.
    EXPECT_EQ(warnings, cases.size());
}

TEST_F(MeetingCommands, clearing_a_transcript_empties_enhanced_notes_and_always_announces_it) {
    add("m", 1);
    // Enhanced notes and their time are stored before the transcript is cleared, so the checks
    // below can tell a reset from values that were never set.
    ASSERT_TRUE(store_enhanced_notes(store(), "m", "melhorado", 77));
    ASSERT_TRUE(insert_segment(store(), "m", SpeakerSource::me, 1, "a", std::nullopt));
    ASSERT_TRUE(insert_segment(store(), "m", SpeakerSource::me, 2, "b", std::nullopt));
    // The answer is the number of segments removed.
    EXPECT_EQ(ok("clear_transcript", {{"meetingId", "m"}}), 2);
    auto meeting = ok("get_meeting", {{"id", "m"}});
    EXPECT_EQ(meeting["enhancedNotes"], "");
    EXPECT_TRUE(meeting["enhancedAtMs"].is_null());
    // This meeting was never added. Clearing it removes nothing and answers 0, and the event is
    // still sent, so listeners cannot take the event as proof that something was deleted.
    EXPECT_EQ(ok("clear_transcript", {{"meetingId", "empty"}}), 0);
    auto events = t.events().named("transcription:cleared");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].payload, R"({"meetingId":"m"})");
    EXPECT_EQ(events[1].payload, R"({"meetingId":"empty"})");
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

// The ordered call is needed because a plain nlohmann object sorts its keys by name, which would
// put "attendees" first and hide the order in which the command wrote them.
TEST(MeetingAnswers, a_meeting_reaches_the_interface_with_its_keys_in_declaration_order) {
    test::TestApp t;
    Meeting m;
    m.id = "m1";
    m.startedAtMs = 5;
    m.title = "Reunião";
    ASSERT_TRUE(insert_meeting(*t.app().state<Store>(), m).has_value());
    auto answer = t.invoke_ordered("get_meeting", {{"id", "m1"}});
    ASSERT_TRUE(answer);
    std::vector<std::string> keys;
    for (const auto& item : answer->items()) keys.push_back(item.key());
    // Stops the test if fewer than three keys came back, since the lines below index the vector
    // without a bounds check.
    ASSERT_GE(keys.size(), 3u);
    EXPECT_EQ(keys[0], "id");
    EXPECT_EQ(keys[1], "title");
    EXPECT_EQ(keys[2], "startedAtMs");
}

}  // namespace
}  // namespace zub

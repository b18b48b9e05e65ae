// The live-room commands of the meetings area against real SQLite files and the fake backend:
// joining a room's meeting, the rooms in progress, the audio's room, the relays, the shared
// note's local state, the enhanced-notes hand-over and the room-change push.
#include <algorithm>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "commands/levar_mudanca_a_sala.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "live/com_audio.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_rooms.hpp"
#include "support/recording_room.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Each test gets a new backend, app and store, and the app stays signed out until sign_in() is
// called. The joining, audio and note-state tests never call it, so they also show that those
// commands work from local state alone.
class MeetingLive : public ::testing::Test {
protected:
    // Members are built in the order they are declared, not in the order listed here, so the
    // server must stay declared ahead of the app and the rooms that take it.
    MeetingLive() : t(test::backend_options(server)), rooms(server) {}

    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    Store& store() { return *t.app().state<Store>(); }
    // The title is built from the id, so a test can tell a stored title from one passed in the
    // arguments. The room is linked by a second write after the insert. A failed ASSERT leaves
    // only this helper; the calling test goes on and is marked as failed.
    void add(std::string id, std::int64_t started, std::optional<std::string> room = std::nullopt) {
        Meeting m;
        m.id = std::move(id);
        m.title = "Antiga " + m.id;
        m.startedAtMs = started;
        m.projectId = "p";
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), m.id, *room).has_value());
        }
    }
    // Unwraps twice, first the query's result and then the row itself, so it is only for ids that
    // are already stored.
    Meeting row(const std::string& id) { return meeting_by_id(store(), id).value().value(); }
    // A failure is recorded without stopping the test. The placeholder is a string, so a later
    // comparison with null, false or an array fails too, and looking up a key in it throws.
    json ok(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json("<failed>");
    }
    // An unexpected success gives an empty code, which then also fails the caller's comparison
    // with the expected one.
    std::string err(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
        return r ? "" : r.error().code;
    }
    // Counts from the start of the test and is never reset, so expectations are running totals.
    std::size_t changed() { return t.events().named("meetings:changed").size(); }
    // A live transcription of `meeting` whose room records what it is sent.
    void record_live(const std::string& meeting) { ASSERT_TRUE(test::record_live_room(t.app(), meeting, sent)); }

    test::FakeBackend server;
    test::TestApp t;
    test::FakeRooms rooms;
    // Filled in sending order by the room that record_live sets up; it stays empty in tests that
    // open no live room.
    std::vector<std::string> sent;
};

// --- joining -----------------------------------------------------------------------------------

TEST_F(MeetingLive, a_rooms_oldest_meeting_is_answered_unchanged) {
    // The newer meeting goes in first, so taking the first inserted row would give "new" and fail.
    // Start 10 wins over start 20.
    add("new", 20, "room");
    add("old", 10, "room");
    auto answer = ok("join_live_meeting", {{"liveMeetingId", "room"}, {"title", "Outro"}, {"calendarEventId", "e"}});
    EXPECT_EQ(answer["id"], "old");
    // The title and calendar event of the call are ignored once the room already has a meeting. As
    // nothing is written, no change is announced either.
    EXPECT_EQ(answer["title"], "Antiga old");
    EXPECT_EQ(changed(), 0u);
}

TEST_F(MeetingLive, the_newer_calendar_meeting_is_linked_before_the_key_is_looked_at) {
    // Two meetings share the event "ev". Here the later start wins, 20 over 10, which is the
    // reverse of the rule for meetings already linked to the room.
    for (auto [id, started] : {std::pair{"cal-old", 10}, std::pair{"cal-new", 20}}) {
        Meeting m;
        m.id = id;
        m.startedAtMs = started;
        m.calendarEventId = "ev";
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
    }
    add("keyed", 30);
    // This meeting matches the key and has the latest start of all, 30, so only the priority of
    // the calendar event can explain the answer "cal-new".
    ASSERT_TRUE(set_meeting_key(store(), "keyed", "k").has_value());
    auto answer = ok("join_live_meeting", {{"liveMeetingId", "room"}, {"calendarEventId", "ev"}, {"meetingKey", "k"}});
    EXPECT_EQ(answer["id"], "cal-new");
    EXPECT_EQ(live_meeting_id_of(store(), "cal-new").value(), "room");
    // Linking by event leaves the key of the call unwritten. Storing it would give two meetings
    // the key "k" and make the later join by key ambiguous.
    EXPECT_EQ(meeting_key_of(store(), "cal-new").value(), std::nullopt);
    EXPECT_EQ(live_meeting_id_of(store(), "keyed").value(), std::nullopt);
    EXPECT_EQ(changed(), 1u);
    // By key (trimmed) when no calendar event matches.
    auto by_key = ok("join_live_meeting", {{"liveMeetingId", "room2"}, {"meetingKey", "  k \t"}});
    // The spaces and the tab around "k" are cut before the search, so the stored key is found.
    EXPECT_EQ(by_key["id"], "keyed");
    EXPECT_EQ(live_meeting_id_of(store(), "keyed").value(), "room2");
}

// Each case joins a room nobody has used, so a meeting has to be created, and the table gives what
// must be stored from the arguments. A blank key and an empty calendar event both count as absent,
// while " novo " is stored as "novo".
TEST_F(MeetingLive, a_new_meeting_is_made_linked_and_keyed_only_when_a_key_remains) {
    struct Case {
        const char* name;
        json args;
        std::string title;
        std::optional<std::string> event;
        std::optional<std::string> key;
    };
    const std::vector<Case> cases = {
        {"blank key", {{"meetingKey", "   "}}, "", std::nullopt, std::nullopt},
        {"empty calendar event", {{"calendarEventId", ""}, {"title", "T"}}, "T", std::nullopt, std::nullopt},
        {"key and event", {{"calendarEventId", "ev9"}, {"meetingKey", " novo "}, {"projectId", ""}}, "", "ev9", "novo"},
    };
    int n = 0;
    for (const auto& c : cases) {
        json args = c.args;
        // A separate room for each case keeps one from finding the meeting of another. The
        // numbering also lets the check after the loop return to the third case as "room-2".
        const std::string room = "room-" + std::to_string(n++);
        args["liveMeetingId"] = room;
        auto answer = ok("join_live_meeting", args);
        const std::string id = answer["id"];
        // 36 characters is the length of a UUID in its hyphenated text form.
        EXPECT_EQ(id.size(), 36u) << c.name;
        EXPECT_EQ(answer["title"], c.title) << c.name;
        EXPECT_EQ(row(id).calendarEventId, c.event) << c.name;
        EXPECT_EQ(live_meeting_id_of(store(), id).value(), room) << c.name;
        EXPECT_EQ(meeting_key_of(store(), id).value(), c.key) << c.name;
        // No start time is passed in, so the command has to set one itself.
        EXPECT_GT(row(id).startedAtMs, 0) << c.name;
    }
    // Joining "room-2" again finds the meeting of the third case, whose empty project was stored
    // as empty text and not as null. The second join announces nothing, so the total stays at
    // three, one for each meeting created.
    EXPECT_EQ(row(ok("join_live_meeting", {{"liveMeetingId", "room-2"}})["id"]).projectId, "");
    EXPECT_EQ(changed(), 3u);
    // The room id is required, and the error text names the argument that is missing.
    EXPECT_TRUE(err("join_live_meeting", json::object()).starts_with("invalid args `liveMeetingId`"));
}

// Looking for a room's meeting and creating it must act as one step. If two callers could both
// look, find nothing and then insert, the room would end up with two meetings and the callers with
// different ids.
TEST_F(MeetingLive, two_joins_of_one_room_at_once_get_one_meeting) {
    // A second connection to the same file stands for a second process on the same folder.
    auto other = open_store(t.data_dir());
    ASSERT_TRUE(other.has_value());
    // Even rounds race two calls through the same app; odd rounds race the app against the second
    // connection. A lock held inside the app would be enough for the even rounds only. Repeating
    // raises the chance of hitting a bad interleaving.
    for (int round = 0; round < 30; ++round) {
        const std::string room = "sala-" + std::to_string(round);
        const bool two_processes = round % 2 == 1;
        // Both threads wait here until the other has arrived, so that neither call is over before
        // the other starts.
        std::latch start(2);
        std::string first;
        std::string second;
        std::thread a([&] {
            start.arrive_and_wait();
            first = ok("join_live_meeting", {{"liveMeetingId", room}}).value("id", "");
        });
        std::thread b([&] {
            start.arrive_and_wait();
            if (!two_processes) {
                second = ok("join_live_meeting", {{"liveMeetingId", room}}).value("id", "");
                return;
            }
            // Only a candidate: if the app's thread gets there first, this meeting is dropped and
            // the id that comes back is the one the app created.
            Meeting fresh;
            fresh.id = "outro-processo-" + room;
            auto joined = find_or_create_room_meeting(**other, room, std::nullopt, std::nullopt, fresh);
            if (joined) second = joined->meeting.id;
        });
        a.join();
        b.join();
        ASSERT_FALSE(first.empty()) << room;
        EXPECT_EQ(first, second) << room;
        auto rows = meetings_with_room(store()).value();
        // Equal ids are not enough, since an extra row could still have been left behind. The
        // store must hold exactly one meeting for the room.
        EXPECT_EQ(std::ranges::count_if(rows, [&](const auto& r) { return r.second == room; }), 1) << room;
    }
}

// --- rooms in progress and the audio's room ----------------------------------------------------

TEST_F(MeetingLive, rooms_in_progress_are_passed_on_whole_with_nulls_for_what_is_absent) {
    sign_in();
    rooms.room_list(Reply::json(json::parse(R"({"meetings":[
        {"liveMeetingId":"r1","title":"A","startedAt":"2024-05-01T10:00:00Z","present":[{"email":"a@x"}],
         "startedBy":{"email":"b@x","name":"Bia"},"joined":true,"extra":1},
        {"liveMeetingId":"r2","title":"B","startedAt":"ontem","meetingKey":null}]})")));
    // The ordinary json type sorts its keys, so checking the order in which the fields are written
    // needs the ordered variant.
    auto answer = t.invoke_ordered("live_meetings");
    ASSERT_TRUE(answer.has_value());
    // Compared as text to fix both the field order and the defaults: absent texts become null, an
    // absent "present" becomes an empty list and an absent "joined" becomes false. The unknown
    // field "extra" is dropped, and "ontem" passes through because the start time is not parsed.
    EXPECT_EQ(answer->dump(),
              R"([{"liveMeetingId":"r1","title":"A","calendarEventId":null,"meetingKey":null,"projectId":null,)"
              R"("meetingTypeId":null,"startedAt":"2024-05-01T10:00:00Z","present":[{"email":"a@x","name":null}],)"
              R"("startedBy":{"email":"b@x","name":"Bia"},"joined":true},)"
              R"({"liveMeetingId":"r2","title":"B","calendarEventId":null,"meetingKey":null,"projectId":null,)"
              R"("meetingTypeId":null,"startedAt":"ontem","present":[],"startedBy":null,"joined":false}])");
    // A reply without the "meetings" field is read as no rooms.
    rooms.room_list(Reply::json(json::object()));
    EXPECT_EQ(ok("live_meetings", json::object()), json::array());
}

TEST_F(MeetingLive, one_bad_room_or_any_failure_answers_an_empty_list) {
    // A valid room placed beside the broken ones. If the reader skipped bad entries instead of
    // rejecting the whole reply, this one would show up in the answer.
    const std::string good = R"({"liveMeetingId":"r","title":"A","startedAt":"s"})";
    // The replies fail in three ways: a room with a missing, null, repeated or wrongly typed
    // field, a readable body under an error status, and no usable body at all. The repeated key is
    // sent as raw text because parsing it into json first would keep just one of the two. A null
    // "joined" is refused although an absent one is accepted.
    const std::vector<Reply> failures = {
        Reply::text(R"({"meetings":[)" + good + R"(,{"liveMeetingId":"r2","title":"B"}]})"),
        Reply::text(R"({"meetings":[)" + good +
                    R"(,{"liveMeetingId":"r2","liveMeetingId":"r3","title":"B","startedAt":"s"}]})"),
        Reply::text(R"({"meetings":[)" + good + R"(,{"liveMeetingId":"r2","title":null,"startedAt":"s"}]})"),
        Reply::text(R"({"meetings":[{"liveMeetingId":"r","title":"A","startedAt":"s","joined":null}]})"),
        Reply::text(R"({"meetings":[{"liveMeetingId":"r","title":"A","startedAt":"s","present":[{"name":"x"}]}]})"),
        Reply::text(R"({"meetings":[{"liveMeetingId":"r","title":"A","startedAt":"s","projectId":5}]})"),
        Reply::json(json::parse(R"({"meetings":[)" + good + "]}"), 401),
        Reply::json(json::parse(R"({"meetings":[)" + good + "]}"), 404),
        Reply::json(json::parse(R"({"meetings":[)" + good + "]}"), 500),
        Reply::text(""),
        Reply::text("<html>"),
        test::FakeRooms::dropped(),
    };
    EXPECT_EQ(ok("live_meetings", json::object()), json::array());  // not signed in
    // Signed out, the command answers without contacting the backend.
    EXPECT_TRUE(server.requests().empty());
    sign_in();
    for (const auto& reply : failures) {
        rooms.room_list(reply);
        EXPECT_EQ(ok("live_meetings", json::object()), json::array()) << reply.status << " " << reply.body;
    }
    // One of the replies was a 401, and even that must not announce the session as expired from
    // this listing.
    EXPECT_TRUE(t.events().named("auth:session-expired").empty());
}

TEST_F(MeetingLive, the_recording_room_is_read_from_the_audio_marks) {
    EXPECT_TRUE(ok("recording_room", {{"meetingId", "m"}}).is_null());
    live::mark_room_with_audio(t.app(), "m", "sala-1");
    EXPECT_EQ(ok("recording_room", {{"meetingId", "m"}}), "sala-1");
    EXPECT_TRUE(ok("recording_room", {{"meetingId", "other"}}).is_null());
    // The mark for "m" is still set, yet with its lock poisoned the command answers null instead
    // of an error.
    t.app().state<ComAudio>()->rooms.lock().poison();
    EXPECT_TRUE(ok("recording_room", {{"meetingId", "m"}}).is_null());
}

// --- relays and the note's local state -----------------------------------------------------------

TEST_F(MeetingLive, presence_and_note_updates_reach_only_this_meetings_open_room) {
    // With no live room open the update is dropped and the answer is false, which is not an error.
    EXPECT_EQ(ok("send_note_update", {{"meetingId", "m"}, {"update", "u"}}), false);
    record_live("m");
    EXPECT_EQ(ok("send_note_update", {{"meetingId", "m"}, {"update", "u1"}}), true);
    EXPECT_EQ(ok("send_note_update", {{"meetingId", "m"}, {"update", "u2"}, {"snapshot", true}}), true);
    EXPECT_EQ(ok("send_presence_update", {{"meetingId", "m"}, {"state", "aqui"}}), true);
    log::Capture capture;
    // A room is open, but for "m". The call for "other" is refused with a log line, and the list
    // below shows that nothing was sent for it.
    EXPECT_EQ(ok("send_presence_update", {{"meetingId", "other"}, {"state", "aqui"}}), false);
    EXPECT_TRUE(capture.has("recusado: a sala aberta é de outra reunião"));
    // Exact texts, with keys in alphabetical order. The first note was sent without "snapshot",
    // which therefore defaults to false.
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"snapshot":false,"type":"note","update":"u1"})",
                                              R"({"snapshot":true,"type":"note","update":"u2"})",
                                              R"({"state":"aqui","type":"presence"})"}));
}

TEST_F(MeetingLive, the_note_state_goes_through_strict_base64) {
    add("m", 1);
    EXPECT_TRUE(ok("load_local_note_state", {{"meetingId", "m"}}).is_null());
    struct Case {
        const char* text;
        bool valid;
    };
    // The order matters: the empty text is the last valid state, and each rejected case below
    // expects to still read it back. "AAF=" has the right length and alphabet but sets bits that
    // the padding leaves unused; "-_8=" uses the URL alphabet; "AA==AA==" has padding in the
    // middle.
    const std::vector<Case> cases = {
        {"AAE=", true},   {"AP8A", true},    {"", true},      {"AAE", false},      {"AAF=", false},
        {"AA E=", false}, {"AAE=\n", false}, {"-_8=", false}, {"AA==AA==", false}, {"=", false},
    };
    for (const auto& c : cases) {
        if (c.valid) {
            EXPECT_TRUE(ok("save_local_note_state", {{"meetingId", "m"}, {"state", c.text}}).is_null()) << c.text;
            // The empty text comes back as empty text, so a saved empty state stays distinct from
            // the null of a note never saved.
            EXPECT_EQ(ok("load_local_note_state", {{"meetingId", "m"}}), c.text) << c.text;
        } else {
            EXPECT_EQ(err("save_local_note_state", {{"meetingId", "m"}, {"state", c.text}}),
                      "estado da nota não é base64")
                << c.text;
            EXPECT_EQ(ok("load_local_note_state", {{"meetingId", "m"}}), "") << c.text;  // the last valid state stays
        }
    }
    // The two commands report an unknown meeting differently: saving gives not_found, loading
    // gives storage_query.
    EXPECT_EQ(err("save_local_note_state", {{"meetingId", "ghost"}, {"state", "AAE="}}), "not_found");
    EXPECT_EQ(err("load_local_note_state", {{"meetingId", "ghost"}}), "storage_query");
}

// --- enhanced notes ------------------------------------------------------------------------------

TEST_F(MeetingLive, enhanced_notes_follow_the_rooms_answer) {
    sign_in();
    add("m", 1, "r1");
    add("local", 1);
    struct Case {
        const char* name;
        Reply reply;
        std::optional<std::string> code;      ///< none: success
        std::optional<std::int64_t> version;  ///< the room's version stored, when success
        std::string stored_text;              ///< the notes after the call
    };
    // The cases build on each other, so they can't be reordered freely: a failing case expects the
    // notes left by the one before it. After the room's "deles" is stored, every later case fails
    // and must still find "deles".
    const std::vector<Case> cases = {
        {"accepted", Reply::json(json{{"enhancedAtMs", 77}}), std::nullopt, 77, "meu"},
        {"2xx without version", Reply::json(json::object()), "sync_offline", std::nullopt, "meu"},
        {"2xx empty body", Reply::text(""), "sync_offline", std::nullopt, "meu"},
        {"404", Reply::empty(404), std::nullopt, std::nullopt, "meu2"},
        {"409 sem_copia", Reply::json(json{{"error", "sem_copia"}}, 409), std::nullopt, std::nullopt, "meu3"},
        {"409 mudou",
         Reply::json(json{{"error", "melhorada_mudou"}, {"enhancedNotes", "deles"}, {"enhancedAtMs", 90}}, 409),
         "melhorada_mudou", 90, "deles"},
        {"409 mudou without notes", Reply::json(json{{"error", "melhorada_mudou"}}, 409), "melhorada_mudou",
         std::nullopt, "deles"},
        {"403 nao_participa", Reply::json(json{{"error", "nao_participa"}}, 403), "nao_participa", std::nullopt,
         "deles"},
        {"403 plain text", Reply::text("não", 403), "recusado", std::nullopt, "deles"},
        {"401", Reply::empty(401), "sync_offline", std::nullopt, "deles"},
        {"429", Reply::empty(429), "sync_offline", std::nullopt, "deles"},
        {"503", Reply::empty(503), "sync_offline", std::nullopt, "deles"},
        {"transport", test::FakeRooms::dropped(), "sync_offline", std::nullopt, "deles"},
    };
    // Text sent by the first five cases. The two "x" are refused, so "meu" stays until the 404
    // case stores "meu2". Later cases send "y", which must never be stored.
    const std::vector<std::string> texts = {"meu", "x", "x", "meu2", "meu3"};
    std::size_t i = 0;
    for (const auto& c : cases) {
        rooms.enhanced("r1", c.reply);
        const std::string text = i < texts.size() ? texts[i] : "y";
        ++i;
        log::Capture capture;
        auto answer = t.invoke("set_enhanced_notes", {{"id", "m"}, {"text", text}, {"baseAtMs", 5}});
        ASSERT_EQ(answer.has_value(), !c.code) << c.name;
        if (c.code) {
            EXPECT_EQ(answer.error().code, *c.code) << c.name;
        }
        EXPECT_EQ(row("m").enhancedNotes, c.stored_text) << c.name;
        if (c.version) {
            // Checked on a failing call too: the "409 mudou" case stores version 90 along with the
            // room's notes.
            EXPECT_EQ(row("m").enhancedAtMs, *c.version) << c.name;
        }
        if (answer) {
            // On success the answer is the version just stored. For the 404 and "sem_copia" cases
            // the table gives no number, so this is their only check on it.
            EXPECT_EQ(*answer, *row("m").enhancedAtMs) << c.name;
        }
        // Only sync_offline logs this line. Refusals reach the caller through their code alone.
        EXPECT_EQ(capture.has("a melhorada editada não chegou à sala"),
                  c.code == std::optional<std::string>("sync_offline"))
            << c.name;
    }
    EXPECT_EQ(changed(), 1u);  // only the room's newer notes announce a change
    EXPECT_EQ(rooms.enhanced_bodies("r1").front(), (json{{"baseAtMs", 5}, {"text", "meu"}}));

    // Without a room: stored with the current time, nothing sent; an unknown meeting: not_found.
    server.clear_requests();
    auto local = ok("set_enhanced_notes", {{"id", "local"}, {"text", "só aqui"}});
    EXPECT_EQ(row("local").enhancedAtMs, local.get<std::int64_t>());
    EXPECT_EQ(err("set_enhanced_notes", {{"id", "ghost"}, {"text", "x"}}), "not_found");
    EXPECT_TRUE(server.requests().empty());
    // The base version must be a whole number; a fraction is rejected as an invalid argument.
    EXPECT_TRUE(err("set_enhanced_notes", {{"id", "m"}, {"text", "x"}, {"baseAtMs", 1.5}})
                    .starts_with("invalid args `baseAtMs`"));
}

// --- the room-change push --------------------------------------------------------------------------

TEST_F(MeetingLive, a_room_change_is_the_rooms_answer_or_a_refusal_or_sync_offline) {
    sign_in();
    add("m", 1, "r1");
    add("local", 1);
    record_live("m");
    // Runs the coroutine on the app's own executor and hands back its result, so the checks below
    // read like plain calls.
    auto push = [&](const std::string& id) {
        return test::co_run(t.app().runtime().get_executor(),
                            commands::levar_mudanca_a_sala(t.app(), id, json{{"meetingTypeId", "novo"}}));
    };
    auto no_room = push("local");
    ASSERT_TRUE(no_room);
    // The call succeeds with false: a meeting without a room has nowhere to push to, and that is
    // told apart from a failed push.
    EXPECT_FALSE(*no_room);
    EXPECT_TRUE(server.requests().empty());

    // The reply names another type than the one pushed, so the row shows which of the two was
    // stored.
    rooms.room_change("r1", Reply::json(json{{"meetingTypeId", "da-sala"}, {"projectId", "p"}}));
    auto accepted = push("m");
    ASSERT_TRUE(accepted);
    EXPECT_TRUE(*accepted);
    EXPECT_EQ(row("m").meetingTypeId, "da-sala");  // the room's answer, not what was sent
    EXPECT_EQ(server.requests_to("/api/v1/live/meetings/r1", "PATCH").back().json(), (json{{"meetingTypeId", "novo"}}));
    // Those in the live room are told that the meeting was reclassified, without the new values.
    EXPECT_EQ(sent.back(), R"({"reclassified":true,"type":"meeting"})");

    struct Case {
        Reply reply;
        std::string code;
    };
    // A refusal passes on the room's own code, or "recusado" when the body has none. A 401, 429,
    // 500, lost connection or unreadable JSON becomes sync_offline. An empty 404 is a failure
    // here, whereas set_enhanced_notes takes it as a success.
    for (const auto& c : std::vector<Case>{{Reply::json(json{{"error", "tipo_invalido"}}, 404), "tipo_invalido"},
                                           {Reply::empty(404), "recusado"},
                                           {Reply::json(json{{"error", "nao_participa"}}, 403), "nao_participa"},
                                           {Reply::empty(401), "sync_offline"},
                                           {Reply::empty(429), "sync_offline"},
                                           {Reply::empty(500), "sync_offline"},
                                           {Reply::text("{"), "sync_offline"},
                                           {Reply::text(R"({"title":"a","title":"b"})"), "sync_offline"},
                                           {test::FakeRooms::dropped(), "sync_offline"}}) {
        rooms.room_change("r1", c.reply);
        log::Capture capture;
        auto failed = push("m");
        ASSERT_FALSE(failed) << c.reply.status;
        EXPECT_EQ(failed.error().code, c.code) << c.reply.status;
        EXPECT_EQ(capture.has("a mudança não chegou à sala"), c.code == "sync_offline") << c.reply.status;
        // A failed push must leave the type from the earlier accepted one in place.
        EXPECT_EQ(row("m").meetingTypeId, "da-sala");
    }
}

}  // namespace
}  // namespace zub

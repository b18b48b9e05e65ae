// Deleting meetings (backend first, then here), guests and speakers, recap items: the commands
// against real SQLite files and the fake backend.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "commands/meeting_attendance.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/recap.hpp"
#include "storage/speakers.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "storage/tips.hpp"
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
using test::FakeRequest;
using test::Reply;

// Checks meeting deletion, guests, speaker labels and recap ticks by invoking commands and
// comparing their answer with the stored rows, the emitted events and the requests the fake server
// recorded. A deletion goes outside in: the backend's room, unless another meeting shares it, then
// the server's copy, and only then the local row, so a failure in either request leaves the
// meeting here. Tests script the room and copy replies that matter to them; the others succeed by
// default. Messages to a recorded live room collect in one vector of the fixture, which the
// speaker and recap tests read back.
class MeetingDelete : public ::testing::Test {
protected:
    MeetingDelete() : t(options(server)), rooms(server) {}
    // Static, since the constructor calls it before the app exists, and called again by the test
    // that needs a second app. The mail domain is the one used by the inside people in these
    // tests.
    static test::TestAppOptions options(test::FakeBackend& fake) {
        auto o = test::backend_options(fake);
        o.settings.mail_domain = "orvane.com.br";
        return o;
    }

    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    Store& store() { return *t.app().state<Store>(); }
    // Leaving the room out selects the path on which a deletion sends only the request for the
    // server's copy.
    void add(const std::string& id, std::optional<std::string> room = std::nullopt) {
        Meeting m;
        m.id = id;
        m.title = "Reunião " + id;
        m.startedAtMs = 1;
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), id, *room).has_value());
        }
    }
    // The outer value() throws when the read itself fails, so a storage error fails the test
    // instead of passing for a deleted meeting.
    bool exists(const std::string& id) { return meeting_by_id(store(), id).value().has_value(); }
    // A failed command is recorded and replaced by a marker text, so the test goes on and its
    // comparison fails visibly.
    json ok(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json("<failed>");
    }
    std::string err(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
        return r ? "" : r.error().code;
    }
    // Keeps the order in which the events were emitted, because the selection tests check that
    // order and not just the set of ids.
    std::vector<std::string> deleted_events() {
        std::vector<std::string> out;
        for (const auto& e : t.events().named("meetings:deleted")) out.push_back(json::parse(e.payload)["meetingId"]);
        return out;
    }
    // The messages end up in the fixture's vector, so a test can look at the last one after a
    // command.
    void record_live(const std::string& meeting) { ASSERT_TRUE(test::record_live_room(t.app(), meeting, sent)); }

    test::FakeBackend server;
    test::TestApp t;
    test::FakeRooms rooms;
    std::vector<std::string> sent;
};

// --- deletion ------------------------------------------------------------------------------------

TEST_F(MeetingDelete, the_room_deletions_status_decides_whether_the_meeting_goes) {
    // The last field tells whether the second request, for the server's copy, is expected; it must
    // not go out while the room may still exist.
    struct Case {
        const char* name;
        Reply room;
        std::optional<std::string> code;  ///< none: deleted
        bool copy_sent;
    };
    // A room that is already gone counts as deleted, so an interrupted deletion can be repeated.
    // Of the failures, only 403 has a code of its own; the others, a dropped connection included,
    // answer the same offline code.
    const std::vector<Case> cases = {
        {"2xx", Reply::empty(204), std::nullopt, true},
        {"2xx with a body", Reply::json(json{{"ok", true}}), std::nullopt, true},
        {"404: the room is already gone", Reply::empty(404), std::nullopt, true},
        {"401", Reply::empty(401), "sync_offline", false},
        {"403", Reply::json(json{{"error", "nao_participa"}}, 403), "nao_participa", false},
        {"409", Reply::empty(409), "sync_offline", false},
        {"429", Reply::empty(429), "sync_offline", false},
        {"500", Reply::text("erro", 500), "sync_offline", false},
        {"transport", test::FakeRooms::dropped(), "sync_offline", false},
    };
    sign_in();
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own meeting and room, such as "m3" with "sala m3", so rows and
        // replies from earlier cases cannot affect it.
        const std::string id = "m" + std::to_string(n++);
        add(id, "sala " + id);
        rooms.room_delete("sala " + id, c.room);
        // A new capture in each round keeps a warning from an earlier case out of this one's
        // check.
        log::Capture capture;
        auto answer = t.invoke("delete_meeting", {{"id", id}});
        ASSERT_EQ(answer.has_value(), !c.code) << c.name;
        if (c.code) {
            EXPECT_EQ(answer.error().code, *c.code) << c.name;
        } else {
            EXPECT_TRUE(answer->is_null()) << c.name;
        }
        EXPECT_EQ(exists(id), c.code.has_value()) << c.name;
        auto copies = rooms.deleted_copies();
        // The list grows over all the cases, so only its last entry says something about this one.
        // In the 401 case, meeting m3, the last entry is still m2, which shows that no copy
        // request was sent.
        EXPECT_EQ(!copies.empty() && copies.back() == id, c.copy_sent) << c.name;
        // The warning goes with the offline code only; a 403 is answered to the caller without it.
        EXPECT_EQ(capture.has("a reunião não foi apagada no servidor"),
                  c.code == std::optional<std::string>("sync_offline"))
            << c.name;
    }
    EXPECT_EQ(rooms.deleted_rooms().front(), "sala m0");
}

TEST_F(MeetingDelete, a_server_copy_that_stays_keeps_the_local_meeting) {
    sign_in();
    add("m", "sala");
    // Unlike for the room, a 404 for the copy is a failure and keeps the local row.
    for (const auto& reply : {Reply::empty(500), Reply::empty(404), Reply::empty(401), test::FakeRooms::dropped()}) {
        rooms.copy_delete("m", reply);
        log::Capture capture;
        EXPECT_EQ(err("delete_meeting", {{"id", "m"}}), "sync_offline");
        EXPECT_TRUE(capture.has("a cópia no servidor não foi apagada"));
        EXPECT_TRUE(exists("m"));
    }
    // The room was deleted each time; a later attempt deletes it again and goes on.
    EXPECT_EQ(rooms.deleted_rooms().size(), 4u);
    rooms.copy_delete("m", Reply::empty(204));
    EXPECT_TRUE(ok("delete_meeting", {{"id", "m"}}).is_null());
    EXPECT_FALSE(exists("m"));
    // Once the deletion has gone through, the meeting must not be left waiting in the
    // synchronisation queue.
    EXPECT_FALSE(is_queued(store(), "m").value());
}

TEST_F(MeetingDelete, a_shared_room_stays_and_a_meeting_without_a_room_sends_only_the_copy) {
    sign_in();
    add("a", "shared");
    // The same room as the first meeting: deleting it with "a" would take it away from "b", which
    // remains.
    add("b", "shared");
    add("solo");
    EXPECT_TRUE(ok("delete_meeting", {{"id", "a"}}).is_null());
    EXPECT_TRUE(ok("delete_meeting", {{"id", "solo"}}).is_null());
    EXPECT_TRUE(rooms.deleted_rooms().empty());
    EXPECT_EQ(rooms.deleted_copies(), (std::vector<std::string>{"a", "solo"}));
    EXPECT_TRUE(exists("b"));
    // Not signed in: nothing is sent and nothing changes here.
    test::TestApp other(options(server));
    Meeting m;
    m.id = "x";
    ASSERT_TRUE(insert_meeting(*other.app().state<Store>(), m).has_value());
    auto answer = other.invoke("delete_meeting", {{"id", "x"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "sync_offline");
}

// When the meetings that share the room cannot be read, the room is kept and the deletion stops.
TEST_F(MeetingDelete, a_failed_read_of_the_rooms_followers_keeps_the_room) {
    sign_in();
    add("m", "sala");
    add("other");
    // A room id stored as bytes cannot be read as text: the listing fails, the meeting's own
    // room still reads.
    ASSERT_TRUE(store().with([](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(db.run("UPDATE meetings SET live_meeting_id = X'FF00' WHERE id = 'other'"));
        return {};
    }));
    // These two checks confirm the setup: the listing has to fail while this meeting's own room
    // can still be read. Otherwise the deletion could stop for another reason and the test would
    // prove nothing.
    ASSERT_FALSE(meetings_with_room(store()).has_value());
    ASSERT_EQ(live_meeting_id_of(store(), "m").value(), "sala");
    log::Capture capture;
    EXPECT_EQ(err("delete_meeting", {{"id", "m"}}), "storage_query");
    // The followers are read before anything is sent, so stopping here leaves the backend
    // unchanged too.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(exists("m"));
    EXPECT_TRUE(capture.has("operação de banco falhou"));
}

TEST_F(MeetingDelete, a_selection_stops_at_the_first_failure_and_removes_the_accepted_ones) {
    sign_in();
    for (const char* id : {"e", "d", "c", "b", "a"}) add(id, std::string("sala-") + id);
    // The answer below is still "nao_participa", although the body says "x": for a 403 the code
    // follows from the status, not from the body.
    rooms.room_delete("sala-c", Reply::json(json{{"error", "x"}}, 403));
    // The ids are handled in the given order: e and d go through, c is refused, and b and a are
    // not tried.
    auto answer = t.invoke("delete_meetings", {{"ids", {"e", "d", "c", "b", "a"}}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "nao_participa");
    EXPECT_EQ(rooms.deleted_rooms(), (std::vector<std::string>{"sala-e", "sala-d", "sala-c"}));
    // The request for c's room was sent and refused, so its copy was never asked for.
    EXPECT_EQ(rooms.deleted_copies(), (std::vector<std::string>{"e", "d"}));
    EXPECT_FALSE(exists("e"));
    EXPECT_FALSE(exists("d"));
    EXPECT_TRUE(exists("c"));
    EXPECT_TRUE(exists("b"));
    EXPECT_TRUE(exists("a"));
    // The events follow the byte order of the ids, not the order of the selection, in which e came
    // first.
    EXPECT_EQ(deleted_events(), (std::vector<std::string>{"d", "e"}));  // byte order
    // The list is announced as changed once for the whole selection, even though the command ended
    // in an error, because two rows did go.
    EXPECT_EQ(t.events().named("meetings:changed").size(), 1u);
}

TEST_F(MeetingDelete, a_selection_counts_local_rows_once_and_an_empty_one_does_nothing) {
    // An empty selection succeeds even without a session and emits no event.
    EXPECT_EQ(ok("delete_meetings", {{"ids", json::array()}}), 0);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(t.events().events().empty());
    sign_in();
    add("b");
    add("a");
    record_live("a");
    // Counts removed rows, not ids: "ghost" has no row and the second "b" finds its row already
    // gone, so four ids give 2.
    EXPECT_EQ(ok("delete_meetings", {{"ids", {"b", "ghost", "a", "b"}}}), 2);
    // The server gets one request for each entry, repeats and unknown ids included, since a copy
    // may exist there without a local row.
    EXPECT_EQ(rooms.deleted_copies(), (std::vector<std::string>{"b", "ghost", "a", "b"}));
    // Repeated ids are announced once, and the id without a local row is announced as well.
    EXPECT_EQ(deleted_events(), (std::vector<std::string>{"a", "b", "ghost"}));
    EXPECT_FALSE(live_snapshot(t.app()).has_value());  // the recording of "a" ended
}

// --- guests and speakers -------------------------------------------------------------------------

TEST_F(MeetingDelete, guests_are_stored_trimmed_with_their_side_photo_and_room_call) {
    sign_in();
    add("m", "sala");
    // Echoes the address it was asked for, so the profile matches whichever guest is looked up.
    server.route("GET", "/api/v1/directory/profile", [](const FakeRequest& r) {
        return Reply::json(
            json{{"id", "x"}, {"name", "X"}, {"email", r.param("email").value_or("")}, {"image", "img"}});
    });
    server.reply("POST", "/api/v1/live/meetings/sala/participants", Reply::json(json::object()));
    // A name made only of spaces and tabs is empty after trimming and is refused before anything
    // is stored or announced.
    EXPECT_EQ(err("add_meeting_guest", {{"meetingId", "m"}, {"name", "  \t "}}), "nome_vazio");
    EXPECT_TRUE(t.events().events().empty());

    auto inside = t.invoke_ordered(
        "add_meeting_guest",
        {{"meetingId", "m"}, {"name", " Caio "}, {"email", "  Caio@Orvane.com.br "}, {"side", "internal"}});
    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ((*inside)["name"], "Caio");
    // The address is stored trimmed and in lower case, and the room call below uses that form, not
    // the one typed.
    EXPECT_EQ((*inside)["email"], "caio@orvane.com.br");
    EXPECT_EQ((*inside)["side"], "internal");
    EXPECT_EQ((*inside)["image"], "img");
    auto calls = server.requests_to("/api/v1/live/meetings/sala/participants");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].json(), json::parse(R"({"people":[{"email":"caio@orvane.com.br","name":"Caio"}]})"));

    // The side is matched exactly: "Internal" with a capital is not recognised and falls back to
    // client.
    auto outside = ok("add_meeting_guest",
                      {{"meetingId", "m"}, {"name", "Duda"}, {"email", "duda@fora.com"}, {"side", "Internal"}});
    EXPECT_EQ(outside["side"], "client");
    EXPECT_TRUE(outside["image"].is_null());
    auto blank = ok("add_meeting_guest", {{"meetingId", "m"}, {"name", "Duda"}, {"email", "   "}});
    EXPECT_TRUE(blank["email"].is_null());
    // Two guests with the same name stay separate; a name does not identify a person.
    EXPECT_NE(blank["id"], outside["id"]);
    // Still one call and one profile request, both from the first guest: neither the outside
    // address nor the blank one adds any.
    EXPECT_EQ(server.requests_to("/api/v1/live/meetings/sala/participants").size(), 1u);
    EXPECT_EQ(server.requests_to("/api/v1/directory/profile").size(), 1u);
    EXPECT_EQ(list_guests(store(), "m").value().size(), 3u);
    EXPECT_EQ(t.events().named("meetings:changed").size(), 3u);
    // An unknown meeting surfaces here as a storage error, not as the "not_found" that the speaker
    // command gives.
    EXPECT_EQ(err("add_meeting_guest", {{"meetingId", "ghost"}, {"name", "X"}}), "storage_query");
}

TEST_F(MeetingDelete, a_speaker_label_moves_with_its_person_and_the_room_hears_it) {
    add("m");
    record_live("m");
    ASSERT_TRUE(upsert_guest(store(), "m", "g1", "Caio", std::nullopt, PersonSide::client).has_value());
    EXPECT_TRUE(ok("match_meeting_speaker", {{"meetingId", "m"}, {"personId", "g1"}, {"name", "Caio"}, {"label", "A"}})
                    .is_null());
    // The same person with a new label: the row moves from A to B, so a single speaker remains
    // instead of two.
    EXPECT_TRUE(ok("match_meeting_speaker", {{"meetingId", "m"}, {"personId", "g1"}, {"name", "Caio"}, {"label", "B"}})
                    .is_null());
    auto speakers = list_speakers(store(), "m").value();
    ASSERT_EQ(speakers.size(), 1u);
    EXPECT_EQ(speakers[0].label, "B");
    EXPECT_TRUE(
        ok("match_meeting_speaker", {{"meetingId", "m"}, {"personId", "g1"}, {"name", "Caio"}, {"label", nullptr}})
            .is_null());
    EXPECT_TRUE(list_speakers(store(), "m").value().empty());
    // Clearing a label is sent to the room as an explicit null, so the others there can drop it
    // too.
    EXPECT_EQ(sent.back(), R"({"label":null,"name":"Caio","personId":"g1","type":"speaker"})");
    auto voices = t.events().named("meeting:voices");
    // One event for each of the three matches, the clearing included. Its payload is the bare
    // meeting id as a JSON string, not an object.
    ASSERT_EQ(voices.size(), 3u);
    EXPECT_EQ(voices[0].payload, R"("m")");

    // The label was cleared above, so a new one is set to give the removal a speaker row to take
    // along with the guest.
    ASSERT_TRUE(ok("match_meeting_speaker", {{"meetingId", "m"}, {"personId", "g1"}, {"name", "Caio"}, {"label", "C"}})
                    .is_null());
    EXPECT_TRUE(ok("remove_meeting_guest", {{"meetingId", "m"}, {"personId", "g1"}}).is_null());
    EXPECT_TRUE(list_guests(store(), "m").value().empty());
    EXPECT_TRUE(list_speakers(store(), "m").value().empty());

    // A meeting this machine does not have gets no row.
    EXPECT_EQ(
        err("match_meeting_speaker", {{"meetingId", "ghost"}, {"personId", "g1"}, {"name", "Caio"}, {"label", "A"}}),
        "not_found");
    EXPECT_TRUE(list_speakers(store(), "ghost").value().empty());
}

// The present people of a meeting without an attendance list: every guest, and the project
// people whose address is among the attendees'.
TEST_F(MeetingDelete, without_an_attendance_list_the_attendees_addresses_decide_who_is_called) {
    sign_in();
    Project p;
    p.id = "p1";
    p.clientId = "c1";
    p.title = "Projeto";
    Person bia;
    bia.id = "u1";
    bia.name = "Bia";
    // Differs in case, and by a leading space, from the attendee's address further down; the two
    // must still match.
    bia.email = "Bia@orvane.com.br";
    Person edu = bia;
    edu.id = "u2";
    edu.name = "Edu";
    edu.email = "edu@orvane.com.br";
    // The second person belongs to the project but is not among the attendees, and so must be left
    // out of the call.
    p.people = {bia, edu};
    ASSERT_TRUE(replace_workspace_mirror(store(), {Client{"c1", "Cliente", {}, {}, {}, {}, true}}, {p}).has_value());
    Meeting m;
    m.id = "m";
    m.projectId = "p1";
    // An attendee without an address cannot be matched to anyone and must not stop the others from
    // being found.
    m.attendees = {Attendee{"Bia", " BIA@orvane.com.br"}, Attendee{"Alguém", std::nullopt}};
    ASSERT_TRUE(insert_meeting(store(), m).has_value());
    ASSERT_TRUE(set_live_meeting_id(store(), "m", "sala").has_value());
    // On the client side and absent from the attendees, yet still called: guests do not have to be
    // on that list.
    ASSERT_TRUE(
        upsert_guest(store(), "m", "g1", "Caio", std::string("caio@orvane.com.br"), PersonSide::client).has_value());
    server.reply("POST", "/api/v1/live/meetings/sala/participants", Reply::json(json::object()));
    // Runs the coroutine to its end on the app's own executor, so the request has been recorded
    // before it is read.
    test::co_run(t.app().runtime().get_executor(), commands::chamar_convidados_para_a_sala(t.app(), "m"));
    auto calls = server.requests_to("/api/v1/live/meetings/sala/participants");
    ASSERT_EQ(calls.size(), 1u);
    // Project people come before guests, and Bia's address goes out as the project stores it, not
    // as the attendee entry spells it.
    EXPECT_EQ(calls[0].json(), json::parse(R"({"people":[{"email":"Bia@orvane.com.br","name":"Bia"},
                                                          {"email":"caio@orvane.com.br","name":"Caio"}]})"));
}

// --- recap items ---------------------------------------------------------------------------------

TEST_F(MeetingDelete, ticking_a_recap_item_ticks_every_exact_match_and_tells_the_room) {
    add("m");
    record_live("m");
    // No recap is stored yet. The tick changes no row here, but it succeeds and the room is told.
    EXPECT_TRUE(ok("check_recap_item", {{"meetingId", "m"}, {"text", "Enviar ata"}, {"done", true}}).is_null());
    EXPECT_EQ(sent.back(), R"({"done":true,"text":"Enviar ata","type":"recap_check"})");
    Recap recap;
    recap.meetingId = "m";
    recap.sourceId = "s";
    // Three items separate exact from loose matching: the first and the third have the same text
    // and are both ticked, whoever owns them, while the second differs only in its first letter's
    // case and stays open.
    recap.items = {{"Enviar ata", "Ana", false}, {"enviar ata", "Bia", false}, {"Enviar ata", "", false}};
    ASSERT_TRUE(save_recap(store(), recap).has_value());
    EXPECT_TRUE(ok("check_recap_item", {{"meetingId", "m"}, {"text", "Enviar ata"}, {"done", true}}).is_null());
    auto items = recap_of(store(), "m").value()->items;
    EXPECT_TRUE(items[0].done);
    EXPECT_FALSE(items[1].done);
    EXPECT_TRUE(items[2].done);
    // One message for each command, not one for each matching item: the second call ticked two
    // items and sent a single message.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_TRUE(t.events().events().empty());
    // Both the meeting whose recap was just saved and an unknown id answer null here, without an
    // error.
    EXPECT_TRUE(ok("meeting_recap_preview", {{"meetingId", "m"}}).is_null());
    EXPECT_TRUE(ok("meeting_recap_preview", {{"meetingId", "ghost"}}).is_null());
}

}  // namespace
}  // namespace zub

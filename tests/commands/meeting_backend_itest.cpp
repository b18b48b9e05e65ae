// Meeting commands that reach the backend, against the fake backend on 127.0.0.1.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/meeting_room.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/recording_room.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Runs the presence, cost and title-editing commands through a complete test app and checks both
// what each command answers and what the fake server received. A test scripts a reply for a method
// and path, puts a meeting straight into the store, invokes the command by name with JSON
// arguments, then reads the recorded requests, the stored row or the captured log. The app starts
// without a session, so calls made before the sign-in step cover the signed-out answers. A second
// fixture shortens the time-outs and signs in while it is built, to show that commands still
// answer when the server misbehaves.
class MeetingBackend : public ::testing::Test {
protected:
    MeetingBackend() : t(test::backend_options(server)) {}

    // Left out of the constructor on purpose for the tests: several of them invoke a command first
    // and rely on there being no session yet.
    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    Store& store() { return *t.app().state<Store>(); }
    // Writes to the store directly, so preparing a meeting sends nothing and the request counts
    // stay exact. A failed ASSERT here leaves only this helper; the calling test is marked failed
    // but carries on. The default title is the one the editing tests look for when a new title
    // must not have been stored.
    void add(std::string id, std::optional<std::string> room = std::nullopt, std::string title = "Antigo") {
        Meeting m;
        m.id = std::move(id);
        m.title = std::move(title);
        m.startedAtMs = 1;
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), m.id, *room).has_value());
        }
    }
    // On an error this records the failure and returns the text "<failed>", which differs from the
    // null, list and number answers the tests expect, so the caller's own comparison fails too
    // instead of reading a missing value.
    json ok(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json("<failed>");
    }
    // The reverse of ok: an unexpected success returns an empty code, which cannot match the one
    // the caller compares with.
    std::string err(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump() : "");
        return r ? "" : r.error().code;
    }

    // Must stay above the app: members are built in declaration order and the app's options are
    // made from this server. It is also destroyed after the app.
    test::FakeBackend server;
    test::TestApp t;
};

// --- presence and cost -----------------------------------------------------------------------

TEST_F(MeetingBackend, presence_lists_the_present_participants_in_the_backends_order) {
    sign_in();
    // The space and the slash must reach the path as %20 and %2F; a bare slash would split the
    // room id into two segments.
    add("m", "room 1/x");
    server.reply("GET", "/api/v1/live/meetings/room%201%2Fx", Reply::json(json::parse(R"({"participants":[
        {"email":"a@x","present":true,"name":"Ana"},
        {"email":"b@x","present":false,"name":"Bia"},
        {"email":"c@x"},
        {"email":"d@x","present":true}]})")));
    // Only entries with present set to true remain: b is false and c has no flag. A missing name
    // does not drop d, it becomes null.
    EXPECT_EQ(ok("room_presence", {{"meetingId", "m"}}),
              json::parse(R"([{"email":"a@x","name":"Ana"},{"email":"d@x","name":null}])"));
    ASSERT_EQ(server.requests_to("/api/v1/live/meetings/room%201%2Fx").size(), 1u);
    EXPECT_TRUE(server.requests()[0].header("authorization").value_or("").starts_with("Bearer "));
}

TEST_F(MeetingBackend, presence_entries_keep_email_before_name) {
    sign_in();
    add("m", "r1");
    server.reply("GET", "/api/v1/live/meetings/r1",
                 Reply::json(json::parse(R"({"participants":[{"name":"Zé","present":true,"email":"z@x"}]})")));
    // The reply gives the name first, while the dumped text must start with the email, so key
    // order is checked as well as values.
    auto answer = t.invoke_ordered("room_presence", {{"meetingId", "m"}});
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 1u);
    EXPECT_EQ((*answer)[0].dump(), R"({"email":"z@x","name":"Zé"})");
}

TEST_F(MeetingBackend, presence_answers_an_empty_list_on_every_failure) {
    add("no-room");
    add("m", "r1");
    // Not signed in: no request at all.
    EXPECT_EQ(ok("room_presence", {{"meetingId", "m"}}), json::array());
    sign_in();
    EXPECT_EQ(ok("room_presence", {{"meetingId", "no-room"}}), json::array());
    EXPECT_EQ(ok("room_presence", {{"meetingId", "unknown"}}), json::array());
    // At this point the calls made were one without a session, one for a meeting without a room
    // and one for an unknown id; the room's route must still be untouched.
    EXPECT_TRUE(server.requests_to("/api/v1/live/meetings/r1").empty());
    // One reply for each way to fail: an error status, a body without the list, a present person
    // without an address, a flag of the wrong type, text that is not JSON, a bare 404 and a
    // connection dropped before the answer.
    const std::vector<Reply> failures = {
        Reply::json(json{{"participants", json::array()}}, 500),
        Reply::json(json::object()),
        Reply::json(json::parse(R"({"participants":[{"present":true,"name":"sem email"}]})")),
        Reply::json(json::parse(R"({"participants":[{"email":"a@x","present":"yes"}]})")),
        Reply::text("não é json"),
        Reply::empty(404),
        [] {
            Reply r;
            r.fault = Reply::Fault::drop_before_answer;
            return r;
        }(),
    };
    for (const auto& reply : failures) {
        server.reply("GET", "/api/v1/live/meetings/r1", reply);
        EXPECT_EQ(ok("room_presence", {{"meetingId", "m"}}), json::array()) << reply.body;
    }
}

TEST_F(MeetingBackend, meeting_cost_asks_the_rooms_route_when_there_is_a_room) {
    sign_in();
    add("with", "r/1");
    add("without");
    server.reply("GET", "/api/v1/live/meetings/r%2F1/cost", Reply::json(json{{"usd", 1.5}, {"by", "room"}}));
    server.reply("GET", "/api/v1/meetings/without/cost", Reply::json(json{{"usd", 2}}));
    // The body is handed back whole, extra fields included, not reduced to the amount.
    EXPECT_EQ(ok("meeting_cost", {{"meetingId", "with"}}), (json{{"usd", 1.5}, {"by", "room"}}));
    EXPECT_EQ(ok("meeting_cost", {{"meetingId", "without"}}), (json{{"usd", 2}}));
    EXPECT_TRUE(server.requests_to("/api/v1/meetings/with/cost").empty());
    // An id that would change the route is sent as one segment.
    server.reply("GET", "/api/v1/meetings/..%2Fadmin/cost", Reply::json(json{{"usd", 3}}));
    // No meeting with this id is stored, so the cost is asked for even when there is no local row;
    // it then takes the route without a room.
    EXPECT_EQ(ok("meeting_cost", {{"meetingId", "../admin"}}), (json{{"usd", 3}}));
}

TEST_F(MeetingBackend, meeting_cost_answers_null_on_every_failure) {
    add("m");
    EXPECT_TRUE(ok("meeting_cost", {{"meetingId", "m"}}).is_null());  // not signed in
    sign_in();
    // The 500 carries a valid cost, so the status alone has to turn the answer into null. The last
    // reply is cut-off JSON.
    for (const auto& reply : {Reply::empty(404), Reply::json(json{{"usd", 1}}, 500), Reply::text("{")}) {
        server.reply("GET", "/api/v1/meetings/m/cost", reply);
        EXPECT_TRUE(ok("meeting_cost", {{"meetingId", "m"}}).is_null()) << reply.status;
    }
    // Percent-encoding leaves dots unchanged, so this id would remain a parent-directory segment
    // in the path; the answer for it is null.
    EXPECT_TRUE(ok("meeting_cost", {{"meetingId", ".."}}).is_null());
}

// A server that accepts and then stalls or trickles, with the time-outs scaled down: every
// command still answers, with its answer for a failure.
class StalledBackend : public ::testing::Test {
protected:
    // Static because it runs in the constructor's initializer list, before the app exists. The
    // limits must be in the options at that moment.
    static test::TestAppOptions options(test::FakeBackend& server) {
        auto o = test::backend_options(server);
        o.settings.low_speed_window = 150ms;
        o.settings.backend_timeout = 300ms;
        o.settings.backend_list_timeout = 300ms;
        return o;
    }
    StalledBackend() : t(options(server)) { test::sign_in_directly(t, server.identity(), 3600s); }
    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(StalledBackend, every_route_command_answers_when_the_server_stalls_trickles_or_answers_too_much) {
    Meeting m;
    m.id = "m";
    ASSERT_TRUE(insert_meeting(*t.app().state<Store>(), m).has_value());
    // A second meeting, this one with a room, makes meeting_cost go through both of its routes in
    // the table below.
    Meeting r;
    r.id = "r";
    ASSERT_TRUE(insert_meeting(*t.app().state<Store>(), r).has_value());
    ASSERT_TRUE(set_live_meeting_id(*t.app().state<Store>(), "r", "room").has_value());

    Reply silent = Reply::json(json::object());
    silent.hold = true;
    Reply slow_head = Reply::json(json{{"usd", 1}});
    // The delay applies to the head: at 20 ms a byte, the 17 bytes of "HTTP/1.1 200 OK" and its
    // line end already take 340 ms, past the 300 ms limit.
    slow_head.head_byte_delay = 20ms;
    // The JSON is complete after ten characters and trailing spaces keep it valid, so a client
    // that waited to the end would get a cost instead of the expected null.
    Reply slow_body = Reply::trickle(R"({"usd": 1})" + std::string(100, ' '), 50ms);
    // A steady answer that takes longer than the route's total time-out.
    Reply long_body = Reply::text(R"({"usd": 1})" + std::string(2000, ' '));
    long_body.in_chunks(40);
    // At 20 ms a chunk, more than fifteen chunks pass the 300 ms total.
    long_body.chunk_delay = 20ms;
    // An answer past the 1 MiB cap of the short routes.
    Reply too_big = Reply::text(R"({"usd": 1, "pad": ")" + std::string(1u << 20, 'x') + "\"}");

    // The expected outcome is a Result so that one table holds both kinds of command: those that
    // hide a failure behind null or an empty list, and those that report an error code.
    struct Call {
        std::string command;
        json args;
        Result<json> failure_answer;
    };
    const std::vector<Call> calls = {
        {"meeting_cost", {{"meetingId", "m"}}, json(nullptr)},
        {"meeting_cost", {{"meetingId", "r"}}, json(nullptr)},
        {"project_cost", {{"projectIds", {"p"}}}, json(nullptr)},
        {"room_presence", {{"meetingId", "r"}}, json::array()},
        {"whoami", json::object(), std::unexpected(Error{"network"})},
        {"sync_workspace", json::object(), std::unexpected(Error{"fetch"})},
    };
    for (const auto& [name, reply] : std::vector<std::pair<std::string, Reply>>{{"silent", silent},
                                                                                {"slow head", slow_head},
                                                                                {"slow body", slow_body},
                                                                                {"long body", long_body},
                                                                                {"too big", too_big}}) {
        // One prefix handler serves the routes of all the commands in the table. It captures the
        // reply by value because it stays registered after the loop's temporary vector is gone.
        server.route_prefix("GET", "/api/v1/", [reply](const test::FakeRequest&) { return reply; });
        for (const auto& c : calls) {
            // The body is only slightly over 1 MiB, so a route with the larger cap would not fail
            // on size.
            if (name == "too big" && c.command == "sync_workspace") continue;  // a list route: 8 MiB cap
            auto start = std::chrono::steady_clock::now();
            auto answer = t.invoke(c.command, c.args);
            // Ten times the 300 ms limits: enough slack for a busy machine, while a command that
            // waited without a limit would still be caught.
            EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << name << " " << c.command;
            // An ASSERT, because the lines below read the value or the error of both sides and
            // need them to agree.
            ASSERT_EQ(answer.has_value(), c.failure_answer.has_value()) << name << " " << c.command;
            if (answer) {
                EXPECT_EQ(*answer, *c.failure_answer) << name << " " << c.command;
            } else {
                EXPECT_EQ(answer.error().code, c.failure_answer.error().code) << name << " " << c.command;
            }
        }
    }
}

TEST_F(MeetingBackend, project_cost_form_encodes_the_joined_ids_and_reads_usd) {
    sign_in();
    server.reply("GET", "/api/v1/projects/cost", Reply::json(json{{"usd", 12.25}, {"other", 1}}));
    EXPECT_EQ(ok("project_cost", {{"projectIds", {"a b", "c"}}}), 12.25);
    auto sent = server.requests_to("/api/v1/projects/cost");
    ASSERT_EQ(sent.size(), 1u);
    // The ids are joined as "a b,c" before encoding, so the comma becomes %2C and the space a plus
    // sign.
    EXPECT_EQ(sent[0].query, "ids=a+b%2Cc");
    // An empty list still gives the parameter, with no value. The next line shows UTF-8 bytes
    // escaped one by one, ç as C3 A7, and separators escaped so they cannot end the parameter.
    EXPECT_EQ(commands::project_cost_path({}), "/projects/cost?ids=");
    EXPECT_EQ(commands::project_cost_path({"ç&=/"}), "/projects/cost?ids=%C3%A7%26%3D%2F");

    // A missing amount, an amount given as text and a refused request all answer null.
    for (const auto& reply : {Reply::json(json{{"total", 1}}), Reply::json(json{{"usd", "1"}}), Reply::empty(403)}) {
        server.reply("GET", "/api/v1/projects/cost", reply);
        EXPECT_TRUE(ok("project_cost", {{"projectIds", {"p"}}}).is_null());
    }
    // A missing argument is the caller's mistake and gives an error, unlike a backend failure,
    // which gives null.
    EXPECT_TRUE(err("project_cost", json::object()).starts_with("invalid args `projectIds`"));
}

// --- editing ---------------------------------------------------------------------------------

TEST_F(MeetingBackend, a_new_title_goes_to_the_room_trimmed_and_is_stored_as_given) {
    sign_in();
    add("m", "r1");
    std::vector<std::string> sent_to_room;
    // From here on, messages for the live room are appended to the local vector, which the
    // recorder keeps referring to.
    test::record_live_room(t.app(), "m", sent_to_room, "r1");
    server.reply("PATCH", "/api/v1/live/meetings/r1", Reply::json(json{{"id", "r1"}, {"title", "Novo"}}));
    EXPECT_TRUE(ok("update_meeting", {{"id", "m"}, {"title", "  Novo  "}}).is_null());
    auto patches = server.requests_to("/api/v1/live/meetings/r1", "PATCH");
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(patches[0].json(), (json{{"title", "Novo"}}));
    // The room gets the trimmed title, exactly as the backend did, while the row below keeps the
    // spaces.
    EXPECT_EQ(sent_to_room, std::vector<std::string>{R"({"title":"Novo","type":"meeting"})"});
    EXPECT_EQ(meeting_by_id(store(), "m").value()->title, "  Novo  ");
    // The vector dies at the end of this test, before the fixture's app does, so the sender that
    // writes to it has to be detached first.
    detach_room_sender(t.app(), RoomConnection::live);
}

TEST_F(MeetingBackend, a_title_the_room_did_not_take_is_not_stored_but_the_notes_are) {
    sign_in();
    add("m", "r1");
    log::Capture capture;
    // A refusal with a code in its body passes that code on to the caller. The notes sent in the
    // same call are stored all the same.
    server.reply("PATCH", "/api/v1/live/meetings/r1", Reply::json(json{{"error", "titulo_proibido"}}, 422));
    EXPECT_EQ(err("update_meeting", {{"id", "m"}, {"title", "X"}, {"notes", "n1"}}), "titulo_proibido");
    // Registering the same method and path again replaces the earlier reply. Here the refusal has
    // no JSON code, so a general one is answered.
    server.reply("PATCH", "/api/v1/live/meetings/r1", Reply::text("nada", 400));
    EXPECT_EQ(err("update_meeting", {{"id", "m"}, {"title", "X"}}), "recusado");
    // These statuses do not count as a refusal of the title: the code in the body is ignored and
    // the caller is told the change could not be synchronised.
    for (int status : {401, 408, 429, 500}) {
        server.reply("PATCH", "/api/v1/live/meetings/r1", Reply::json(json{{"error", "x"}}, status));
        EXPECT_EQ(err("update_meeting", {{"id", "m"}, {"title", "X"}, {"sharedNotes", "s"}}), "sync_offline") << status;
    }
    // A success status is not enough; a body that cannot be parsed counts as a title that did not
    // arrive.
    server.reply("PATCH", "/api/v1/live/meetings/r1", Reply::text("{not json"));
    EXPECT_EQ(err("update_meeting", {{"id", "m"}, {"title", "X"}}), "sync_offline");
    auto m = meeting_by_id(store(), "m").value().value();
    EXPECT_EQ(m.title, "Antigo");
    EXPECT_EQ(m.notes, "n1");
    EXPECT_EQ(m.sharedNotes, "s");
    bool warned = false;
    for (const auto& r : capture.records()) warned |= r.message == "o novo título não chegou à sala";
    EXPECT_TRUE(warned);
}

// A room that takes the PATCH and never answers must not keep the notes from being stored.
TEST_F(MeetingBackend, a_stalled_room_is_waited_for_a_bounded_time_and_the_notes_are_stored) {
    // The shorter wait is part of the app's options, so this test builds its own app and store on
    // the shared server.
    test::TestAppOptions quick = test::backend_options(server);
    quick.settings.room_notice_timeout = 200ms;
    test::TestApp q(quick);
    test::sign_in_directly(q, server.identity(), 3600s);
    Meeting m;
    m.id = "m";
    m.title = "Antigo";
    m.startedAtMs = 1;
    Store& quick_store = *q.app().state<Store>();
    ASSERT_TRUE(insert_meeting(quick_store, m).has_value());
    ASSERT_TRUE(set_live_meeting_id(quick_store, "m", "r1").has_value());
    Reply held = Reply::json(json{{"id", "r1"}});
    held.hold = true;
    server.reply("PATCH", "/api/v1/live/meetings/r1", held);
    log::Capture capture;

    auto start = std::chrono::steady_clock::now();
    auto r = q.invoke("update_meeting", {{"id", "m"}, {"title", "Novo"}, {"notes", "notas do usuário"}});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "sync_offline");
    auto stored = meeting_by_id(quick_store, "m").value().value();
    // An error from update_meeting does not mean that nothing changed: the notes are written even
    // though the title was given up.
    EXPECT_EQ(stored.notes, "notas do usuário");
    EXPECT_EQ(stored.title, "Antigo");
    EXPECT_TRUE(capture.has("o novo título não chegou à sala"));
    // Lets the server finish the reply it is still holding back.
    server.release_held();
}

TEST_F(MeetingBackend, editing_without_a_room_or_title_stays_local) {
    add("m", "r1");
    add("local");
    EXPECT_TRUE(ok("update_meeting", {{"id", "m"}, {"notes", "só notas"}}).is_null());
    // An empty title is stored here without being sent, even though this meeting has a room.
    EXPECT_TRUE(ok("update_meeting", {{"id", "m"}, {"title", ""}}).is_null());
    EXPECT_TRUE(ok("update_meeting", {{"id", "local"}, {"title", "Sem sala"}}).is_null());
    // No session was opened in this test, so the three edits above succeed offline because none of
    // them needs the room.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(meeting_by_id(store(), "m").value()->title, "");
    EXPECT_EQ(meeting_by_id(store(), "local").value()->title, "Sem sala");
    EXPECT_EQ(err("update_meeting", {{"id", "ghost"}, {"notes", "x"}}), "not_found");
    // Not signed in, with a room: the title does not reach it.
    EXPECT_EQ(err("update_meeting", {{"id", "m"}, {"title", "T"}}), "sync_offline");
}

}  // namespace
}  // namespace zub

// `create_meeting` against the fake backend: a plain local meeting, and a meeting made for a group,
// which is uploaded and moved into the group before the answer.
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeRequest;
using test::Reply;

// The two log messages tell apart which step failed: the upload, or the filing into the group as a
// whole. A failed upload produces both in the tests below.
constexpr const char* kUploadWarning = "a reunião nova não subiu; o grupo fica para depois";
constexpr const char* kGroupWarning = "a reunião nova ficou sem o grupo da página";

// Each test gets its own fake backend and an app pointed at it. The app starts signed out, so the
// tests that need the backend to be reached call sign_in() first.
class CreateMeeting : public ::testing::Test {
protected:
    CreateMeeting() : t(test::backend_options(server)) {}

    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    Store& store() { return *t.app().state<Store>(); }
    // Invokes the command and expects success; on failure it records the code and answers a null
    // json, so the test goes on.
    json create(json args) {
        auto r = t.invoke("create_meeting", std::move(args));
        EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().code);
        return r ? *r : json();
    }
    std::size_t changed_events() { return t.events().named("meetings:changed").size(); }
    // Used to plant triggers that make one chosen write fail. A TEMP trigger is seen only by the
    // connection that created it and vanishes when that closes, so the schema on disk stays as it
    // was.
    void run_sql(const std::string& sql) {
        ASSERT_TRUE(store().with([&](db::Connection& db) { return db.run(sql); }).has_value()) << sql;
    }
    // Accepts the upload record and answers every group move with the meeting filed.
    void accept_upload_and_moves() {
        server.reply("POST", "/api/v1/meetings/sync", Reply::json(json{{"lastSeq", 0}}));
        // The prefix also matches the path of the upload, but that one is a POST, so the two
        // routes do not collide.
        server.route_prefix("PATCH", "/api/v1/meetings/", [](const FakeRequest& r) {
            // What follows the prefix is the meeting's id: "/api/v1/meetings/abc" gives "abc". The
            // group is echoed from the request.
            return Reply::json(
                json{{"id", r.path.substr(std::string("/api/v1/meetings/").size())}, {"groupId", r.json()["groupId"]}});
        });
    }

    // The server is declared before the app because the app's options are made from it; the app is
    // then also destroyed first, while the server still exists.
    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(CreateMeeting, without_arguments_makes_an_empty_meeting_now) {
    // Taken before the call, so that the start time can be checked to lie between two readings of
    // the same clock.
    const auto before = t.app().clock().system_now_ms();
    auto answer = t.invoke_ordered("create_meeting", json::object());
    ASSERT_TRUE(answer.has_value());
    // The order of the keys is part of the check, which is why the ordered answer is used here.
    std::vector<std::string> keys;
    for (const auto& item : answer->items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "startedAtMs", "notes", "sharedNotes", "enhancedNotes",
                                              "enhancedAtMs", "attendees", "calendarEventId", "projectId",
                                              "meetingTypeId", "groupId", "presentPeople"}));
    const auto id = (*answer)["id"].get<std::string>();
    // The pattern is that of a random UUID: the third group starts with 4 for the version and the
    // fourth with 8, 9, a or b for the variant.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    EXPECT_EQ((*answer)["title"], "");
    EXPECT_GE((*answer)["startedAtMs"].get<std::int64_t>(), before);
    EXPECT_LE((*answer)["startedAtMs"].get<std::int64_t>(), t.app().clock().system_now_ms());
    EXPECT_EQ((*answer)["attendees"], nlohmann::ordered_json::array());
    EXPECT_EQ((*answer)["projectId"], nullptr);
    EXPECT_EQ((*answer)["groupId"], nullptr);
    EXPECT_EQ((*answer)["presentPeople"], nullptr);
    EXPECT_EQ(changed_events(), 1u);
    // Without a group the meeting is purely local and the backend is not contacted at all.
    EXPECT_TRUE(server.requests().empty());

    auto stored = meeting_by_id(store(), id).value();
    ASSERT_TRUE(stored.has_value());
    // A null "nova" is accepted just as a missing one is.
    EXPECT_NE(create(json{{"nova", nullptr}})["id"], id);  // every meeting gets its own id
}

TEST_F(CreateMeeting, takes_what_the_interface_knows_and_trims_the_key) {
    auto answer = create({{"nova",
                           {{"title", "Planejamento"},
                            {"startedAtMs", 0},
                            {"calendarEventId", "ev1"},
                            {"projectId", "p1"},
                            {"attendees", json::array({{{"name", "Ana"}, {"email", "ana@x.com"}}})},
                            {"meetingKey", "  chave  "},
                            {"groupId", "   "}}}});
    // Zero is a given time and is kept; only an absent start time is filled in with the present.
    EXPECT_EQ(answer["startedAtMs"], 0);
    EXPECT_EQ(answer["title"], "Planejamento");
    EXPECT_EQ(answer["calendarEventId"], "ev1");
    EXPECT_EQ(answer["projectId"], "p1");
    EXPECT_EQ(answer["attendees"], json::parse(R"([{"name":"Ana","email":"ana@x.com"}])"));
    EXPECT_EQ(answer["groupId"], nullptr);
    const auto id = answer["id"].get<std::string>();
    // The key is not part of the answer, so it is read from the store, where it has lost the
    // spaces around it.
    EXPECT_EQ(meeting_key_of(store(), id).value(), std::optional<std::string>("chave"));
    // A blank group is no group: nothing goes to the backend, one event.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(changed_events(), 1u);

    // A key of white space alone counts as no key and is stored as none, not as an empty string.
    auto blank_key = create({{"nova", {{"meetingKey", "   "}}}});
    EXPECT_EQ(meeting_key_of(store(), blank_key["id"].get<std::string>()).value(), std::nullopt);
}

TEST_F(CreateMeeting, wrong_argument_types_are_refused_before_anything_is_stored) {
    // One value that is no object and two objects with a field of the wrong type; all fail while
    // the arguments are parsed, and the checks after the loop show that no row and no event came
    // of them.
    for (const json& nova : {json("texto"), json{{"startedAtMs", "ontem"}}, json{{"title", 3}}}) {
        auto r = t.invoke("create_meeting", {{"nova", nova}});
        ASSERT_FALSE(r.has_value()) << nova.dump();
        EXPECT_TRUE(r.error().code.starts_with("invalid args `nova` for command `create_meeting`")) << r.error().code;
    }
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_TRUE(meetings_page(store(), std::nullopt, MeetingFilter{}, 10).value().items.empty());
}

TEST_F(CreateMeeting, with_a_group_the_backend_accepts_the_meeting_is_uploaded_then_filed) {
    sign_in();
    accept_upload_and_moves();
    // The spaces are deliberate: blankness is judged on the trimmed group, but the value itself is
    // sent and stored with them.
    auto answer = create({{"nova", {{"title", "Com grupo"}, {"groupId", " g1 "}}}});
    const auto id = answer["id"].get<std::string>();
    // The group id goes on as given, untrimmed.
    EXPECT_EQ(answer["groupId"], " g1 ");
    EXPECT_EQ(meeting_by_id(store(), id).value()->groupId, std::optional<std::string>(" g1 "));
    // One event for the stored meeting and a second one for its move into the group.
    EXPECT_EQ(changed_events(), 2u);

    auto uploads = server.requests_to("/api/v1/meetings/sync", "POST");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].json()["id"], id);
    EXPECT_EQ(uploads[0].json()["title"], "Com grupo");
    auto moves = server.requests_to("/api/v1/meetings/" + id, "PATCH");
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0].json(), (json{{"groupId", " g1 "}}));
    // The upload came before the move.
    EXPECT_EQ(server.requests().front().path, "/api/v1/meetings/sync");
}

TEST_F(CreateMeeting, with_a_group_and_no_network_the_meeting_stays_without_it) {
    sign_in();
    // The connection is dropped without an answer for both requests, so neither the upload nor the
    // move can succeed.
    Reply dropped;
    dropped.fault = Reply::Fault::drop_before_answer;
    server.reply("POST", "/api/v1/meetings/sync", dropped);
    server.route_prefix("PATCH", "/api/v1/meetings/", [dropped](const FakeRequest&) { return dropped; });
    log::Capture capture;
    auto answer = create({{"nova", {{"groupId", "g1"}}}});
    EXPECT_EQ(answer["groupId"], nullptr);
    EXPECT_EQ(meeting_by_id(store(), answer["id"].get<std::string>()).value()->groupId, std::nullopt);
    // Only the creation is announced; a move that failed changes nothing in the local row.
    EXPECT_EQ(changed_events(), 1u);
    EXPECT_TRUE(capture.has(kUploadWarning));
    EXPECT_TRUE(capture.has(kGroupWarning));
}

TEST_F(CreateMeeting, a_move_answered_204_files_the_meeting) {
    sign_in();
    server.reply("POST", "/api/v1/meetings/sync", Reply::json(json{{"lastSeq", 0}}));
    // An answer without a body is enough to accept the move, so the group stored locally has to
    // come from the request.
    server.route_prefix("PATCH", "/api/v1/meetings/", [](const FakeRequest&) { return Reply::empty(204); });
    log::Capture capture;
    auto answer = create({{"nova", {{"groupId", "g1"}}}});
    EXPECT_EQ(answer["groupId"], "g1");
    EXPECT_EQ(meeting_by_id(store(), answer["id"].get<std::string>()).value()->groupId,
              std::optional<std::string>("g1"));
    EXPECT_FALSE(capture.has(kGroupWarning));
}

// The upload and the move give up after their settings' time-outs (scaled down here).
TEST(CreateMeetingTimeouts, a_held_upload_and_move_still_answer_the_stored_meeting) {
    // Built by hand instead of with the fixture, because the time-outs have to be in the settings
    // before the app is constructed.
    test::FakeBackend server;
    auto o = test::backend_options(server);
    o.settings.upload_timeout = 200ms;
    o.settings.group_move_timeout = 200ms;
    test::TestApp t(o);
    test::sign_in_directly(t, server.identity(), 3600s);
    Reply held = Reply::json(json{{"lastSeq", 0}});
    // A held reply keeps the request waiting, so only the client's own time-out can end it.
    held.hold = true;
    server.reply("POST", "/api/v1/meetings/sync", held);
    server.route_prefix("PATCH", "/api/v1/meetings/", [held](const FakeRequest&) { return held; });
    log::Capture capture;
    auto start = std::chrono::steady_clock::now();
    auto answer = t.invoke("create_meeting", {{"nova", {{"groupId", "g1"}}}});
    // Two waits of 200 ms need about 0.4 s; the bound of 5 s leaves room for a slow machine and
    // still catches a time-out that is not applied.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ((*answer)["groupId"], nullptr);
    EXPECT_TRUE(meeting_by_id(*t.app().state<Store>(), (*answer)["id"].get<std::string>()).value().has_value());
    EXPECT_TRUE(capture.has(kUploadWarning));
    EXPECT_TRUE(capture.has(kGroupWarning));
}

TEST_F(CreateMeeting, a_move_refused_for_the_meetings_state_uploads_again_and_retries_once) {
    sign_in();
    server.reply("POST", "/api/v1/meetings/sync", Reply::json(json{{"lastSeq", 0}}));
    // Captured by reference in the route, so the test can count the moves and the route can answer
    // the first one differently.
    int patches = 0;
    server.route_prefix("PATCH", "/api/v1/meetings/", [&patches](const FakeRequest&) {
        // The first move is refused with the code that asks for another upload and the second is
        // accepted. The accepted answer names no group, yet the meeting is filed under the
        // requested one.
        return ++patches == 1 ? Reply::json(json{{"error", "sem_projeto"}}, 422) : Reply::json(json{{"ok", true}});
    });
    auto answer = create({{"nova", {{"groupId", "g1"}}}});
    EXPECT_EQ(answer["groupId"], "g1");
    EXPECT_EQ(patches, 2);
    // The first upload and the one repeated before the second move.
    EXPECT_EQ(server.requests_to("/api/v1/meetings/sync", "POST").size(), 2u);

    // Any other refusal (even in other letter case) is final.
    log::Capture capture;
    // Counts again from zero for the second meeting, whose route now refuses every move.
    patches = 0;
    server.route_prefix("PATCH", "/api/v1/meetings/", [&patches](const FakeRequest&) {
        ++patches;
        return Reply::json(json{{"error", "SEM_PROJETO"}}, 422);
    });
    answer = create({{"nova", {{"groupId", "g1"}}}});
    EXPECT_EQ(answer["groupId"], nullptr);
    EXPECT_EQ(patches, 1);
    bool code_logged = false;
    for (const auto& r : capture.records()) {
        if (r.message != kGroupWarning) continue;
        // The server's code is expected as a field of the warning, in its original letter case,
        // and not inside the message text.
        for (const auto& [name, value] : r.fields) code_logged |= name == "error" && value == "SEM_PROJETO";
    }
    EXPECT_TRUE(code_logged);
}

TEST_F(CreateMeeting, signed_out_with_a_group_answers_the_meeting_without_it) {
    log::Capture capture;
    auto answer = create({{"nova", {{"groupId", "g1"}}}});
    EXPECT_EQ(answer["groupId"], nullptr);
    // Being signed out is found before any request is made; the outcome is the same as with a
    // failed upload.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(capture.has(kUploadWarning));
    EXPECT_TRUE(capture.has(kGroupWarning));
}

TEST_F(CreateMeeting, storage_failures_answer_their_code) {
    // The key cannot be stored: the meeting stays, without its key, and no event is emitted.
    run_sql("CREATE TEMP TRIGGER no_key BEFORE UPDATE OF meeting_key ON meetings BEGIN SELECT RAISE(ABORT, 'x'); END");
    // The meeting is inserted before its key is written, so the trigger on meeting_key leaves a
    // row behind although the command answers an error.
    auto r = t.invoke("create_meeting", {{"nova", {{"title", "sem chave"}, {"meetingKey", "k"}}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "storage_query");
    EXPECT_EQ(changed_events(), 0u);
    auto page = meetings_page(store(), std::nullopt, MeetingFilter{}, 10).value();
    ASSERT_EQ(page.items.size(), 1u);
    EXPECT_EQ(page.items[0].title, "sem chave");
    EXPECT_EQ(meeting_key_of(store(), page.items[0].id).value(), std::nullopt);

    // The row cannot be inserted: nothing stays.
    run_sql("CREATE TEMP TRIGGER no_insert BEFORE INSERT ON meetings BEGIN SELECT RAISE(ABORT, 'x'); END");
    r = t.invoke("create_meeting", json::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "storage_query");
    // The one row left is the meeting of the first part; the refused insert added none.
    EXPECT_EQ(meetings_page(store(), std::nullopt, MeetingFilter{}, 10).value().items.size(), 1u);
    EXPECT_EQ(changed_events(), 0u);
}

TEST_F(CreateMeeting, a_group_the_local_row_cannot_take_is_still_answered) {
    sign_in();
    accept_upload_and_moves();
    run_sql("CREATE TEMP TRIGGER no_group BEFORE UPDATE OF group_id ON meetings BEGIN SELECT RAISE(ABORT, 'x'); END");
    log::Capture capture;
    auto answer = create({{"nova", {{"groupId", "g1"}}}});
    // The answer follows the server, which has accepted the group, while the local row keeps none
    // because its update was aborted.
    EXPECT_EQ(answer["groupId"], "g1");
    EXPECT_EQ(meeting_by_id(store(), answer["id"].get<std::string>()).value()->groupId, std::nullopt);
    // The second event is emitted although the group could not be written locally.
    EXPECT_EQ(changed_events(), 2u);
    EXPECT_TRUE(capture.has("grupo aceito no servidor, espelho local não"));
}

}  // namespace
}  // namespace zub

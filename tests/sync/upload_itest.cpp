// Upload of one meeting against the fake backend: the record, the segment pages after the
// server's mark, and every outcome the statuses map to.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "storage/tips.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"
#include "sync/upload.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sync::ResultadoDoEnvio;
using test::FakeRequest;
using test::Reply;
using Kind = ResultadoDoEnvio::Kind;

// One upload posts to the first path and then, if segments remain, to the second, so a test can
// answer the two steps differently.
constexpr const char* kRecord = "/api/v1/meetings/sync";
constexpr const char* kPages = "/api/v1/meetings/sync/segments";

// Each test drives one real upload from a signed-in app to a fake server. The usual order is to
// store a meeting, set the server's answers, call `upload`, then look at the outcome and at the
// requests the server received.
class Upload : public ::testing::Test {
protected:
    Upload() : t(test::backend_options(server)) { test::sign_in_directly(t, server.identity(), 3600s); }

    Store& store() { return *t.app().state<Store>(); }
    // Inserting a meeting also puts it in the sync queue, which the tests on queue rows rely on. A
    // failed ASSERT in here returns from this helper, not from the test that called it.
    void add(const std::string& id) {
        Meeting m;
        m.id = id;
        m.title = "Reunião";
        m.startedAtMs = 1000;
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
    }
    // Texts are numbered from 0, so the segment at index 100 reads "fala 100". The other fields
    // keep their defaults, which show up later in the page items.
    void add_segments(const std::string& id, int count) {
        std::vector<NewSegment> segments(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) segments[static_cast<std::size_t>(i)].text = "fala " + std::to_string(i);
        ASSERT_TRUE(insert_segments(store(), id, segments).has_value());
    }
    // Runs the coroutine to its end on the app's own executor and hands back its outcome, so the
    // requests can be counted as soon as this returns.
    ResultadoDoEnvio upload(const std::string& id) {
        return test::co_run(t.app().runtime().get_executor(), sync::subir_reuniao(t.app(), id));
    }
    // Pages answered with the highest "seq" they carried.
    void accept_pages() {
        // The answer is worked out from the request because successive pages need different marks.
        // The last item stands for the highest "seq", which holds while items come in ascending
        // order. An empty page is answered 0, since `back()` must not be called on an empty array.
        server.route("POST", kPages, [](const FakeRequest& r) {
            auto items = r.json()["items"];
            return Reply::json(json{{"lastSeq", items.empty() ? 0 : items.back()["seq"].get<std::int64_t>()}});
        });
    }

    // The server has to be declared before the app: members are built in this order and the app's
    // options are made from the server. Destruction runs the other way, so the app goes first.
    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(Upload, a_meeting_without_segments_is_one_request_with_the_whole_record) {
    add("m");
    // The meeting has no list of present people, and in that case its guest is sent as present.
    // With an explicit list the guest is left out unless named, as the next test shows.
    ASSERT_TRUE(
        upsert_guest(store(), "m", "g1", "Convidada", std::string("c@fora.com"), PersonSide::client).has_value());
    ASSERT_TRUE(insert_tip(store(), "m", "suggestion", "medium", "Pergunte", std::nullopt, 5).has_value());
    ASSERT_TRUE(insert_meeting_message(store(), "m", MessageRole::user, "e aí?", 7).has_value());
    server.reply("POST", kRecord, Reply::json(json{{"lastSeq", 0}}));

    EXPECT_EQ(upload("m"), (ResultadoDoEnvio{Kind::subiu, ""}));
    // Takes the requests to all paths, so a stray page or any other call would break the count of
    // one.
    auto all = server.requests();
    ASSERT_EQ(all.size(), 1u);
    const auto sent = all[0];
    EXPECT_TRUE(sent.header("authorization").value_or("").starts_with("Bearer "));
    EXPECT_EQ(sent.header("content-type").value_or(""), "application/json");
    // An ordered parse keeps the keys as they stood in the body. Plain `json` sorts its keys, so
    // the comparison below could not notice a change of order.
    auto record = nlohmann::ordered_json::parse(sent.body);
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "title", "startedAtMs", "notes", "sharedNotes", "enhancedNotes",
                                        "enhancedAtMs", "projectId", "meetingTypeId", "liveMeetingId", "attendees",
                                        "presentPeople", "segmentCount", "lastSeq", "tips", "messages"}));
    // Unset values take two forms in the record: a missing id or time is null, while missing notes
    // are an empty string.
    EXPECT_EQ(record["liveMeetingId"], nullptr);
    EXPECT_EQ(record["enhancedNotes"], "");
    EXPECT_EQ(record["enhancedAtMs"], nullptr);
    EXPECT_EQ(record["segmentCount"], 0);
    EXPECT_EQ(record["lastSeq"], 0);
    ASSERT_EQ(record["presentPeople"].size(), 1u);
    // Comparing the dumped text fixes the order of the person's keys as well as the values,
    // including the nulls for what a guest does not have.
    EXPECT_EQ(
        record["presentPeople"][0].dump(),
        R"({"id":"g1","side":"client","name":"Convidada","email":"c@fora.com","image":null,"jobTitle":null,"role":null,"active":true})");
    ASSERT_EQ(record["tips"].size(), 1u);
    EXPECT_EQ(record["tips"][0]["moment"], nullptr);
    EXPECT_EQ(record["tips"][0]["answer"], nullptr);
    ASSERT_EQ(record["messages"].size(), 1u);
    EXPECT_EQ(record["messages"][0]["role"], "user");
}

TEST_F(Upload, present_people_are_only_the_people_present) {
    Project p;
    p.id = "p1";
    p.clientId = "c1";
    p.title = "Projeto";
    Person bia;
    bia.id = "u1";
    bia.name = "Bia";
    bia.email = "bia@orvane.com.br";
    bia.active = true;
    // Edu starts as a copy of Bia, so he is active too. His absence from the record can then come
    // only from the meeting's list, not from his being inactive.
    Person edu = bia;
    edu.id = "u2";
    edu.name = "Edu";
    edu.email = "edu@orvane.com.br";
    p.people = {bia, edu};
    // The people come from the project, so it is stored with its client before the meeting that
    // refers to it by "p1".
    ASSERT_TRUE(replace_workspace_mirror(store(), {Client{"c1", "Cliente", {}, {}, {}, {}, true}}, {p}).has_value());
    Meeting m;
    m.id = "m";
    m.title = "Reunião";
    m.startedAtMs = 1000;
    m.projectId = "p1";
    m.presentPeople = std::vector<std::string>{"u1"};  // Edu and the guest were not there
    ASSERT_TRUE(insert_meeting(store(), m).has_value());
    ASSERT_TRUE(
        upsert_guest(store(), "m", "g1", "Convidada", std::string("c@fora.com"), PersonSide::client).has_value());
    server.reply("POST", kRecord, Reply::json(json{{"lastSeq", 0}}));

    EXPECT_EQ(upload("m"), (ResultadoDoEnvio{Kind::subiu, ""}));
    auto sent = server.requests_to(kRecord);
    ASSERT_EQ(sent.size(), 1u);
    const auto record = sent[0].json();
    // A set, because the order of the people does not matter here.
    std::set<std::string> ids;
    for (const auto& person : record["presentPeople"]) ids.insert(person["id"].get<std::string>());
    EXPECT_EQ(ids, (std::set<std::string>{"u1"}));
}

// Of 4600 segments the server has 100, which leaves 4500: pages of 2000, 2000 and 500.
TEST_F(Upload, segments_go_in_pages_of_2000_after_each_mark) {
    add("m");
    add_segments("m", 4600);
    // The "seq" on the wire is the segment's row id. The first one is read back from the store,
    // and the expected numbers are counted from it rather than from an assumed starting id.
    auto first = segments_after(store(), "m", 0, 1).value().at(0).id;
    // The server already holds the first 100.
    server.reply("POST", kRecord, Reply::json(json{{"lastSeq", first + 99}, {"other", true}}));
    // The pages are answered with first + 2099, first + 4099 and first + 4599, and each page after
    // the first starts just past the mark before it.
    accept_pages();

    EXPECT_EQ(upload("m").kind, Kind::subiu);
    auto pages = server.requests_to(kPages);
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(pages[0].json()["items"].size(), 2000u);
    EXPECT_EQ(pages[1].json()["items"].size(), 2000u);
    EXPECT_EQ(pages[2].json()["items"].size(), 500u);
    // The mark itself is excluded: with first + 99 held by the server, the first item sent is
    // first + 100.
    EXPECT_EQ(pages[0].json()["items"][0]["seq"], first + 100);
    EXPECT_EQ(pages[1].json()["items"][0]["seq"], first + 2100);
    EXPECT_EQ(pages[0].json()["meetingId"], "m");
    // Compares the whole item, so an added or missing key fails as well. Segment first + 100 has
    // index 100, hence its text.
    EXPECT_EQ(pages[0].json()["items"][0], (json{{"seq", first + 100},
                                                 {"source", "them"},
                                                 {"atMs", 0},
                                                 {"text", "fala 100"},
                                                 {"speaker", nullptr},
                                                 {"speakerLabel", nullptr}}));
}

TEST_F(Upload, a_mark_at_or_above_the_last_segment_sends_no_page) {
    add("m");
    add_segments("m", 3);
    // A mark far beyond the three local ids is accepted as "nothing left to send", not treated as
    // an error.
    server.reply("POST", kRecord, Reply::json(json{{"lastSeq", 1'000'000}}));
    EXPECT_EQ(upload("m").kind, Kind::subiu);
    EXPECT_TRUE(server.requests_to(kPages).empty());
}

// The next page starts after the mark the server returns. If an unmoved mark were accepted, the
// same three segments would be sent again without end, so the upload stops and reports a failure
// caused by the answer.
TEST_F(Upload, a_page_that_does_not_move_the_mark_fails) {
    add("m");
    add_segments("m", 3);
    server.reply("POST", kRecord, Reply::json(json{{"lastSeq", 0}}));
    server.reply("POST", kPages, Reply::json(json{{"lastSeq", 0}}));
    EXPECT_EQ(upload("m"), (ResultadoDoEnvio{Kind::falhou, "o servidor não avançou a marca dos trechos", true}));
    // The failed meeting keeps its queue row, so a later pass can try it again.
    EXPECT_TRUE(is_queued(store(), "m").value());
}

// One meeting serves all the cases, which works because `subir_reuniao` reports "apagada" and
// "duplicada" without acting on them. Had the 410 removed the meeting, the cases after it would
// get "subiu" with no request sent.
TEST_F(Upload, record_statuses_map_to_their_outcomes) {
    add("m");
    // A failure `by_answer` is one the server's answer caused (the worker then moves on to the
    // next meeting); the session's and the load's statuses are not.
    struct Case {
        Reply reply;
        Kind kind;
        // Holds the status line for failures and refusals, the server's id for a duplicate, and
        // nothing for a deleted meeting.
        std::string text;
        bool by_answer = false;
    };
    // The 4xx statuses without a meaning of their own are refusals, even 499, which has no known
    // name. A 409 is a duplicate only if "error" is "copia_duplicada" and "existingId" is a
    // string. With the id missing or null, or with another error, it is a failure caused by the
    // answer. Among the 5xx here, 500 counts against the meeting while 502, 503 and 504 do not.
    const std::vector<Case> cases = {
        {Reply::json(json{{"error", "x"}}, 401), Kind::falhou, "o servidor respondeu 401 Unauthorized"},
        {Reply::json(json{{"error", "x"}}, 403), Kind::falhou, "o servidor respondeu 403 Forbidden"},
        {Reply::empty(408), Kind::falhou, "o servidor respondeu 408 Request Timeout"},
        {Reply::empty(429), Kind::falhou, "o servidor respondeu 429 Too Many Requests"},
        {Reply::empty(500), Kind::falhou, "o servidor respondeu 500 Internal Server Error", true},
        {Reply::empty(502), Kind::falhou, "o servidor respondeu 502 Bad Gateway"},
        {Reply::empty(503), Kind::falhou, "o servidor respondeu 503 Service Unavailable"},
        {Reply::empty(504), Kind::falhou, "o servidor respondeu 504 Gateway Timeout"},
        {Reply::empty(400), Kind::recusada, "o servidor respondeu 400 Bad Request"},
        {Reply::empty(404), Kind::recusada, "o servidor respondeu 404 Not Found"},
        {Reply::empty(422), Kind::recusada, "o servidor respondeu 422 Unprocessable Entity"},
        {Reply::empty(499), Kind::recusada, "o servidor respondeu 499 <unknown status code>"},
        {Reply::text("qualquer", 410), Kind::apagada, ""},
        {Reply::json(json{{"error", "copia_duplicada"}, {"existingId", "outra"}}, 409), Kind::duplicada, "outra"},
        {Reply::json(json{{"error", "copia_duplicada"}}, 409), Kind::falhou, "o servidor respondeu 409 Conflict", true},
        {Reply::json(json{{"error", "copia_duplicada"}, {"existingId", nullptr}}, 409), Kind::falhou,
         "o servidor respondeu 409 Conflict", true},
        {Reply::json(json{{"error", "outro"}, {"existingId", "x"}}, 409), Kind::falhou,
         "o servidor respondeu 409 Conflict", true},
    };
    for (const auto& c : cases) {
        server.reply("POST", kRecord, c.reply);
        EXPECT_EQ(upload("m"), (ResultadoDoEnvio{c.kind, c.text, c.by_answer})) << c.reply.status;
    }
    // 2xx bodies that are not a mark.
    for (const auto& reply : {Reply::json(json::object()), Reply::json(json{{"lastSeq", "3"}}),
                              Reply::json(json{{"lastSeq", 1.5}}), Reply::text("não é json")}) {
        server.reply("POST", kRecord, reply);
        auto result = upload("m");
        // The mark must be a JSON integer: "3" is not parsed and 1.5 is not rounded. A success
        // status with such a body is a failure, not an upload.
        EXPECT_EQ(result.kind, Kind::falhou) << reply.body;
        EXPECT_TRUE(result.by_answer) << reply.body;
    }
    EXPECT_TRUE(server.requests_to(kPages).empty());
}

TEST_F(Upload, page_statuses_are_refusals_or_transient_failures) {
    add("m");
    add_segments("m", 2);
    // This answer stays in force for the three uploads below, so each gets past the record and
    // meets the page's status.
    server.reply("POST", kRecord, Reply::json(json{{"lastSeq", 0}}));
    server.reply("POST", kPages, Reply::empty(410));
    // A 410 means "deleted" only in answer to the record. For a page it is an ordinary refusal,
    // and the prefix in the text tells which step failed.
    EXPECT_EQ(upload("m"), (ResultadoDoEnvio{Kind::recusada, "os trechos não subiram: o servidor respondeu 410 Gone"}));
    server.reply("POST", kPages, Reply::empty(500));
    EXPECT_EQ(upload("m"),
              (ResultadoDoEnvio{Kind::falhou, "os trechos não subiram: o servidor respondeu 500 Internal Server Error",
                                true}));
    // As with the record, 503 is not held against the meeting, so `by_answer` keeps its default of
    // false, unlike the 500 above.
    server.reply("POST", kPages, Reply::empty(503));
    EXPECT_EQ(upload("m"),
              (ResultadoDoEnvio{Kind::falhou, "os trechos não subiram: o servidor respondeu 503 Service Unavailable"}));
}

TEST_F(Upload, a_meeting_gone_here_only_clears_its_queue_row) {
    add("m");
    ASSERT_TRUE(is_queued(store(), "m").value());
    ASSERT_TRUE(remove_meetings(store(), {"m"}).has_value());
    // Removing the meeting took its row too; queue it again as a stale row would be.
    ASSERT_TRUE(store()
                    .with([](db::Connection& db) {
                        return db.run("INSERT INTO sync_queue (meeting_id, queued_at_ms) VALUES ('m', 1)");
                    })
                    .has_value());
    // With no meeting to send, the outcome is still "subiu": there is nothing left to do, and a
    // failure would bring the stale row back on later passes.
    EXPECT_EQ(upload("m").kind, Kind::subiu);
    EXPECT_FALSE(is_queued(store(), "m").value());
    EXPECT_TRUE(server.requests().empty());
    // An id that has neither a meeting nor a queue row gets the same outcome.
    EXPECT_EQ(upload("never-existed").kind, Kind::subiu);
}

TEST_F(Upload, without_a_session_nothing_is_sent) {
    add("m");
    // A second app on the same server that is not signed in; the fixture's own app has a session.
    test::TestApp signed_out(test::backend_options(server));
    Meeting m;
    m.id = "m";
    // This app has its own store, so the meeting is needed here too. Without it the upload would
    // end as "subiu" before a session mattered.
    ASSERT_TRUE(insert_meeting(*signed_out.app().state<Store>(), m).has_value());
    auto result = test::co_run(signed_out.app().runtime().get_executor(), sync::subir_reuniao(signed_out.app(), "m"));
    EXPECT_EQ(result.kind, Kind::falhou);
    // The missing session says nothing about this meeting, so the failure is not put down to the
    // server's answer.
    EXPECT_FALSE(result.by_answer);
    EXPECT_FALSE(result.text.empty());
    EXPECT_TRUE(server.requests_to(kRecord).empty());
}

}  // namespace
}  // namespace zub

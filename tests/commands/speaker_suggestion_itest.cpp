// Asking the AI which voice is a given person: the body sent to "/meetings/speakers" (the person,
// the people present, the voices known and free, the excerpt), the chances as answered and held
// to 0..1, and every failure as its code.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

constexpr const char* kRoute = "/api/v1/meetings/speakers";
// Both objects are left unclosed, so parsing fails. That separates this answer from valid JSON of
// the wrong shape, which gives an empty result instead of an error.
constexpr const char* kCutAnswer = R"({"chances": {"A": 0.5)";
constexpr std::string_view kWarning = "não deu para sugerir as vozes";

// Signing in and filling the store are left to each test, because some need only one of them or
// neither: the failure rows begin with nobody signed in, and the argument test runs on an empty
// store.
class SpeakerSuggestion : public ::testing::Test {
protected:
    SpeakerSuggestion() : t(test::backend_options(server)) {}

    // The same store the command reads, so rows written here are what the command sees on its next
    // call.
    Store& store() { return *t.app().state<Store>(); }
    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    // A failed ASSERT returns only from this helper. The calling test is marked as failed but
    // carries on with its next line.
    void sql(const std::string& statement) {
        ASSERT_TRUE(store().with([&](db::Connection& db) { return db.run(statement); }).has_value()) << statement;
    }

    // The side is fixed to internal, so in these tests a `client` side in the sent body can come
    // only from the guest.
    static Person person(std::string id, std::string name, std::optional<std::string> email,
                         std::optional<std::string> title, std::optional<std::string> role) {
        Person p;
        p.id = std::move(id);
        p.name = std::move(name);
        p.email = std::move(email);
        p.jobTitle = std::move(title);
        p.role = std::move(role);
        p.side = PersonSide::internal;
        return p;
    }

    // Meeting "m" of project p1: Bia (among the attendees, so present), Caio and Eva (absent),
    // and the guest Duda (present: no attendance recorded). Voices A to E in that order; Caio
    // holds B, an imported "Fulano" holds D without a person, Bia holds E.
    void meeting() {
        Project p;
        p.id = "p1";
        p.clientId = "c1";
        p.title = "Projeto";
        // The spaces around ` Dev ` and the separate role let the body test see the title trimmed
        // and both joined as `Dev · Gerente`. Eva has neither e-mail, title nor role.
        p.people = {person("u1", "Bia Souza", "bia@orvane.com.br", " Dev ", "Gerente"),
                    person("u2", "Caio", "caio@orvane.com.br", "Analista", std::nullopt),
                    person("u3", "Eva", std::nullopt, std::nullopt, std::nullopt)};
        ASSERT_TRUE(
            replace_workspace_mirror(store(), {Client{"c1", "Cliente", {}, {}, {}, {}, true}}, {p}).has_value());
        Meeting m;
        m.id = "m";
        m.projectId = "p1";
        m.startedAtMs = 1;
        // The name here is the short `Bia`, while the project has `Bia Souza`; the e-mail is what
        // the two entries have in common.
        m.attendees = {Attendee{"Bia", "bia@orvane.com.br"}};
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        ASSERT_TRUE(
            upsert_guest(store(), "m", "g1", "Duda", std::string("duda@fora.com"), PersonSide::client).has_value());
        // Rising times fix the order in which the voices first appear. The line from `me` has no
        // label and is sent as `[Eu]`, with its outer spaces trimmed.
        std::vector<NewSegment> segments = {
            {"bom dia a todos", std::nullopt, "A", 1000, SpeakerSource::them},
            {"oi Bia", std::nullopt, "B", 2000, SpeakerSource::them},
            {" começamos? ", std::nullopt, std::nullopt, 3000, SpeakerSource::me},
            {"eu cuido do orçamento", std::nullopt, "C", 4000, SpeakerSource::them},
            {"certo", std::nullopt, "D", 5000, SpeakerSource::them},
            {"combinado", std::nullopt, "E", 6000, SpeakerSource::them},
        };
        ASSERT_TRUE(insert_segments(store(), "m", segments).has_value());
        ASSERT_TRUE(assign_speaker(store(), "m", "u2", "Caio", std::string("B")).has_value());
        ASSERT_TRUE(assign_speaker(store(), "m", "u1", "Bia Souza", std::string("E")).has_value());
        // A name without a person is enough to make a voice known: D is sent under `known` and
        // never offered as a candidate.
        sql("INSERT INTO meeting_speakers (meeting_id, label, person_id, name) VALUES ('m', 'D', NULL, 'Fulano')");
        // Two hints are stored but only the one for A is expected in the body, since B is already
        // Caio's and not a candidate.
        sql("INSERT INTO meeting_voice_hints (meeting_id, label, hint) VALUES ('m', 'A', 'Bia?'), ('m', 'B', 'Caio')");
    }

    Result<json> suggest(const std::string& person_id, const std::string& meeting_id = "m") {
        return t.invoke("suggest_meeting_speaker", {{"meetingId", meeting_id}, {"personId", person_id}});
    }

    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(SpeakerSuggestion, sends_the_person_the_people_and_the_free_voices_and_answers_clamped_chances) {
    sign_in();
    meeting();
    // Each entry tests one rule: 1.4 is lowered to 1.0, -0.2 is raised to 0.0, the text `alta` is
    // dropped, and Z and F stay although the meeting has no such voices.
    server.reply("POST", kRoute,
                 Reply::json({{"chances", {{"A", 1.4}, {"C", "alta"}, {"E", -0.2}, {"Z", 0.5}, {"F", 1}}}}));

    auto answer = suggest("u1");

    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    // Comparing the text shows that the integer 1 comes out as `1.0`; comparing JSON values would
    // treat the two as equal.
    EXPECT_EQ(answer->dump(), R"({"A":1.0,"E":0.0,"F":1.0,"Z":0.5})");
    auto sent = server.requests_to(kRoute, "POST");
    ASSERT_EQ(sent.size(), 1u);
    // rfind from position 0 is a prefix test. A missing header becomes an empty string, which
    // fails it.
    EXPECT_EQ(sent[0].header("authorization").value_or("").rfind("Bearer ", 0), 0u);
    // Keys in ascending order, written compactly; C is free and E is Bia's own.
    EXPECT_EQ(sent[0].body, R"({"hints":[{"hint":"Bia?","label":"A"}],)"
                            R"("known":[{"label":"B","name":"Caio"},{"label":"D","name":"Fulano"}],)"
                            R"("labels":["A","C","E"],"me":"Ana Lima","meetingId":"m",)"
                            R"("participants":[{"name":"Bia Souza","role":"Dev · Gerente","side":"internal"},)"
                            R"({"name":"Duda","role":"","side":"client"}],)"
                            R"("person":{"name":"Bia Souza","role":"Dev · Gerente","side":"internal"},)"
                            R"("transcript":"[Voz A] bom dia a todos\n[Voz B] oi Bia\n[Eu] começamos?\n)"
                            R"([Voz C] eu cuido do orçamento\n[Voz D] certo\n[Voz E] combinado\n"})");
}

TEST_F(SpeakerSuggestion, an_absent_person_is_sent_as_the_only_extra_participant) {
    sign_in();
    meeting();
    server.reply("POST", kRoute, Reply::json({{"chances", {{"A", 0.25}}}}));

    auto answer = suggest("u3");

    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    EXPECT_EQ(answer->dump(), R"({"A":0.25})");
    auto body = server.requests_to(kRoute).at(0).json();
    EXPECT_EQ(body["participants"].size(), 3u);  // Bia, Eva (the person), Duda
    // Eva takes her place in project order, between Bia and the guest, instead of being added at
    // the end.
    EXPECT_EQ(body["participants"][1]["name"], "Eva");
    // E was a candidate when Bia was the person asked about; for Eva it is someone else's voice
    // and joins B and D, which makes three known voices.
    EXPECT_EQ(body["labels"], json::parse(R"(["A","C"])"));
    EXPECT_EQ(body["known"].size(), 3u);
}

TEST_F(SpeakerSuggestion, only_the_first_ten_free_voices_by_first_appearance_are_candidates) {
    sign_in();
    meeting();
    std::vector<NewSegment> more;
    // Thirteen more voices, all at the same time and inserted from R down to F. With A, C and E
    // that makes sixteen free ones, and the limit of ten keeps A, C, E and then R to L. Sorting by
    // label would have picked F to L instead.
    for (char c = 'R'; c >= 'F'; --c)
        more.push_back({"fala", std::nullopt, std::string(1, c), 10'000, SpeakerSource::them});
    ASSERT_TRUE(insert_segments(store(), "m", more).has_value());
    server.reply("POST", kRoute, Reply::json({{"chances", json::object()}}));

    ASSERT_TRUE(suggest("u1").has_value());

    auto body = server.requests_to(kRoute).at(0).json();
    EXPECT_EQ(body["labels"], json::parse(R"(["A","C","E","R","Q","P","O","N","M","L"])"));
}

TEST_F(SpeakerSuggestion, nothing_to_ask_or_nothing_usable_answers_the_empty_object) {
    struct Case {
        const char* what;
        std::string meeting_id;
        std::string person_id;
        std::optional<Reply> reply;  // none: nothing may be sent
    } cases[] = {
        {"unknown meeting", "nope", "u1", std::nullopt},
        {"person not among the meeting's people", "m", "u9", std::nullopt},
        {"no chances in the answer", "m", "u1", Reply::json({{"ok", true}})},
        {"chances not an object", "m", "u1", Reply::json({{"chances", json::array({0.5})}})},
        {"chances null", "m", "u1", Reply::json({{"chances", nullptr}})},
        {"an answer that is no object", "m", "u1", Reply::json(json::array({1, 2}))},
        {"an answer that is a bare number", "m", "u1", Reply::text("7", 200, "application/json")},
    };
    sign_in();
    meeting();
    for (const auto& c : cases) {
        // Requests from the previous row would otherwise be counted in the size check below.
        server.clear_requests();
        if (c.reply) server.reply("POST", kRoute, *c.reply);
        log::Capture logs;
        auto answer = suggest(c.person_id, c.meeting_id);
        ASSERT_TRUE(answer.has_value()) << c.what << ": " << answer.error().code;
        EXPECT_EQ(*answer, json::object()) << c.what;
        // The reply is the empty object in all rows, so only the request count tells "nothing was
        // asked" from "the answer was of no use".
        EXPECT_EQ(server.requests_to(kRoute).size(), c.reply ? 1u : 0u) << c.what;
        EXPECT_FALSE(logs.has(kWarning)) << c.what;
    }
}

TEST_F(SpeakerSuggestion, no_free_voice_sends_nothing) {
    sign_in();
    meeting();
    // Caio holds B; every other voice is someone else's or nobody's.
    sql("UPDATE meeting_speakers SET person_id = 'u3' WHERE label = 'E'");
    // C gets a name without a person, which is enough to take it. With A and E now Eva's, none is
    // left for u1 and the backend is not called.
    sql("INSERT INTO meeting_speakers (meeting_id, label, person_id, name) VALUES ('m', 'A', 'u3', 'Eva'), "
        "('m', 'C', NULL, 'Fulano 2')");

    auto answer = suggest("u1");

    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, json::object());
    EXPECT_TRUE(server.requests_to(kRoute).empty());
}

TEST_F(SpeakerSuggestion, failures_answer_their_codes_with_a_warning) {
    // The connection is dropped before anything is answered, so the 200 never reaches the client
    // and the result is `ai_offline`.
    Reply dropped = Reply::empty(200);
    dropped.fault = Reply::Fault::drop_before_answer;
    // The row without a session has to come first, because a sign-in lasts for the rest of the
    // loop. Bodyless 404 and 500 answers map to `ai_outdated` and `ai_failed`, while an error code
    // named by the server, such as `cota_excedida`, is passed on unchanged.
    struct Case {
        const char* what;
        bool signed_in;
        Reply reply;
        std::string code;
        bool unreadable;  // the agents' warning about an answer that is not JSON comes first
    } cases[] = {
        {"nobody signed in", false, Reply::json({{"chances", json::object()}}), "unauthorized", false},
        {"session refused", true, Reply::json({{"error", "unauthorized"}}, 401), "unauthorized", false},
        {"older backend", true, Reply::empty(404), "ai_outdated", false},
        {"server error", true, Reply::empty(500), "ai_failed", false},
        {"server refusal code", true, Reply::json({{"error", "cota_excedida"}}, 429), "cota_excedida", false},
        {"no answer", true, dropped, "ai_offline", false},
        {"answer that is not JSON", true, Reply::text(kCutAnswer, 200, "application/json"), "ai_failed", true},
    };
    meeting();
    for (const auto& c : cases) {
        // Signing in again for each row keeps it independent of what the previous one did to the
        // session, such as the refusal with 401.
        if (c.signed_in) sign_in();
        server.reply("POST", kRoute, c.reply);
        log::Capture logs;
        auto answer = suggest("u1");
        ASSERT_FALSE(answer.has_value()) << c.what;
        EXPECT_EQ(answer.error().code, c.code) << c.what;
        EXPECT_TRUE(logs.has(kWarning)) << c.what;
        // Comparing with the flag checks both directions: the extra warning must appear for the
        // cut answer and stay away in the other rows.
        EXPECT_EQ(logs.has("a resposta da IA não veio como JSON"), c.unreadable) << c.what;
    }
}

TEST_F(SpeakerSuggestion, a_storage_failure_answers_its_code) {
    sign_in();
    meeting();
    // The rest of the meeting still loads and only reading the hints fails. That no request goes
    // out shows the hints are read before the backend is called.
    sql("DROP TABLE meeting_voice_hints");
    log::Capture logs;

    auto answer = suggest("u1");

    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "storage_query");
    EXPECT_TRUE(logs.has(kWarning));
    EXPECT_TRUE(server.requests_to(kRoute).empty());
}

TEST_F(SpeakerSuggestion, both_arguments_are_required) {
    // Nobody is signed in and no meeting exists, yet the error names the missing key, so the
    // arguments are checked first.
    auto answer = t.invoke("suggest_meeting_speaker", {{"meetingId", "m"}});
    ASSERT_FALSE(answer.has_value());
    EXPECT_NE(answer.error().code.find("missing required key personId"), std::string::npos);
}

}  // namespace
}  // namespace zub

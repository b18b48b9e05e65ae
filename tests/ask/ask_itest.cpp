// Questions about a meeting against the fake backend's ask route: the body, the streamed answer,
// what is stored and which events reach the interface.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ask/ask.hpp"
#include "chat/records.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/long_ai_answer.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// The scripted replies and the checks on recorded requests share this path, so both always speak
// of the same route.
constexpr const char* kAsk = "/api/v1/meetings/ask";

// Each test gets a fresh backend and an App already signed in against it. A test sets a reply with
// answers, sends a question with ask, which blocks until the command has answered, and then reads
// back the request body, the stored rows or the events.
class Ask : public ::testing::Test {
protected:
    Ask() : t(test::backend_options(server)) { test::sign_in_directly(t, server.identity(), 3600s); }
    Store& store() { return *t.app().state<Store>(); }
    // The ASSERT inside returns from this helper only: a failed insert is recorded, but the
    // calling test goes on.
    void meeting(std::string id, std::string notes = "", std::string shared = "", std::string enhanced = "") {
        Meeting m;
        m.id = std::move(id);
        m.title = "Planejamento";
        m.startedAtMs = 1000;
        m.notes = std::move(notes);
        m.sharedNotes = std::move(shared);
        m.enhancedNotes = std::move(enhanced);
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
    }
    // Every message gets the same moment, 5, so the order the tests expect among them cannot come
    // from the time.
    void message(const std::string& meeting_id, MessageRole role, const std::string& text) {
        ASSERT_TRUE(insert_meeting_message(store(), meeting_id, role, text, 5).has_value());
    }
    void answers(Reply reply) { server.reply("POST", kAsk, std::move(reply)); }
    // The default for lousas becomes a JSON null, which the command takes as no boards. An empty
    // array is refused instead, as the last test shows.
    Result<json> ask(const std::string& meeting_id, const std::string& question, json lousas = nullptr) {
        return t.invoke("ask_meeting", {{"meetingId", meeting_id}, {"question", question}, {"lousas", lousas}});
    }
    // With no request recorded this is a JSON null. Looking up a key in it gives null again, so a
    // test that sent nothing fails on its comparisons rather than on an access to an empty list.
    json last_body() {
        auto requests = server.requests_to(kAsk, "POST");
        return requests.empty() ? json() : requests.back().json();
    }
    // Rows are read through the command the interface uses, so they can be compared directly with
    // the JSON that ask returns.
    std::vector<json> stored(const std::string& meeting_id) {
        return t.invoke("list_messages", {{"meetingId", meeting_id}}).value();
    }

    // Declared before the App because the App's options are built from it. Members are destroyed
    // in reverse order, so the server also outlives the App that talks to it.
    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(Ask, the_body_carries_the_notes_and_the_twelve_latest_earlier_messages_in_key_order) {
    meeting("m1", "privada\n```lousa\nb1\n```", "compartilhada\n```lousa\nq1\n```\nfim", "melhorada");
    // Twenty messages, user on even numbers. The twelve latest are m8 to m19, so the history has
    // to start with a user message and end with an assistant one.
    for (int i = 0; i < 20; ++i)
        message("m1", i % 2 == 0 ? MessageRole::user : MessageRole::assistant, "m" + std::to_string(i));
    answers(Reply::sse({{{"type", "delta"}, {"text", "ok"}}}));
    // The nested braces make a JSON object with the key q1. Only that board has a text; b1, named
    // in the private notes, has none.
    ASSERT_TRUE(ask("m1", "e agora?", {{"q1", "QUADRO"}}).has_value());
    auto body = last_body();
    std::vector<std::string> keys;
    // nlohmann::json walks an object in sorted key order, so the expected list is alphabetical,
    // and a missing or an additional key fails the comparison.
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"context", "enhanced", "feature", "history", "meetingId", "notes",
                                              "question", "sharedNotes", "transcript"}));
    ASSERT_EQ(body["history"].size(), 12u);
    EXPECT_EQ(body["history"][0], json({{"role", "user"}, {"content", "m8"}}));
    EXPECT_EQ(body["history"][11], json({{"role", "assistant"}, {"content", "m19"}}));
    EXPECT_EQ(body["question"], "e agora?");
    EXPECT_EQ(body["feature"], "meeting");
    EXPECT_EQ(body["enhanced"], "melhorada");
    // The block of a board without a text leaves the notes, its id included, while the block of q1
    // is replaced by the text handed over.
    EXPECT_EQ(body["notes"].get<std::string>().find("b1"), std::string::npos);
    EXPECT_NE(body["sharedNotes"].get<std::string>().find("QUADRO"), std::string::npos);
}

TEST_F(Ask, a_first_question_has_no_history_and_a_missing_meeting_is_still_asked) {
    // No delta comes first: the text of the done event alone is enough for an answer. No meeting
    // row exists either, so the fields taken from it must be empty strings rather than null.
    answers(Reply::sse({{{"type", "done"}, {"text", "Resposta"}}}));
    auto answer = ask("nenhuma", "o que houve?");
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    auto body = last_body();
    EXPECT_EQ(body["history"], json::array());
    EXPECT_EQ(body["notes"], "");
    EXPECT_EQ(body["sharedNotes"], "");
    EXPECT_EQ(body["enhanced"], "");
    EXPECT_EQ(body["meetingId"], "nenhuma");
    auto rows = stored("nenhuma");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["role"], "user");
    EXPECT_EQ(rows[1]["text"], "Resposta");
    EXPECT_EQ(*answer, rows[1]);
}

TEST_F(Ask, the_context_carries_the_latest_80_alerts_with_names) {
    meeting("m1");
    ASSERT_TRUE(assign_speaker(store(), "m1", "p1", "Ana", std::string("A")).has_value());
    // With the tip added below there are 101. The latest 80 leave out the first 21, numbers 0 to
    // 20, so the oldest one kept is 21.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(
            insert_tip(store(), "m1", "pergunta", "info", "dica " + std::to_string(i), std::nullopt, i).has_value());
    // The label A was assigned to Ana above, so the mention must come out as her name, with the
    // moment in brackets in front and the answer at the end.
    auto tip = insert_tip(store(), "m1", "pergunta", "info", "@A pediu o prazo", std::string("10:32"), 200).value();
    ASSERT_TRUE(set_tip_answer(store(), tip, "sexta").has_value());
    answers(Reply::sse({{{"type", "delta"}, {"text", "ok"}}}));
    ASSERT_TRUE(ask("m1", "?").has_value());
    auto context = last_body()["context"].get<std::string>();
    EXPECT_NE(context.find("\n\nAlertas do copiloto nesta reunião (o painel do copiloto):\n"), std::string::npos);
    EXPECT_EQ(context.find("dica 20\n"), std::string::npos);
    EXPECT_NE(context.find("- (pergunta) dica 21\n"), std::string::npos);
    EXPECT_TRUE(context.ends_with("- [10:32] (pergunta) Ana pediu o prazo — resposta: sexta")) << context;
}

TEST(AlertLine, leaves_out_a_blank_answer_and_a_missing_moment) {
    Tip tip;
    tip.kind = "risco";
    tip.text = "@B sem nome";
    // Two spaces count as no answer, so no answer part follows. The empty name table turns @B into
    // the generic participant label.
    tip.answer = "  ";
    EXPECT_EQ(ask::linha_de_alerta(tip, {}), "- (risco) Participante B sem nome");
}

TEST_F(Ask, each_question_carries_only_what_was_stored_before_it) {
    meeting("m1");
    message("m1", MessageRole::user, "antiga");
    // Both questions are stored before either body is built. The id passed along is what cuts the
    // history: the first body must show neither itself nor the later question, the second must
    // show the first but not itself.
    auto first = insert_meeting_message(store(), "m1", MessageRole::user, "primeira", 6).value();
    auto second = insert_meeting_message(store(), "m1", MessageRole::user, "segunda", 7).value();
    auto body_first = ask::corpo_da_pergunta(store(), "m1", "primeira", {}, first).value();
    auto body_second = ask::corpo_da_pergunta(store(), "m1", "segunda", {}, second).value();
    EXPECT_EQ(body_first["history"], json::array({{{"role", "user"}, {"content", "antiga"}}}));
    EXPECT_EQ(body_second["history"].size(), 2u);
    EXPECT_EQ(body_second["history"][1]["content"], "primeira");
}

TEST_F(Ask, two_questions_in_flight_are_both_answered_and_stored) {
    meeting("m1");
    auto reply = Reply::sse({{{"type", "delta"}, {"text", "sim"}}});
    // Held replies keep both requests open together, so each question is already stored while the
    // other is still unanswered.
    reply.hold = true;
    answers(reply);
    auto a = std::async(std::launch::async, [&] { return ask("m1", "um?"); });
    auto b = std::async(std::launch::async, [&] { return ask("m1", "dois?"); });
    ASSERT_TRUE(test::eventually([&] { return server.requests_to(kAsk, "POST").size() == 2; }));
    for (const auto& r : server.requests_to(kAsk, "POST")) {
        // Whether a history holds the other question depends on which was stored first, so the
        // check is only that no question appears in its own history.
        auto history = r.json()["history"];
        for (const auto& h : history) EXPECT_NE(h["content"], r.json()["question"]);
    }
    server.release_held();
    EXPECT_TRUE(a.get().has_value());
    EXPECT_TRUE(b.get().has_value());
    EXPECT_EQ(stored("m1").size(), 4u);
}

TEST_F(Ask, stream_outcomes_decide_the_answer_the_code_and_the_events) {
    struct Case {
        std::string name;
        Reply reply;
        std::string answer;  // stored answer, or "" when the question fails
        // An empty code marks a case that must succeed.
        std::string code;
        // Only an error sent inside the stream is announced as an event; the other failures reach
        // the caller through the command's result alone.
        bool failed_event = false;
    };
    // An empty done text keeps the joined deltas, a non-empty one replaces them. A stream with a
    // readable event but no text is ai_empty_answer, while one without a readable event is
    // ai_bad_stream.
    std::vector<Case> cases = {
        {"two deltas joined",
         Reply::sse({{{"type", "delta"}, {"text", "Sim"}},
                     {{"type", "delta"}, {"text", ", claro"}},
                     {{"type", "done"}, {"text", ""}}}),
         "Sim, claro", ""},
        {"done text wins", Reply::sse({{{"type", "delta"}, {"text", "Sim"}}, {{"type", "done"}, {"text", "Final"}}}),
         "Final", ""},
        {"error event after deltas",
         Reply::sse({{{"type", "delta"}, {"text", "Sim"}}, {{"type", "error"}, {"code", "cota"}}}), "", "cota", true},
        {"bytes without events", Reply::text("isto nao e sse\n\n", 200, "text/event-stream"), "", "ai_bad_stream"},
        {"status only", Reply::sse({{{"type", "status"}, {"phase", "pensando"}}}), "", "ai_empty_answer"},
        {"not a stream", Reply::json(json::object()), "", "ai_bad_stream"},
        {"refused", Reply::empty(500), "", "ai_failed"},
        {"no route", Reply::empty(404), "", "ai_outdated"},
        {"signed out", Reply::empty(401), "", "unauthorized"},
        {"an answer past the cap", test::answer_past_the_cap(), "", "ai_bad_stream"},
    };
    int n = 0;
    for (auto& c : cases) {
        // A meeting id of its own for each case keeps the row counts free of earlier cases, just
        // as clearing the events does for the event counts.
        const std::string id = "m" + std::to_string(n++);
        answers(c.reply);
        t.events().clear();
        auto r = ask(id, "pergunta");
        auto rows = stored(id);
        if (c.code.empty()) {
            ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().code;
            EXPECT_EQ((*r)["text"], c.answer) << c.name;
            ASSERT_EQ(rows.size(), 2u) << c.name;
            EXPECT_EQ(t.events().named(kAskDone).size(), 1u) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().code, c.code) << c.name;
            EXPECT_EQ(rows.size(), 1u) << c.name;  // the question stays
            EXPECT_EQ(t.events().named(kAskFailed).size(), c.failed_event ? 1u : 0u) << c.name;
        }
    }
}

TEST_F(Ask, deltas_and_phases_are_forwarded_in_order) {
    answers(Reply::sse({{{"type", "status"}, {"phase", "lendo"}},
                        {{"type", "delta"}, {"text", "a"}},
                        {{"type", "delta"}, {"text", "b"}}}));
    ASSERT_TRUE(ask("m1", "?").has_value());
    std::vector<std::string> seen;
    // Events of other parts of the App are left out, so the count of four covers this question
    // alone.
    for (const auto& e : t.events().events())
        if (e.name.starts_with("ask:")) seen.push_back(e.name + " " + e.payload);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0], R"(ask:phase {"meetingId":"m1","phase":"lendo"})");
    EXPECT_EQ(seen[1], R"(ask:delta {"meetingId":"m1","text":"a"})");
    EXPECT_EQ(seen[2], R"(ask:delta {"meetingId":"m1","text":"b"})");
    EXPECT_TRUE(seen[3].starts_with("ask:done {"));
    // The done event carries the stored row, so only its stable part is compared: the role and the
    // two deltas joined.
    EXPECT_NE(seen[3].find(R"("role":"assistant","text":"ab")"), std::string::npos) << seen[3];
}

TEST_F(Ask, messages_are_listed_and_cleared) {
    // Clearing a meeting without messages succeeds and answers null, the same as clearing one that
    // has some.
    EXPECT_EQ(t.invoke("clear_messages", {{"meetingId", "m1"}}).value(), json(nullptr));
    message("m1", MessageRole::user, "a");
    message("m1", MessageRole::assistant, "b");
    auto rows = stored("m1");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1]["role"], "assistant");
    EXPECT_EQ(t.invoke("clear_messages", {{"meetingId", "m1"}}).value(), json(nullptr));
    EXPECT_TRUE(stored("m1").empty());
    auto bad = t.invoke("ask_meeting", {{"meetingId", "m1"}, {"question", "?"}, {"lousas", json::array()}});
    EXPECT_NE(bad.error().code.find("invalid args `lousas`"), std::string::npos);
}

}  // namespace
}  // namespace zub

/*
 * Runs the meeting copilot inside a test app against a fake backend. A test binds a meeting,
 * switches the copilot on and feeds it a spoken turn; an accepted turn leads to a round that posts
 * the turns, reads the streamed answer and passes its text to the tip writer. Tips end up in the
 * store, in events and in the binding's list of given tips. Rounds run in the background, so the
 * tests wait for idle before they look at the results. Other tests call the tip writer or a single
 * round directly.
 */
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "copilot/copilot.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_minutes.hpp"
#include "support/long_ai_answer.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub::copilot {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// Gives each test a signed-in app wired to the fake backend, with meeting "m1" stored but not yet
// bound to the copilot.
class CopilotApp : public ::testing::Test {
protected:
    CopilotApp() : app_(test::backend_options(server_)) {
        test::sign_in_directly(app_, server_.identity(), 3600s);
        Meeting m;
        m.id = "m1";
        m.title = "Status";
        m.startedAtMs = 1;
        EXPECT_TRUE(insert_meeting(store(), m).has_value());
    }
    App& app() { return app_.app(); }
    Store& store() { return *app().state<Store>(); }
    // Keeps the order tips_of_meeting returns, which the tests compare as well as the texts.
    std::vector<std::string> tip_texts() {
        std::vector<std::string> out;
        auto tips = tips_of_meeting(store(), "m1").value();
        for (const auto& t : tips) out.push_back(t.text);
        return out;
    }
    // The flag is read under the state's lock, which is released again before the caller uses the
    // answer.
    bool running() { return app().state<Copilot>()->fields.lock()->running; }
    // Waits until no round runs (rounds end in milliseconds against the fake).
    void wait_idle() {
        // At most 500 waits of 10 ms, about 5 seconds, so a stuck round fails the test instead of
        // hanging it. The ASSERT leaves only this helper, and the test's own checks still run.
        for (int i = 0; i < 500 && running(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(running());
    }

    // Declared before app_ because the app's options are built from it; it is also destroyed after
    // the app, so the backend is there for the app's whole life.
    test::FakeBackend server_;
    test::TestApp app_;
};

TEST_F(CopilotApp, tips_are_read_from_noisy_answers_stored_counted_and_emitted) {
    copilot_vincular_reuniao(app(), "m1");
    log::Capture logs;
    struct Case {
        std::string name;
        std::string answer;
        std::size_t count;
    };
    // Object by object, the counts are 1, 2 and 2, then zeros, which makes the 5 rows expected
    // below. In the second answer the text of three spaces is dropped, leaving A and B. In the
    // fourth the JSON is valid but its shapes are wrong, so it yields nothing without being an
    // error.
    std::vector<Case> cases{
        {"prose around one object", "Claro! Aqui vai:\n{\"tips\":[{\"text\":\"  Pergunte o prazo  \"}]}\nAbraço.", 1},
        {"events take their own at",
         R"({"events":[{"at":"10:00","tips":[{"text":"A","at":" 09:59 "},{"text":"B"},{"text":"   "}]}]})", 2},
        {"tips then events",
         R"({"events":[{"tips":[{"text":"E"}]}],"tips":[{"text":"T","kind":"risk","urgency":"high","at":"  "}]})", 2},
        {"wrong types contribute nothing", R"({"tips":{"text":"x"},"events":[{"tips":"x"},7],"extra":[{"text":1}]})",
         0},
        {"no object", "sem json nenhum", 0},
        {"brace only backwards", "} depois {", 0},
        {"broken json", "{\"tips\": [}", 0},
        {"empty", "   ", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(gravar_dicas(app(), "m1", c.answer), c.count) << c.name;

    auto tips = tips_of_meeting(store(), "m1").value();
    // An ASSERT, since the lines below index up to tips[4].
    ASSERT_EQ(tips.size(), 5u);
    EXPECT_EQ(tips[0].text, "Pergunte o prazo");
    // The answer gave neither kind nor urgency, so these are the defaults.
    EXPECT_EQ(tips[0].kind, "suggestion");
    EXPECT_EQ(tips[0].severity, "medium");
    EXPECT_EQ(tips[0].moment, std::nullopt);
    // A tip's own time wins and is trimmed, " 09:59 " becoming "09:59"; B has none and takes its
    // event's "10:00".
    EXPECT_EQ(tips[1].moment, "09:59");
    EXPECT_EQ(tips[2].moment, "10:00");
    EXPECT_EQ(tips[3].text, "T");  // "tips" come before "events"
    EXPECT_EQ(tips[3].kind, "risk");
    // The severity comes from the answer's "urgency" field.
    EXPECT_EQ(tips[3].severity, "high");
    // A blank "at" counts as no time at all.
    EXPECT_EQ(tips[3].moment, std::nullopt);
    EXPECT_EQ(tips[4].text, "E");

    auto emitted = app_.events().named(kCopilotTip);
    ASSERT_EQ(emitted.size(), 5u);
    auto first = nlohmann::json::parse(emitted[0].payload);
    // The event carries the stored row's id, which ties what is shown to what was saved.
    EXPECT_EQ(first["id"], tips[0].id);
    EXPECT_EQ(first["answer"], nullptr);
    // The binding remembers the trimmed texts in the order they were written, across all the
    // answers.
    EXPECT_EQ(app().state<Copilot>()->fields.lock()->binding->given,
              (std::vector<std::string>{"Pergunte o prazo", "A", "B", "T", "E"}));

    // Only a non-empty answer that is not the JSON expected is logged, with a 200-character sample.
    int warnings = 0;
    for (const auto& r : logs.records()) {
        if (r.message == "a resposta do copiloto não era o JSON esperado") ++warnings;
    }
    // The three are the answer without an object, the one with its braces reversed and the broken
    // JSON. The blank answer and the valid JSON of the wrong shape are not counted.
    EXPECT_EQ(warnings, 3);
}

TEST_F(CopilotApp, a_tip_that_cannot_be_stored_is_still_shown_with_id_zero) {
    // Without its table the insert fails, while the tip still has to be counted and emitted.
    ASSERT_TRUE(store().with([](db::Connection& c) { return c.exec_batch("DROP TABLE meeting_tips"); }).has_value());
    log::Capture logs;
    EXPECT_EQ(gravar_dicas(app(), "m1", R"({"tips":[{"text":"x"}]})"), 1u);
    EXPECT_TRUE(logs.has("dica do copiloto não foi gravada"));
    auto emitted = app_.events().named(kCopilotTip);
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(emitted[0].payload)["id"], 0);
}

TEST_F(CopilotApp, a_round_posts_the_turns_and_stores_the_answers_tips) {
    // Names speaker label A, so that the turn and the context sent to the backend can say "Ana".
    ASSERT_TRUE(assign_speaker(store(), "m1", "u1", "Ana", std::string("A")).has_value());
    // The JSON is cut in the middle of a string, so no delta can be parsed alone. The done event
    // has an empty text, which makes the joined deltas the answer.
    server_.reply("POST", "/api/v1/meetings/copilot",
                  Reply::sse({{{"type", "delta"}, {"text", "{\"tips\":[{\"text\":\"Confirme"}},
                              {{"type", "delta"}, {"text", " o prazo\"}]}"}},
                              {{"type", "done"}, {"text", ""}}}));
    copilot_vincular_reuniao(app(), "m1");
    EXPECT_FALSE(copilot_ouvir_fala(app(), "m1", Fala{"A", std::nullopt, "vou ver isso", 61'000}));  // off
    copilot_ligar(app(), true);
    // A blank answer is not kept, while " já vi " is kept with its spaces; the request's memory
    // below shows both.
    copilot_guardar_resposta(app(), "  ");
    copilot_guardar_resposta(app(), " já vi ");
    // The same turn that was refused while the copilot was off. The request holds it once, so the
    // refused one was not queued for later.
    EXPECT_TRUE(copilot_ouvir_fala(app(), "m1", Fala{"A", std::nullopt, "vou ver isso", 61'000}));
    wait_idle();

    auto requests = server_.requests_to("/api/v1/meetings/copilot", "POST");
    ASSERT_EQ(requests.size(), 1u);
    auto body = requests[0].json();
    // 61'000 ms is 1 minute and 1 second, hence [01:01].
    EXPECT_EQ(body["turns"], "[01:01] @A (Ana): vou ver isso");
    EXPECT_EQ(body["meetingId"], "m1");
    EXPECT_EQ(body["memory"], nlohmann::json::array({" já vi "}));
    EXPECT_TRUE(
        body["context"].get<std::string>().starts_with("Reunião: Status\n\n\nQUEM FALA NESTA REUNIÃO\n- @A: Ana"));
    EXPECT_EQ(tip_texts(), (std::vector<std::string>{"Confirme o prazo"}));
}

TEST_F(CopilotApp, the_spending_cap_switches_the_copilot_off_until_the_next_binding) {
    // The status 402 with this error code is how the backend reports that the meeting's spending
    // limit is reached.
    server_.reply("POST", "/api/v1/meetings/copilot", Reply::json({{"error", "copilot_teto"}}, 402));
    copilot_vincular_reuniao(app(), "m1");
    copilot_ligar(app(), true);
    log::Capture logs;
    // The turn is accepted, because the refusal comes only once the round has asked the backend.
    EXPECT_TRUE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "pode ser?", 0}));
    wait_idle();
    EXPECT_TRUE(logs.has("o servidor desligou o copiloto: teto de gasto desta reunião"));
    // The fields are meeting, on and capped: the refusal both switches the copilot off and marks
    // the cap.
    EXPECT_EQ(copilot_snapshot(app()), (CopilotSnapshot{"m1", false, true}));
    auto states = app_.events().named(kCopilotState);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(nlohmann::json::parse(states.back().payload),
              nlohmann::json::parse(R"({"meetingId":"m1","on":false,"capped":true})"));

    // Turning it on again does not let turns through while capped.
    copilot_ligar(app(), true);
    EXPECT_FALSE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "e agora?", 0}));
    // Still the one request from before the cap, so the refused turn never reached the backend.
    EXPECT_EQ(server_.requests_to("/api/v1/meetings/copilot").size(), 1u);

    // The cap stays past the end of the recording and ends with the next binding.
    copilot_unbind(app());
    EXPECT_EQ(copilot_snapshot(app()), CopilotSnapshot{});
    copilot_vincular_reuniao(app(), "m1");
    // The new binding clears the cap but leaves the copilot off; it has to be switched on again.
    EXPECT_EQ(copilot_snapshot(app()), (CopilotSnapshot{"m1", false, false}));
}

TEST_F(CopilotApp, an_error_event_of_the_stream_is_logged_and_reading_goes_on) {
    // The first error carries the same code that caps the copilot when the route itself answers
    // with it, which is the difference under test.
    server_.reply("POST", "/api/v1/meetings/copilot",
                  Reply::sse({{{"type", "error"}, {"code", "copilot_teto"}},
                              {{"type", "delta"}, {"text", "{\"tips\":[{\"text\":\"Anote o prazo\"}]}"}},
                              {{"type", "error"}, {"code", "ai_failed"}}}));
    copilot_vincular_reuniao(app(), "m1");
    copilot_ligar(app(), true);
    log::Capture logs;
    EXPECT_TRUE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "pode ser?", 0}));
    wait_idle();
    // Only a refusal of the route caps the copilot; an error event inside the stream does not.
    EXPECT_EQ(copilot_snapshot(app()), (CopilotSnapshot{"m1", true, false}));
    std::vector<std::string> codes;
    for (const auto& r : logs.records()) {
        if (r.message != "o copiloto reportou erro") continue;
        EXPECT_EQ(r.level, log::Level::warn);
        // The first field of this log record holds the code; collecting the codes in order shows
        // that reading went on past the first error.
        codes.push_back(r.fields.at(0).second);
    }
    EXPECT_EQ(codes, (std::vector<std::string>{"copilot_teto", "ai_failed"}));
    EXPECT_EQ(tip_texts(), (std::vector<std::string>{"Anote o prazo"}));  // no done: the deltas count
    EXPECT_TRUE(logs.has("copiloto: rodada concluída"));
}

TEST_F(CopilotApp, each_done_event_hands_its_text_to_the_tip_writer) {
    // The first done is empty and falls back on the deltas, giving "Um"; the second brings its own
    // text, giving "Dois". Both belong to one round, so the closing record counts 2 tips.
    server_.reply("POST", "/api/v1/meetings/copilot",
                  Reply::sse({{{"type", "delta"}, {"text", "{\"tips\":[{\"text\":\"Um\"}]}"}},
                              {{"type", "done"}, {"text", ""}},
                              {{"type", "done"}, {"text", "{\"tips\":[{\"text\":\"Dois\"}]}"}}}));
    copilot_vincular_reuniao(app(), "m1");
    copilot_ligar(app(), true);
    log::Capture logs;
    EXPECT_TRUE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "pode ser?", 0}));
    wait_idle();
    EXPECT_EQ(tip_texts(), (std::vector<std::string>{"Um", "Dois"}));
    bool ended = false;
    for (const auto& r : logs.records()) {
        if (r.message != "copiloto: rodada concluída") continue;
        ended = true;
        EXPECT_EQ(r.level, log::Level::info);
        // An ASSERT, because the fields are indexed next.
        ASSERT_EQ(r.fields.size(), 2u);
        EXPECT_EQ(r.fields[0], (std::pair<std::string, std::string>{"dicas", "2"}));
        // Only the name is checked, since the duration differs from run to run.
        EXPECT_EQ(r.fields[1].first, "ms");
    }
    EXPECT_TRUE(ended);
}

TEST_F(CopilotApp, a_round_without_tips_logs_the_start_of_the_answer) {
    server_.reply("POST", "/api/v1/meetings/copilot",
                  Reply::sse({{{"type", "done"}, {"text", "{\"tips\":[]} nada a dizer"}}}));
    copilot_vincular_reuniao(app(), "m1");
    copilot_ligar(app(), true);
    log::Capture logs;
    EXPECT_TRUE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "pode ser?", 0}));
    wait_idle();
    bool logged = false;
    for (const auto& r : logs.records()) {
        if (r.message != "copiloto: nenhuma dica nesta rodada") continue;
        logged = true;
        // The logged sample is the answer as received, with the prose after the JSON, and not just
        // the parsed object.
        EXPECT_EQ(r.fields,
                  (std::vector<std::pair<std::string, std::string>>{{"resposta", "{\"tips\":[]} nada a dizer"}}));
    }
    EXPECT_TRUE(logged);
}

TEST_F(CopilotApp, a_round_with_nothing_pending_sends_nothing_and_still_ends) {
    copilot_vincular_reuniao(app(), "m1");
    copilot_ligar(app(), true);
    // The round is told which binding it belongs to, so the current generation is read first and
    // passed along.
    const auto generation = app().state<Copilot>()->fields.lock()->binding->generation;
    log::Capture logs;
    // Runs the round directly, without a turn having been heard, so there is nothing to post. It
    // has finished when co_run returns, and no wait for idle is needed.
    test::co_run(app().runtime().get_executor(), rodada_do_copiloto(app(), "m1", generation));
    EXPECT_TRUE(server_.requests_to("/api/v1/meetings/copilot").empty());
    bool ended = false;
    // The first field of the closing record is the tip count, here 0.
    for (const auto& r : logs.records())
        if (r.message == "copiloto: rodada concluída" && r.fields.at(0).second == "0") ended = true;
    EXPECT_TRUE(ended);
}

TEST_F(CopilotApp, a_failed_round_is_logged_with_its_error_and_stores_no_tip) {
    struct Case {
        std::string name;
        Reply reply;
        std::string error;
    };
    // One failure is a refusal of the request and the other arises while reading an answer that
    // had been accepted. Neither may cap the copilot, not even the refusal, whose error is not the
    // spending one.
    const std::vector<Case> cases = {
        {"refused", Reply::json({{"error", "sem_saldo"}}, 500), "sem_saldo"},
        // A readable answer, but past the cap on an answer's text.
        {"an answer past the cap", test::answer_past_the_cap(R"({"tips":[{"text":"Longa demais"}],"pad":")", R"("})"),
         "ai_bad_stream"},
    };
    for (const auto& c : cases) {
        server_.reply("POST", "/api/v1/meetings/copilot", c.reply);
        // Binds and switches on again for each case, so that the second does not depend on the
        // state the first left.
        copilot_vincular_reuniao(app(), "m1");
        copilot_ligar(app(), true);
        log::Capture logs;
        // Accepting the turn says nothing of how the round ends; the failure shows only in the
        // log.
        EXPECT_TRUE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "pode ser?", 0})) << c.name;
        wait_idle();
        bool logged = false;
        for (const auto& r : logs.records())
            if (r.message == "o copiloto falhou nesta rodada" && r.fields.at(0).second == c.error) logged = true;
        EXPECT_TRUE(logged) << c.name;
        EXPECT_FALSE(copilot_snapshot(app()).capped) << c.name;
        EXPECT_TRUE(tip_texts().empty()) << c.name;
    }
}

TEST_F(CopilotApp, the_backends_spend_cap_refuses_rounds_past_the_meetings_limit) {
    test::FakeMinutes minutes(server_);
    // The limit of 1 lets the first round through and makes the backend refuse the second, so the
    // cap comes from its count and not from a scripted refusal.
    minutes.script_copilot(Reply::sse({{{"type", "done"}, {"text", "{\"tips\":[{\"text\":\"Um\"}]}"}}}), 1);
    copilot_vincular_reuniao(app(), "m1");
    copilot_ligar(app(), true);
    EXPECT_TRUE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "pode ser?", 0}));
    wait_idle();
    EXPECT_FALSE(copilot_snapshot(app()).capped);
    EXPECT_TRUE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "e agora?", 0}));
    wait_idle();
    EXPECT_EQ(copilot_snapshot(app()), (CopilotSnapshot{"m1", false, true}));
    // The refused request is counted too: one answered and one refused.
    EXPECT_EQ(minutes.copilot_requests("m1"), 2);
    EXPECT_EQ(tip_texts(), std::vector<std::string>{"Um"});
}

TEST_F(CopilotApp, a_poisoned_lock_leaves_the_state_alone_and_reads_as_unbound) {
    copilot_vincular_reuniao(app(), "m1");
    // Poisoning comes after the binding, so "m1" is still in the fields when the snapshot below
    // reads as unbound.
    app().state<Copilot>()->fields.lock().poison();
    copilot_ligar(app(), true);
    EXPECT_FALSE(copilot_ouvir_fala(app(), "m1", Fala{std::nullopt, std::nullopt, "vou ver?", 0}));
    EXPECT_EQ(copilot_snapshot(app()), CopilotSnapshot{});
    // The fields can still be reached through the poisoned lock, which shows that switching on
    // changed nothing.
    EXPECT_FALSE(app().state<Copilot>()->fields.lock()->on);
    // One event comes from the binding and one from the attempt to switch on.
    EXPECT_EQ(app_.events().named(kCopilotState).size(), 2u);  // still emitted
}

}  // namespace
}  // namespace zub::copilot

/*
 * Checks how a recording's call comes to an end: the rule that spots a meeting application
 * releasing the microphone, the question then put to the user, and what an answer or an expired
 * deadline does. The fixture attaches an end callback that counts in `ends`, empties `Live` and
 * clears the question. A question can open once `Live` holds a recording and the end has been
 * armed for it. The tests then watch three things: the pending question, the emitted events, where
 * null marks a withdrawal, and the count of ends.
 */
#include "call/call_end.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>

#include "call/recording_link.hpp"
#include "call/records.hpp"
#include "lib/log.hpp"
#include "support/test_app.hpp"

namespace zub::call {
namespace {

using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

// Recognised as a meeting application by a fragment of its key, which gives it the short 10 s
// threshold. The recorder's key below matches none and needs 60 s.
constexpr const char* kZoom = "#opt#zoom#zoom";
constexpr const char* kRecorder = "#usr#bin#parecord";

// `uso` carries over from row to row, so the rows depend on their order: moving one time changes
// what the later rows mean. The last row also shows that a release already reported at 22 s is not
// reported again.
TEST(MicrophoneRelease, timeline_of_one_watcher) {
    UsoDoMicrofone uso;
    Instant t0{};
    struct Step {
        // Counted from `t0`, not from the row before.
        std::chrono::seconds at;
        std::set<std::string> in_use;
        // The key whose release falls due at exactly this step, or nothing.
        std::optional<std::string> due;
    };
    const Step steps[] = {
        {0s, {kZoom, kRecorder}, std::nullopt},
        {12s, {kRecorder}, std::nullopt},  // zoom held 12 s >= 10: accepted as candidate
        {20s, {kRecorder}, std::nullopt},  // 8 s since
        {22s, {}, kZoom},                  // 10 s since; the recorder (22 s < 60) is forgotten
        {24s, {kZoom}, std::nullopt},
        {30s, {}, std::nullopt},  // held 6 s: forgotten
        {50s, {}, std::nullopt},
    };
    for (const auto& s : steps) EXPECT_EQ(aplicar_uso_do_microfone(uso, t0 + s.at, s.in_use), s.due) << s.at.count();
}

// There is one candidate slot. When two applications let go in the same step, the first in order
// takes it and the other is forgotten rather than queued.
TEST(MicrophoneRelease, taking_it_back_cancels_and_a_second_release_is_lost) {
    UsoDoMicrofone uso;
    Instant t0{};
    EXPECT_FALSE(aplicar_uso_do_microfone(uso, t0, {kZoom, "#bin#teams"}));
    EXPECT_FALSE(aplicar_uso_do_microfone(uso, t0 + 20s, {}));  // both released; "#bin#teams" first by key
    // Both are meeting applications, so the key decides: `b` sorts before `o`.
    EXPECT_EQ(uso.candidato->chave, "#bin#teams");
    EXPECT_FALSE(aplicar_uso_do_microfone(uso, t0 + 22s, {"#bin#teams"}));  // took it back
    EXPECT_FALSE(uso.candidato);
    // Zoom has been gone for 20 s, twice the wait needed, so an empty answer shows it was really
    // dropped. Teams, back since 22 s, is first seen released here and has no wait behind it yet.
    EXPECT_FALSE(aplicar_uso_do_microfone(uso, t0 + 40s, {}));  // zoom was forgotten at 20 s
    // By bytes alone "#a#other" would come first, so the meeting rank has to outweigh the key.
    EXPECT_TRUE(ordenar_apps_do_microfone(kZoom, "#a#other"));  // meeting applications first
}

// A recording running in `Live`, its end attached as the live transcription does.
class Question : public ::testing::Test {
protected:
    // Without a clock the app gets a manual one that these tests do not advance, so no deadline
    // expires and times can be compared exactly. A scaled clock lets deadlines and the watcher run
    // by themselves.
    explicit Question(std::shared_ptr<Clock> clock = nullptr)
        : t(clock ? test::TestAppOptions{.clock = clock} : test::TestAppOptions{.manual_clock = true}) {
        attach_transcription_end(t.app(), [this](App& app) {
            ++ends;
            // The guard from `lock()` is a temporary, so `Live` is unlocked again before the
            // question is cleared.
            app.state<Live>()->current.lock()->reset();
            limpar_pergunta(app);
        });
    }
    // Fills `Live` before arming, since a question needs both. A second call stands for a new
    // recording and drops the question of the previous one.
    void start_recording(const std::string& meeting = "m1") {
        t.app().state<Live>()->current.lock()->emplace(LiveSnapshot{meeting, std::nullopt});
        armar_fim_da_call(t.app(), meeting);
    }
    // Payloads in the order they were emitted. A question that opens and is then withdrawn leaves
    // two entries, an object and a null.
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        for (const auto& e : t.events().named(kRecordingQuestion)) out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
    // Measures `limit` in real time, whatever the scale of the app's clock. The condition is
    // tested once more after the loop, so one that became true during the last sleep still counts.
    template <class P>
    bool wait_until(P done, std::chrono::milliseconds limit = 3000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
        return done();
    }

    test::TestApp t;
    // Atomic because an expired deadline runs the callback on another thread while the test thread
    // polls.
    std::atomic<int> ends{0};
};

TEST_F(Question, room_deadline_is_clamped_and_questions_never_replace_each_other) {
    start_recording();
    std::int64_t now = t.app().clock().system_now_ms();
    struct Case {
        std::uint64_t deadline_s;
        std::int64_t window_ms;
    };
    // The room's deadline is held between 15 and 300 s: 5 and 0 rise to 15'000 ms, 1000 falls to
    // 300'000, 60 passes as it is, and so do the two limits themselves.
    const Case cases[] = {{5, 15'000}, {1000, 300'000}, {0, 15'000}, {60, 60'000}, {15, 15'000}, {300, 300'000}};
    for (const auto& c : cases) {
        perguntar_por_pedido_da_sala(t.app(), 2, c.deadline_s);
        auto q = pending_question(t.app());
        ASSERT_TRUE(q);
        EXPECT_EQ(q->prazoMs - now, c.window_ms) << c.deadline_s;
        EXPECT_EQ(q->motivo, "hora");
        EXPECT_EQ(q->horas, 2u);
        // Needed before the next case, because a request that arrives while a question is pending
        // is dropped.
        retirar_pergunta_confirmada(t.app());
        EXPECT_FALSE(pending_question(t.app()));
    }
    auto ev = events();
    // Six cases, each with one question and one null.
    ASSERT_EQ(ev.size(), 12u);
    // `prazoMs` is a moment on the system clock, not a duration. Parsed values are compared here,
    // so key order does not matter; the silence question below is compared as text, where it does,
    // and has no `horas`.
    EXPECT_EQ(ev[0], nlohmann::json::parse(R"({"id":1,"meetingId":"m1","motivo":"hora","app":null,"prazoMs":)" +
                                           std::to_string(now + 15'000) + R"(,"horas":2})"));
    EXPECT_TRUE(ev[1].is_null());

    // A silence question is pending: a room request is dropped, a confirmation leaves it.
    perguntar_por_silencio(t.app(), true);
    auto silence = pending_question(t.app());
    ASSERT_TRUE(silence);
    // The six room questions used ids 1 to 6, and withdrawing them did not free their numbers.
    EXPECT_EQ(silence->id, 7u);
    EXPECT_EQ(
        question_to_json(*silence).dump(),
        R"({"id":7,"meetingId":"m1","motivo":"silencio","app":null,"prazoMs":)" + std::to_string(now + 30'000) + "}");
    perguntar_por_pedido_da_sala(t.app(), 1, 60);
    retirar_pergunta_confirmada(t.app());
    EXPECT_EQ(pending_question(t.app())->id, 7u);
    // One more than the 12 before: neither the dropped request nor the confirmation emitted
    // anything.
    EXPECT_EQ(events().size(), 13u);
    // The same call with false takes the silence question back.
    perguntar_por_silencio(t.app(), false);
    EXPECT_FALSE(pending_question(t.app()));
    EXPECT_EQ(events().size(), 14u);
}

// Takes away one condition at a time: first both are missing, then the arming, then the recording.
TEST_F(Question, nothing_opens_without_a_recording_or_before_arming) {
    perguntar_por_pedido_da_sala(t.app(), 1, 60);
    perguntar_por_silencio(t.app(), true);
    t.app().state<Live>()->current.lock()->emplace(LiveSnapshot{"m1", std::nullopt});
    perguntar_por_silencio(t.app(), true);  // recording, but not armed
    EXPECT_FALSE(pending_question(t.app()));
    armar_fim_da_call(t.app(), "m1");
    t.app().state<Live>()->current.lock()->reset();
    perguntar_por_pedido_da_sala(t.app(), 1, 60);  // armed, but nothing records
    EXPECT_FALSE(pending_question(t.app()));
    EXPECT_TRUE(events().empty());
}

TEST_F(Question, arming_again_or_clearing_drops_the_pending_question) {
    start_recording();
    perguntar_por_silencio(t.app(), true);
    start_recording("m2");
    EXPECT_FALSE(pending_question(t.app()));
    ASSERT_EQ(events().size(), 2u);
    EXPECT_TRUE(events()[1].is_null());
    perguntar_por_silencio(t.app(), true);
    // The new question belongs to the recording armed last.
    EXPECT_EQ(pending_question(t.app())->meetingId, "m2");
    limpar_pergunta(t.app());
    limpar_pergunta(t.app());  // nothing pending: no second null
    // The two events from before, the second question and a single null.
    EXPECT_EQ(events().size(), 4u);
    perguntar_por_silencio(t.app(), true);  // disarmed
    EXPECT_EQ(events().size(), 4u);
}

TEST_F(Question, answers) {
    log::Capture logs;
    start_recording();
    perguntar_por_silencio(t.app(), true);
    auto id = pending_question(t.app())->id;
    // An answer with another id succeeds but does nothing, so a late answer cannot settle a newer
    // question.
    EXPECT_TRUE(t.invoke("recording_question_answer", {{"id", id + 1}, {"keep", false}})->is_null());
    EXPECT_TRUE(pending_question(t.app()));
    EXPECT_EQ(t.invoke("recording_question")->at("id"), id);
    // Go on: withdrawn, the room is told (no room open here: a WARN), the recording goes on.
    EXPECT_TRUE(t.invoke("recording_question_answer", {{"id", id}, {"keep", true}})->is_null());
    EXPECT_FALSE(pending_question(t.app()));
    EXPECT_TRUE(logs.has("a confirmação não chegou à sala: sem conexão com ela agora"));
    EXPECT_EQ(ends.load(), 0);
    // Stop: the recording ends.
    perguntar_por_silencio(t.app(), true);
    // Read again, because each question gets a new id and the old one would be ignored.
    id = pending_question(t.app())->id;
    EXPECT_TRUE(t.invoke("recording_question_answer", {{"id", id}, {"keep", false}})->is_null());
    // Checked without waiting: the end has already run when the command returns.
    EXPECT_EQ(ends.load(), 1);
    EXPECT_TRUE(t.invoke("recording_question")->is_null());
    // Arguments of the wrong shape, a text id or a missing `keep`, make the command fail, which
    // differs from the successful null above.
    EXPECT_FALSE(t.invoke("recording_question_answer", {{"id", "1"}, {"keep", false}}));
    EXPECT_FALSE(t.invoke("recording_question_answer", {{"id", 1}}));
}

class ScaledQuestion : public Question {
protected:
    // One second of the app's clock lasts 2 ms.
    ScaledQuestion() : Question(std::make_shared<test::ScaledClock>(0.002)) {}
};

TEST_F(ScaledQuestion, an_unanswered_question_ends_the_recording) {
    log::Capture logs;
    start_recording();
    perguntar_por_silencio(t.app(), true);  // 30 s: 60 ms here
    ASSERT_TRUE(wait_until([&] { return ends.load() == 1; }));
    EXPECT_TRUE(logs.has("ninguém respondeu: a transcrição parou"));
    EXPECT_FALSE(t.app().state<Live>()->current.lock()->has_value());
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_TRUE(ev[1].is_null());
}

// The question's deadline (30 s) lasts 1.5 s here, a clock slow enough that a loaded machine's stalls
// stay far below it: between asking and answering, or against the watcher's cycle (2 s).
class RoomyScaledQuestion : public Question {
protected:
    // One second lasts 50 ms here, so the watcher's 2 s cycle takes 100 ms and the 10 s hold 500
    // ms.
    RoomyScaledQuestion() : Question(std::make_shared<test::ScaledClock>(0.05)) {}
};

TEST_F(RoomyScaledQuestion, an_answered_question_is_not_ended_by_its_deadline) {
    start_recording();
    perguntar_por_silencio(t.app(), true);
    auto pending = pending_question(t.app());
    ASSERT_TRUE(pending);
    answer_question(t.app(), pending->id, true);
    // Real time: 2000 ms are 40 s on the app's clock, against a deadline of 30 s.
    std::this_thread::sleep_for(2000ms);  // past the 1.5 s deadline
    EXPECT_EQ(ends.load(), 0);
}

TEST_F(RoomyScaledQuestion, the_meeting_app_letting_go_asks_and_taking_it_back_withdraws) {
    t.mic_users().set({kZoom});
    start_recording();
    std::this_thread::sleep_for(1000ms);  // held 20 s (10 are needed)
    t.mic_users().set({});
    // The release has to last 10 s, about 500 ms here plus up to a cycle of the watcher, well
    // within the limit of 3 s.
    ASSERT_TRUE(wait_until([&] { return pending_question(t.app()).has_value(); }));
    auto q = *pending_question(t.app());
    EXPECT_EQ(q.motivo, "call");
    // The question carries the display name, not the key.
    EXPECT_EQ(q.app, "Zoom");
    // Taken back before the 30 s deadline: withdrawn by the watcher's next cycle.
    t.mic_users().set({kZoom});
    ASSERT_TRUE(wait_until([&] { return !pending_question(t.app()).has_value(); }));
    // The wait above could outlast the 1.5 s deadline, and an expired question also disappears. No
    // end counted is what proves it was withdrawn.
    EXPECT_EQ(ends.load(), 0);
}

}  // namespace
}  // namespace zub::call

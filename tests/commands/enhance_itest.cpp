// enhance_notes against the fake backend's AI route and the fake live rooms: what the interface
// sees while the answer streams, what is stored, and what the room is sent.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/clock.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_rooms.hpp"
#include "support/long_ai_answer.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// The fixed time of the manual clock, so that a version taken from it can be compared exactly.
constexpr std::int64_t kNow = 1'750'000'000'000;
constexpr std::string_view kRoute = "/api/v1/meetings/enhance";

// The deltas of `test::answer_past_the_cap()` that still fit the cap: those the interface sees.
std::vector<std::string> deltas_within_the_cap() {
    std::vector<std::string> out;
    std::size_t kept = 0;
    // Adds up the bytes of the deltas and stops at the first that would pass the cap. With a cap
    // of 10 and pieces of 4 bytes it keeps two (8), since a third would make 12; a sum equal to
    // the cap still fits. Nothing after that piece is taken, even if it were small enough.
    for (const auto& delta : test::deltas_past_the_answer_cap()) {
        const auto& text = delta["text"].get_ref<const std::string&>();
        if (kept + text.size() > agents::kAnswerTextCap) break;
        kept += text.size();
        out.push_back(text);
    }
    return out;
}

// The clock goes in with the options because the app needs it when it is constructed.
test::TestAppOptions options(test::FakeBackend& server, std::shared_ptr<ManualClock> clock) {
    auto o = test::backend_options(server);
    o.clock = std::move(clock);
    return o;
}

// Each test starts signed in, with a meeting "m" that has shared notes and one spoken segment. The
// fake backend answers the AI route and also carries the fake rooms, while the app's events, log
// and store show the outcome.
class EnhanceNotes : public ::testing::Test {
protected:
    EnhanceNotes() : t(options(server, clock)), rooms(server) {
        test::sign_in_directly(t, server.identity(), 3600s);
        add("m", "Notas **minhas**", std::nullopt);
        EXPECT_TRUE(insert_segment(store(), "m", SpeakerSource::them, 10, "Fechamos o escopo", std::string("A")));
    }
    Store& store() { return *t.app().state<Store>(); }
    // A meeting given a room counts as live: its id is sent to the AI route and its enhanced notes
    // go to that room. The private notes are filled in each time, so that a leak would show in the
    // request.
    void add(const std::string& id, const std::string& shared_notes, std::optional<std::string> room) {
        Meeting m;
        m.id = id;
        m.title = "Status";
        m.startedAtMs = 1;
        m.sharedNotes = shared_notes;
        m.notes = "privado: nunca sai";
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), id, *room).has_value());
        }
    }
    // Both the result and the optional are unwrapped, so an unknown id throws and fails the test.
    Meeting row(const std::string& id) { return meeting_by_id(store(), id).value().value(); }
    // Parses the payloads of one event name in the order in which they were emitted.
    std::vector<json> payloads(std::string_view name) {
        std::vector<json> out;
        for (const auto& e : t.events().named(name)) out.push_back(json::parse(e.payload));
        return out;
    }
    std::vector<std::string> texts_of(std::string_view name, std::string_view key) {
        std::vector<std::string> out;
        for (const auto& p : payloads(name)) out.push_back(p[std::string(key)].get<std::string>());
        return out;
    }

    // Members are constructed in the order of declaration: the app takes the clock and the server,
    // and the rooms take the server, so both must come first.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
    test::FakeBackend server;
    test::TestApp t;
    test::FakeRooms rooms;
};

TEST_F(EnhanceNotes, the_answer_streams_to_the_interface_and_is_stored_as_received) {
    // The deltas are joined as they are, and the empty text of "done" does not replace them. The
    // "usage" event in between has no effect on the text.
    server.reply("POST", std::string(kRoute),
                 Reply::sse({{{"type", "status"}, {"phase", "lendo"}},
                             {{"type", "delta"}, {"text", "  Resumo"}},
                             {{"type", "usage"}, {"costUsd", 0.01}},
                             {{"type", "delta"}, {"text", " final\n"}},
                             {{"type", "done"}, {"text", ""}}}));
    log::Capture logs;
    auto answer = t.invoke("enhance_notes", {{"meetingId", "m"}});
    ASSERT_TRUE(answer) << answer.error().code;
    EXPECT_EQ(*answer, nullptr);

    // Only "lendo" comes from the server; "answering" is added by the app.
    EXPECT_EQ(texts_of("enhance:phase", "phase"), (std::vector<std::string>{"lendo", "answering"}));
    EXPECT_EQ(texts_of("enhance:delta", "text"), (std::vector<std::string>{"  Resumo", " final\n"}));
    EXPECT_EQ(payloads("enhance:delta").front()["meetingId"], "m");
    EXPECT_EQ(payloads("enhance:done"), (std::vector<json>{json{{"meetingId", "m"}, {"text", "  Resumo final\n"}}}));
    EXPECT_TRUE(payloads("enhance:failed").empty());
    // White space kept; no room: the local clock's time.
    EXPECT_EQ(row("m").enhancedNotes, "  Resumo final\n");
    EXPECT_EQ(row("m").enhancedAtMs, kNow);
    EXPECT_TRUE(logs.has("melhoria concluída"));

    // The shared note cleaned for the AI, never the private one; no room id, no base time.
    auto body = server.requests_to(kRoute).at(0).json();
    EXPECT_EQ(body["notes"], "Notas **minhas**");
    EXPECT_EQ(body["feature"], "meeting");
    EXPECT_EQ(body["meetingId"], "m");
    EXPECT_FALSE(body.contains("liveMeetingId"));
    EXPECT_NE(body["transcript"].get<std::string>().find("Fechamos o escopo"), std::string::npos);
    EXPECT_TRUE(body["context"].is_string());
    // Searches the whole request, not just the notes field, so the private text cannot slip in
    // through the context or the transcript.
    EXPECT_EQ(body.dump().find("privado"), std::string::npos);
}

TEST_F(EnhanceNotes, each_way_a_stream_ends_decides_the_answer) {
    struct Case {
        const char* name;
        Reply reply;
        // The code the command answers; without one the command must succeed.
        std::optional<std::string> code;  ///< none: stored
        std::string stored;               ///< the enhanced notes afterwards
        // The deltas the interface has already seen, which may be there even when the answer fails
        // afterwards.
        std::vector<std::string> deltas;
        std::vector<std::string> failed;  ///< "enhance:failed" codes
        const char* warning = nullptr;
    };
    // The body breaks off after two deltas and without a "done", so the text received so far is
    // shown but not stored.
    Reply cut = Reply::sse({{{"type", "delta"}, {"text", "começo"}}, {{"type", "delta"}, {"text", "meio"}}});
    cut.fault = Reply::Fault::drop_mid_body;
    // Only an error sent inside the stream gives an "enhance:failed" event; the other failures
    // reach the interface as the command's error alone. When the stream holds several errors the
    // last one counts, so "ai_quota" followed by "ai_capped" answers "ai_capped", and a later
    // "done" with text does not rescue it.
    std::vector<Case> cases{
        {"done only", Reply::sse({{{"type", "done"}, {"text", "Só o final"}}}), std::nullopt, "Só o final", {}, {}},
        {"done text replaces the deltas",
         Reply::sse({{{"type", "delta"}, {"text", "rascunho"}}, {{"type", "done"}, {"text", "limpo"}}}),
         std::nullopt,
         "limpo",
         {"rascunho"},
         {}},
        {"error after deltas fails even with text",
         Reply::sse({{{"type", "delta"}, {"text", "texto"}},
                     {{"type", "error"}, {"code", "ai_quota"}},
                     {{"type", "error"}, {"code", "ai_capped"}},
                     {{"type", "done"}, {"text", "tarde demais"}}}),
         "ai_capped",
         "",
         {"texto"},
         {"ai_capped"},
         "o agente reportou erro ao melhorar as notas"},
        {"cut off", cut, "ai_interrupted", "", {"começo", "meio"}, {}},
        {"bytes without events",
         Reply::text("lixo sem eventos\n\n", 200, "text/event-stream"),
         "ai_bad_stream",
         "",
         {},
         {},
         "o agente terminou sem escrever nada"},
        {"empty body",
         Reply::text("", 200, "text/event-stream"),
         "ai_empty_answer",
         "",
         {},
         {},
         "o agente terminou sem escrever nada"},
        {"only white space",
         Reply::sse({{{"type", "delta"}, {"text", " \n "}}}),
         "ai_empty_answer",
         "",
         {" \n "},
         {},
         "o agente terminou sem escrever nada"},
        {"not a stream", Reply::json(json{{"text", "x"}}), "ai_bad_stream", "", {}, {}},
        {"refused", Reply::json(json{{"error", "sem_credito"}}, 402), "sem_credito", "", {}, {}},
        {"old backend", Reply::empty(404), "ai_outdated", "", {}, {}},
        {"past the cap",
         test::answer_past_the_cap(),
         "ai_bad_stream",
         "",
         deltas_within_the_cap(),
         {},
         "a resposta da IA passou do limite"},
    };
    for (const auto& c : cases) {
        // Clears the notes the previous case stored; otherwise a failing case would find them and
        // its expected empty text would not match.
        ASSERT_TRUE(store_enhanced_notes(store(), "m", "", 0).has_value());
        t.events().clear();
        server.reply("POST", std::string(kRoute), c.reply);
        log::Capture logs;
        auto answer = t.invoke("enhance_notes", {{"meetingId", "m"}});
        // Asserted before the error is read below, because a successful answer has none.
        ASSERT_EQ(answer.has_value(), !c.code) << c.name;
        if (c.code) {
            EXPECT_EQ(answer.error().code, *c.code) << c.name;
            EXPECT_TRUE(logs.has("melhoria das notas falhou")) << c.name;
            EXPECT_TRUE(t.events().named("enhance:done").empty()) << c.name;
        }
        EXPECT_EQ(row("m").enhancedNotes, c.stored) << c.name;
        EXPECT_EQ(texts_of("enhance:delta", "text"), c.deltas) << c.name;
        EXPECT_EQ(texts_of("enhance:failed", "code"), c.failed) << c.name;
        if (c.warning) {
            EXPECT_TRUE(logs.has(c.warning)) << c.name;
        }
    }
}

TEST_F(EnhanceNotes, nothing_to_enhance_and_unknown_meetings_send_nothing) {
    // The notes hold nothing but a fenced "lousa" block, which does not count as text to enhance,
    // and there is no transcript either.
    add("lousa", "```lousa\nquadro-1\n```\n", std::nullopt);
    EXPECT_EQ(t.invoke("enhance_notes", {{"meetingId", "lousa"}}).error().code, "enhance_empty");
    EXPECT_EQ(t.invoke("enhance_notes", {{"meetingId", "ghost"}}).error().code, "not_found");
    EXPECT_TRUE(server.requests_to(kRoute).empty());

    // Blank notes with a transcript are enhanced.
    add("falada", "   ", std::nullopt);
    // One segment is enough to make the meeting worth enhancing, although its notes are only
    // spaces.
    ASSERT_TRUE(insert_segment(store(), "falada", SpeakerSource::me, 0, "Oi", std::nullopt));
    server.reply("POST", std::string(kRoute), Reply::sse({{{"type", "delta"}, {"text", "ok"}}}));
    EXPECT_TRUE(t.invoke("enhance_notes", {{"meetingId", "falada"}}));
    EXPECT_EQ(row("falada").enhancedNotes, "ok");
}

TEST_F(EnhanceNotes, the_room_gets_the_text_first_and_its_failures_only_cost_its_version) {
    add("r", "notas", std::string("sala/1"));
    server.reply("POST", std::string(kRoute), Reply::sse({{{"type", "delta"}, {"text", "melhorada"}}}));
    struct Case {
        const char* name;
        Reply reply;
        // The stored enhancedAtMs: the room's own version if it gave one, otherwise the local
        // clock's time.
        std::int64_t version;
        bool warned;
    };
    // Only the first case takes its version from the room, which answers 42. In the conflict
    // neither the room's text "outra" nor its version 7 is adopted; the new local text stays, with
    // the clock's time.
    std::vector<Case> cases{
        {"accepted", Reply::json(json{{"enhancedAtMs", 42}}), 42, false},
        {"no copy", Reply::empty(404), kNow, true},
        {"changed meanwhile",
         Reply::json(json{{"error", "melhorada_mudou"}, {"enhancedNotes", "outra"}, {"enhancedAtMs", 7}}, 409), kNow,
         true},
        {"server error", Reply::empty(503), kNow, true},
        {"dropped", test::FakeRooms::dropped(), kNow, true},
        {"accepted without a version", Reply::json(json::object()), kNow, true},
    };
    for (const auto& c : cases) {
        // Replaces the room's reply for each case, while the AI route keeps giving the same
        // answer.
        rooms.enhanced("sala/1", c.reply);
        t.events().clear();
        log::Capture logs;
        auto answer = t.invoke("enhance_notes", {{"meetingId", "r"}});
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().code;
        EXPECT_EQ(row("r").enhancedNotes, "melhorada") << c.name;
        EXPECT_EQ(row("r").enhancedAtMs, c.version) << c.name;
        // Whatever the room answers, the interface is told once that the notes are done and the
        // command succeeds.
        EXPECT_EQ(t.events().named("enhance:done").size(), 1u) << c.name;
        EXPECT_EQ(logs.has("a melhorada nova não chegou à sala; sobe com a cópia"), c.warned) << c.name;
    }
    // The room is sent the text alone: freshly enhanced notes start from no version.
    for (const auto& body : rooms.enhanced_bodies("sala/1")) EXPECT_EQ(body, (json{{"text", "melhorada"}}));
    // The AI request names the room as well, with the slash in its id left as it is.
    EXPECT_EQ(server.requests_to(kRoute).back().json()["liveMeetingId"], "sala/1");
}

}  // namespace
}  // namespace zub

// The chat dictation end to end: the commands against the fake dictation service on FakeBackend
// (credential route and WebSocket), the scripted microphone, and a clock at a twentieth of real
// time so the bounded waits (10 s after the stop, 12 s for ready) take a fraction of a second.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "context/states.hpp"
#include "ditado/ditado.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_dictation.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub::ditado {
namespace {

using namespace std::chrono_literals;
using test::DictationScript;
using test::FakeDictation;

// The clock's scale is the one setting that differs from the plain backend options. A scale of
// 0.05 turns a 10 s wait into 0.5 s of real time.
test::TestAppOptions dictation_options(test::FakeBackend& server, double scale) {
    auto o = test::backend_options(server);
    o.clock = std::make_shared<test::ScaledClock>(scale);
    return o;
}

// The members' order matters. The server is declared before the app because the app's options are
// built from it, and destruction in reverse order takes the app down while the server still
// exists.
class Dictation : public ::testing::Test {
protected:
    explicit Dictation(double scale = 0.05) : t(dictation_options(server, scale)) {
        test::sign_in_directly(t, server.identity(), 3600s);
    }
    // The microphone thread uses both the app and the flag, so it has to be joined before the
    // members go. Destroying a std::thread that is still joinable would also terminate the
    // process, even when an assertion ended the test early.
    ~Dictation() override { stop_mic(); }

    test::FakeBackend server;
    test::TestApp t;
    std::atomic<bool> feeding{false};
    std::thread mic;

    Result<nlohmann::json> start(std::string lang = "pt-BR") {
        return t.invoke("chat_dictation_start", {{"lang", std::move(lang)}});
    }
    Result<nlohmann::json> stop() { return t.invoke("chat_dictation_stop"); }

    // 10 ms of 48 kHz stereo every 10 ms, as the device would.
    void feed_mic() {
        // The flag is raised before the thread exists. Raised afterwards, the loop could see false
        // on its first check and deliver nothing.
        feeding = true;
        mic = std::thread([this] {
            // 48000 / 100 gives 480 frames for 10 ms, and two channels make 960 floats.
            std::vector<float> samples(960, 0.1f);
            while (feeding) {
                t.scripted_audio()->deliver("scripted:mic", samples);
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    // Can be called twice: after the first join the thread is no longer joinable, so the
    // destructor's call does nothing in a test that has already stopped the microphone.
    void stop_mic() {
        feeding = false;
        if (mic.joinable()) mic.join();
    }

    // Takes a fresh snapshot of the dictation events on every call, so callers that poll must call
    // it again to see later ones.
    std::vector<nlohmann::json> events() {
        std::vector<nlohmann::json> out;
        for (const auto& e : t.events().named(kEvent)) out.push_back(nlohmann::json::parse(e.payload));
        return out;
    }
    // Waits for the event that closes the dictation ("end" or "error") and answers it.
    std::optional<nlohmann::json> last_event(std::chrono::milliseconds limit = 5s) {
        // The deadline uses the real steady clock and not the app's scaled one, so the limit is in
        // real time: the default is five real seconds whatever scale the fixture has.
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto all = events();
            // Looking at the newest event is enough, since a dictation's turns come before its
            // closing event. Events left from an earlier dictation would be taken for this one's,
            // which is why tests that loop clear them first.
            if (!all.empty() && all.back()["kind"] != "turn") return all.back();
            std::this_thread::sleep_for(5ms);
        }
        return std::nullopt;
    }
    bool recorded() {
        // What lock() returns is kept in a local so that it lives until has_value has been read.
        auto sessao = t.app().state<Ditado>()->sessao.lock();
        return sessao->has_value();
    }
    // The same test as in last_event, but answered at once, for checks that a dictation has not
    // closed yet.
    bool ended() {
        auto all = events();
        return !all.empty() && all.back()["kind"] != "turn";
    }
};

// The bounded wait after the stop at a quarter of real time (2.5 s), so that what happens before it
// ends is seen before it ends however slowly a loaded machine runs the test.
class RoomyDictation : public Dictation {
protected:
    RoomyDictation() : Dictation(0.25) {}
};

TEST_F(Dictation, the_close_reason_ends_the_dictation_after_the_final_turns) {
    struct Case {
        const char* reason;
        nlohmann::json last;
    };
    // The reason decides the kind of the last event: "silencio" and "stop" are normal ends and
    // keep their reason, the others become errors with a mapped code. "Stop" with a capital is no
    // known reason and falls to dictation_failed.
    const Case cases[] = {
        {"silencio", {{"kind", "end"}, {"reason", "silencio"}}},
        {"stop", {{"kind", "end"}, {"reason", "stop"}}},
        {"sem_permissao", {{"kind", "error"}, {"code", "dictation_forbidden"}}},
        {"expirado", {{"kind", "error"}, {"code", "dictation_unavailable"}}},
        {"Stop", {{"kind", "error"}, {"code", "dictation_failed"}}},
        {"network", {{"kind", "error"}, {"code", "network"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        // The cases share one app, so the events of the previous case have to go before the count
        // of two below can hold.
        t.events().clear();
        DictationScript script;
        script.close_reason = c.reason;
        script.final_turns = {{{"type", "turn"}, {"turn", 7}, {"text", "bom dia"}, {"final", true}}};
        FakeDictation service(server, script);
        // The start answers once the service has said it is ready or the attempt has failed, so
        // the session is picked up from the fake only after the start has succeeded.
        ASSERT_EQ(start(), Result<nlohmann::json>(nullptr));
        ASSERT_TRUE(service.serve_next());
        EXPECT_TRUE(recorded());
        ASSERT_EQ(stop(), Result<nlohmann::json>(nullptr));
        auto last = last_event();
        ASSERT_TRUE(last);
        EXPECT_EQ(*last, c.last);
        auto all = events();
        // Exactly two events: the final turn sent after the stop is still delivered, and it comes
        // ahead of the closing event.
        ASSERT_EQ(all.size(), 2u);
        EXPECT_EQ(all[0], (nlohmann::json{{"kind", "turn"}, {"turn", 7}, {"text", "bom dia"}, {"final", true}}));
        EXPECT_TRUE(service.stop_seen());
        // The event comes before the record is cleared; the clearing follows at once.
        for (int i = 0; i < 200 && recorded(); ++i) std::this_thread::sleep_for(5ms);
        // The record must be gone before the next case starts, because a start while one is
        // recorded answers dictation_busy.
        EXPECT_FALSE(recorded());
    }
}

TEST_F(Dictation, a_dropped_connection_is_a_network_error) {
    DictationScript script;
    // The connection is lost after the user has asked to stop. Without a close reason from the
    // service this still counts as a network error and not as a normal end.
    script.on_stop = DictationScript::OnStop::reset;
    FakeDictation service(server, script);
    ASSERT_EQ(start(), Result<nlohmann::json>(nullptr));
    ASSERT_TRUE(service.serve_next());
    (void)stop();
    auto last = last_event();
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (nlohmann::json{{"kind", "error"}, {"code", "network"}}));
}

TEST_F(RoomyDictation, a_service_that_never_closes_is_closed_after_the_bounded_wait) {
    DictationScript script;
    script.on_stop = DictationScript::OnStop::never_close;
    FakeDictation service(server, script);
    ASSERT_EQ(start(), Result<nlohmann::json>(nullptr));
    auto session = service.serve_next();
    ASSERT_TRUE(session);
    ASSERT_EQ(stop(), Result<nlohmann::json>(nullptr));
    // Checked straight after the stop returns. At a quarter of real time the closing event is 2.5
    // s away, which leaves room for a slow machine; at the base fixture's scale it would be half a
    // second.
    EXPECT_FALSE(ended()) << "the stop never waits for the service's close or the bounded wait";
    // Waiting until the fake has answered the stop makes sure the dictation is in its stopping
    // phase when the second start is tried.
    ASSERT_TRUE(service.wait_stop_answered());
    // While the service keeps the socket open the dictation is stopping: a new start is busy.
    EXPECT_EQ(start(), Result<nlohmann::json>(fail("dictation_busy")));
    auto last = last_event(20s);  // 10 s at a quarter: 2.5 s
    ASSERT_TRUE(last);
    // When the bounded wait runs out the dictation ends as if the service had confirmed the stop,
    // so a silent service does not show up as an error.
    EXPECT_EQ(*last, (nlohmann::json{{"kind", "end"}, {"reason", "stop"}}));
    // The client has to close the socket itself here, as the script never does; the session ending
    // is the sign of it.
    EXPECT_TRUE(session->wait_ended());
    for (int i = 0; i < 200 && recorded(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(recorded());
}

TEST_F(Dictation, a_second_start_is_busy_and_stops_change_nothing_when_idle) {
    // A stop with nothing running answers null like a successful one, so callers need not know
    // whether a dictation is active.
    EXPECT_EQ(stop(), Result<nlohmann::json>(nullptr));
    EXPECT_EQ(stop(), Result<nlohmann::json>(nullptr));
    EXPECT_FALSE(recorded());
    FakeDictation service(server, DictationScript{});
    ASSERT_EQ(start(), Result<nlohmann::json>(nullptr));
    ASSERT_TRUE(service.serve_next());
    EXPECT_EQ(start(), Result<nlohmann::json>(fail("dictation_busy")));
    // The count stays at the one request of the first start, which shows that the busy check comes
    // before the credential route is called.
    EXPECT_EQ(server.requests_to("/api/v1/chat/dictation").size(), 1u) << "a busy start asks for no credential";
    (void)stop();
    (void)stop();
    ASSERT_TRUE(last_event());
    // The repeated stop neither fails nor adds a second closing event.
    EXPECT_EQ(events().size(), 1u) << "exactly one closing event";
}

TEST_F(Dictation, audio_frames_carry_at_least_a_tenth_of_a_second_at_the_announced_rate) {
    // Both rates run against the same 48 kHz stereo input, so 16000 needs the sound resampled and
    // 48000 does not.
    for (int rate : {16000, 48000}) {
        SCOPED_TRACE(rate);
        t.events().clear();
        DictationScript script;
        script.ready = {{"type", "ready"}, {"sampleRate", rate}};
        // Two messages arrive ahead of "ready": a turn that comes too early and text that is not
        // JSON. Both must be passed over without failing the start.
        script.before_ready = {R"({"type":"turn","turn":0,"text":"cedo"})", "não é json"};
        // The socket address already has a query, so token and language must be joined to it. The
        // fake expects "en", the word that "en-GB" is reduced to.
        script.url_query = "v=1";
        script.lang = "en";
        FakeDictation service(server, script);
        ASSERT_EQ(start("en-GB"), Result<nlohmann::json>(nullptr));
        auto session = service.serve_next();
        ASSERT_TRUE(session);
        feed_mic();
        ASSERT_TRUE(session->wait_frames(4));
        stop_mic();
        ASSERT_EQ(stop(), Result<nlohmann::json>(nullptr));
        ASSERT_TRUE(last_event());
        auto sizes = service.audio_frame_sizes();
        ASSERT_GE(sizes.size(), 3u);
        // A tenth of a second of 16-bit mono: 16000 / 10 * 2 = 3200 bytes, and 48000 / 10 * 2 =
        // 9600 bytes.
        const std::size_t chunk_bytes = static_cast<std::size_t>(rate) / 10 * 2;
        // The last frame is left out because the stop can cut it short. Writing the bound as i + 1
        // < size also keeps an empty list from wrapping round, as size() - 1 would.
        for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], chunk_bytes) << "frame " << i;
        // The upper limit leaves one more chunk and 9600 bytes of slack: 16000 bytes at the lower
        // rate and 28800 at the higher. A sender that gathered much more before its first frame
        // would go over it.
        EXPECT_LT(sizes.front(), 2 * chunk_bytes + 2 * 4800) << "frames are sent once a chunk is reached";
        auto frames = session->frames();
        ASSERT_FALSE(frames.empty());
        // The stop message is the last frame the service receives, so no audio may be sent after
        // it.
        EXPECT_EQ(frames.back().data, R"({"type":"stop"})");
        EXPECT_TRUE(events().front()["kind"] != "turn" || events().front()["text"] != "cedo")
            << "a turn before ready is skipped";
    }
}

// A "ready" or "turn" nested far beyond the JSON depth limit is a bad message: skipped, never
// written out (which would exhaust the stack).
TEST_F(Dictation, messages_nested_beyond_the_depth_limit_are_skipped) {
    // 100000 arrays inside one another, closed properly, so the text is well-formed JSON and depth
    // alone is the reason to skip it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    DictationScript script;
    // The first message would be a "ready" with an unusable rate and the second a turn. The start
    // succeeds because both are skipped and the script's own "ready" follows.
    script.before_ready = {R"({"type":"ready","sampleRate":)" + deep + "}",
                           R"({"type":"turn","text":"fundo","x":)" + deep + "}"};
    FakeDictation service(server, script);
    ASSERT_EQ(start(), Result<nlohmann::json>(nullptr));
    ASSERT_TRUE(service.serve_next());
    ASSERT_EQ(stop(), Result<nlohmann::json>(nullptr));
    ASSERT_TRUE(last_event());
    // The turn reader applies the limit by itself too, even though the "text" it needs is present
    // and valid.
    EXPECT_EQ(ler_turno_do_ditado(R"({"type":"turn","text":"fundo","x":)" + deep + "}"), std::nullopt);
}

TEST_F(Dictation, start_failures_answer_their_code_and_record_nothing) {
    struct Case {
        const char* name;
        nlohmann::json ready;
        const char* code;
    };
    // The accepted rates are whole numbers from 8000 to 48000, tried here one step outside each
    // end. 4294967296 is 2^32, which would become 0 if it were cut to 32 bits before the range
    // check. The null entry stands for a service that sends no "ready".
    const Case cases[] = {
        {"below 8 kHz", {{"type", "ready"}, {"sampleRate", 7999}}, "dictation_failed"},
        {"above 48 kHz", {{"type", "ready"}, {"sampleRate", 48001}}, "dictation_failed"},
        {"zero", {{"type", "ready"}, {"sampleRate", 0}}, "dictation_failed"},
        {"negative", {{"type", "ready"}, {"sampleRate", -1}}, "dictation_failed"},
        {"fractional", {{"type", "ready"}, {"sampleRate", 16000.5}}, "dictation_failed"},
        {"too large", {{"type", "ready"}, {"sampleRate", 4294967296}}, "dictation_failed"},
        {"no ready (12 s at a twentieth)", nullptr, "dictation_failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationScript script;
        script.ready = c.ready;
        FakeDictation service(server, script);
        // The route is set after the fake service is built so that this reply takes the place of
        // the scripted one. The start then waits for a "ready" that does not come: 12 s at a
        // twentieth is 0.6 s.
        if (c.ready.is_null()) {
            test::WsReply silent;
            server.route_ws(FakeDictation::kSocketPath, [silent](const test::FakeRequest&) { return silent; });
        }
        // Each failure must leave the state free, or the next case would answer dictation_busy in
        // place of its own code.
        EXPECT_EQ(start(), Result<nlohmann::json>(fail(c.code)));
        EXPECT_FALSE(recorded());
    }
    EXPECT_TRUE(events().empty()) << "a failed start emits nothing";

    struct Status {
        int status;
        const char* code;
    };
    // These fail at the credential request, before any socket is opened: 401 is reported as
    // "auth", 503 as unavailable and 500 as a plain failure.
    for (auto s : {Status{401, "auth"}, Status{503, "dictation_unavailable"}, Status{500, "dictation_failed"}}) {
        server.reply("POST", "/api/v1/chat/dictation", test::Reply::empty(s.status));
        EXPECT_EQ(start(), Result<nlohmann::json>(fail(s.code))) << s.status;
    }
    // The answer is a success but has no token, so it cannot be used and counts as a failed
    // dictation.
    server.reply("POST", "/api/v1/chat/dictation", test::Reply::json({{"url", "wss://x"}}));
    EXPECT_EQ(start(), Result<nlohmann::json>(fail("dictation_failed")));
    server.reply("POST", "/api/v1/chat/dictation",
                 test::Reply::json({{"url", "http://127.0.0.1:1/ws"}, {"token", "t"}}));
    EXPECT_EQ(start(), Result<nlohmann::json>(fail("dictation_failed"))) << "not a WebSocket address";
    // The fake expects "en" while the start sends "pt" for "pt-BR". The failure happens during the
    // upgrade, so its code is "network", unlike the bad credential answers above.
    DictationScript wrong_lang;
    wrong_lang.lang = "en";
    FakeDictation service(server, wrong_lang);
    EXPECT_EQ(start("pt-BR"), Result<nlohmann::json>(fail("network"))) << "the upgrade is refused";
}

}  // namespace
}  // namespace zub::ditado

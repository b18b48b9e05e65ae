// The live transcription's start, stop and state commands against the fake backend's live room
// routes, a fake room socket and the scripted sound server: what a start builds and where its
// audio goes, each failure and what it leaves behind, a start that replaces another, and the
// release of everything at the stop.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/app.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/stt_sessions.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"
#include "transcription/end_live_transcription.hpp"

namespace zub::transcription {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;
using test::Reply;
using test::WsReply;

// Compared byte for byte with the answers' dump(), so the order of the keys counts there; where an
// event is checked, both sides are parsed first and only the values count.
constexpr std::string_view kIdle = R"({"recording":false,"meetingId":null,"clockOriginMs":null,"systemAudio":false})";

// With the 0.05 factor a 2 s connect pause lasts 100 ms, so the retries run for real without
// slowing the tests down.
test::TestAppOptions options(test::FakeBackend& server) {
    auto o = test::backend_options(server);
    // Check-ins, the idle room's close, capture ticks and the connect pause run 20 times faster.
    o.clock = std::make_shared<test::ScaledClock>(0.05);
    return o;
}

// Signs the app in and stores two meetings, m1 and m2, so that a start gets as far as the join and
// the room socket. Each test then breaks one piece (a join, a socket, a device) and reads what is
// left through the helpers below, which look straight into the app's states.
class LiveStart : public ::testing::Test {
protected:
    LiveStart() : rooms(server), t(options(server)) {
        test::sign_in_directly(t, server.identity(), 3600s);
        // The title carries the id because the join handler below has nothing else to tell the
        // meetings by.
        for (const auto* id : {"m1", "m2"}) {
            Meeting m;
            m.id = id;
            m.title = std::string("Reunião ") + id;
            // EXPECT rather than ASSERT: a fatal assertion returns from the function, which
            // GoogleTest does not allow in a constructor.
            EXPECT_TRUE(insert_meeting(store(), m).has_value());
        }
        // The join answers a room of its own per meeting (told apart by the title), on this
        // server's socket routes; a meeting in `refused_joins` is refused.
        server.route("POST", "/api/v1/live/meetings", [this](const test::FakeRequest& request) {
            auto body = json::parse(request.body);
            // Cuts the prefix off the title, so "Reunião m1" gives "m1". The length is taken from
            // the same literal because it counts bytes, and "ã" takes two in UTF-8. A title
            // shorter than the prefix would make substr throw.
            std::string meeting = body.value("title", std::string()).substr(std::string("Reunião ").size());
            std::lock_guard lock(mutex);
            // Recorded before the refusal is decided, so a refused join is listed too, and an
            // empty list means that the start never asked for a room.
            joins.push_back(body);
            if (refused_joins.contains(meeting)) return Reply::empty(500);
            return Reply::json(json{{"liveMeetingId", "sala-" + meeting},
                                    {"heartbeatMs", 1000},
                                    {"audio",
                                     {{"url", "ws://127.0.0.1:" + std::to_string(server.port()) + "/room-" + meeting},
                                      {"token", "t-" + meeting}}}});
        });
        // Path and token must match what the join answers for the same meeting: m1 is sent to
        // /room-m1 with t-m1.
        for (const auto* id : {"m1", "m2"})
            server.route_room(std::string("/room-") + id, std::string("t-") + id, WsReply::room(16000));
    }

    Store& store() { return *t.app().state<Store>(); }
    // Without a language the key is still sent, with an explicit null. The meeting is always sent,
    // which is why the missing-meeting test invokes the command itself.
    Result<Answer> start(const std::string& meeting, json language = nullptr) {
        return t.invoke_ordered("start_transcription", json{{"meetingId", meeting}, {"language", language}});
    }
    // The announcements in the order they were made, since the app began or since the last
    // events().clear(), so the size tells how many times the interface was told something.
    std::vector<json> states() {
        std::vector<json> out;
        for (const auto& e : t.events().named(kTranscriptionState)) out.push_back(json::parse(e.payload));
        return out;
    }
    // Gives 0 when nothing is live. The guard keeps the state locked until the return, so the
    // number is read from the same value that was tested.
    std::uint64_t current_number() {
        auto guard = t.app().state<Live>()->current.lock();
        return guard->has_value() ? (*guard)->number : 0;
    }
    // Looked up by the id the join answered ("sala-m1"), not by the meeting's own. A room that is
    // not in the map counts as 0, the same as one whose count fell back to 0.
    std::uint64_t recording_users(const std::string& room) {
        auto guard = t.app().state<Salas>()->rooms.lock();
        auto it = guard->find(room);
        return it == guard->end() ? 0 : it->second.usuarios[0];
    }
    // Unlike the count above, this set is keyed by the meeting's own id ("m1").
    bool marked_for_audio(const std::string& meeting) {
        return t.app().state<ComAudio>()->rooms.lock()->contains(meeting);
    }
    std::size_t open_sessions() { return open_stt_sessions(store()).value().size(); }

    // Declared first because rooms and t are both built from it; members are destroyed in reverse,
    // so the app goes before the server it talks to.
    test::FakeBackend server;
    test::FakeLiveRooms rooms;
    test::TestApp t;
    std::mutex mutex;
    std::vector<json> joins;
    // Holds meeting ids such as "m2". A test may add to it between two starts, to let the first
    // through and refuse the second.
    std::set<std::string> refused_joins;
};

// Disabled while a started transcription can hang its run loop (see the file note).
TEST_F(LiveStart, a_start_streams_hints_then_audio_and_the_stop_releases_everything) {
    log::Capture logs;
    auto answer = start("m1", "en");
    ASSERT_TRUE(answer.has_value()) << answer.error().code << "\n" << logs.text();
    EXPECT_EQ(answer->at("recording"), true);
    EXPECT_EQ(answer->at("meetingId"), "m1");
    EXPECT_EQ(answer->at("systemAudio"), true);
    EXPECT_EQ(joins.at(0)["sendsAudio"], true);

    auto room = server.next_ws_session();
    ASSERT_NE(room, nullptr);
    // Fatal, because frames().at(0) would throw if nothing had arrived.
    ASSERT_TRUE(room->wait_frames(1));
    auto first = room->frames().at(0);
    ASSERT_FALSE(first.binary);
    EXPECT_EQ(json::parse(first.data)["type"], "hints");
    EXPECT_EQ(json::parse(first.data)["language"], "en");

    // The microphone's samples reach the room as binary frames of 16-bit audio.
    auto& audio = *t.scripted_audio();
    // Each poll delivers another block, so the check does not hang on a single one getting
    // through. The binary flag sets audio apart from the hints, which go as text.
    EXPECT_TRUE(eventually([&] {
        audio.deliver("scripted:mic", std::vector<float>(1920, 0.3f));
        for (const auto& frame : room->frames())
            if (frame.binary && !frame.data.empty()) return true;
        return false;
    }));

    ASSERT_EQ(states().size(), 1u);
    // Dumping and parsing turns the answer into the plain json that states() holds, so the two are
    // compared by value.
    EXPECT_EQ(states()[0], json::parse(answer->dump()));
    EXPECT_EQ(t.events().named("copilot:state").size(), 1u);
    EXPECT_EQ(open_sessions(), 1u);
    EXPECT_TRUE(marked_for_audio("m1"));
    EXPECT_EQ(recording_users("sala-m1"), 1u);
    auto sender = live_room_sender(t.app());
    ASSERT_TRUE(sender.has_value());
    EXPECT_TRUE(send_to_open_room(t.app(), "m1", json{{"type", "ping"}}));
    // Kept past the stop, to show that the same number is no longer current afterwards.
    const auto number = current_number();
    EXPECT_TRUE(live_is_current(t.app(), number));
    // The test lets go of its own sender before the stop, so the release checked below does not
    // depend on a handle held here.
    sender.reset();

    auto stopped = t.invoke_ordered("stop_transcription");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->dump(), kIdle);
    EXPECT_EQ(states().back(), json::parse(kIdle));
    // From here to the user count, everything must already be true when the stop answers. The
    // streams and the stored session are polled instead, as their end may come a little later.
    EXPECT_FALSE(live_room_sender(t.app()).has_value());
    EXPECT_FALSE(live_is_current(t.app(), number));
    EXPECT_FALSE(marked_for_audio("m1"));
    EXPECT_EQ(recording_users("sala-m1"), 0u);
    EXPECT_TRUE(eventually([&] { return audio.open_streams("scripted:mic") == 0; }));
    EXPECT_TRUE(eventually([&] { return audio.open_streams("scripted:speaker") == 0; }));
    EXPECT_TRUE(eventually([&] { return open_sessions() == 0; }));
    EXPECT_TRUE(room->wait_ended());
    // The room ending is not enough: the close has to come from the app's side.
    EXPECT_TRUE(room->client_closed());
    EXPECT_EQ(t.invoke_ordered("transcription_state")->dump(), kIdle);
}

TEST_F(LiveStart, a_stop_with_nothing_running_still_answers_and_announces_the_idle_state) {
    auto stopped = t.invoke_ordered("stop_transcription");
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->dump(), kIdle);
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(states()[0], json::parse(kIdle));
    ASSERT_EQ(t.events().named("copilot:state").size(), 1u);
    EXPECT_EQ(json::parse(t.events().named("copilot:state")[0].payload)["meetingId"], nullptr);
    EXPECT_FALSE(live_room_sender(t.app()).has_value());
    // No start was made, so 1 is nobody's number.
    EXPECT_FALSE(live_is_current(t.app(), 1));
}

TEST_F(LiveStart, a_poisoned_state_reads_idle_and_refuses_a_start_before_joining) {
    // The guard is a temporary, so the lock is released at the end of this statement and only the
    // poison mark stays for the commands that follow.
    t.app().state<Live>()->current.lock().poison();
    EXPECT_EQ(t.invoke_ordered("transcription_state")->dump(), kIdle);
    auto answer = start("m1");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "live_locked");
    // No join was recorded, so the refusal came before the backend was asked for a room.
    EXPECT_TRUE(joins.empty());
    EXPECT_TRUE(states().empty());
    // A stop changes nothing in it and still answers idle.
    EXPECT_EQ(t.invoke_ordered("stop_transcription")->dump(), kIdle);
    EXPECT_TRUE(t.app().state<Live>()->current.lock().poisoned());
}

// Disabled while a started transcription can hang its run loop (see the file note).
TEST_F(LiveStart, the_clock_origin_continues_after_the_last_stored_segment) {
    struct Case {
        const char* name;
        const char* meeting;
        std::optional<std::int64_t> last_at_ms;
    };
    // Each case has its own meeting, so the segments stored for the first cannot shift the origin
    // of the second.
    const Case cases[] = {{"after a segment at 90 s", "m1", 90'000}, {"without segments", "m2", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.last_at_ms) {
            // An earlier segment as well, so an origin counted from the first one (1 s) instead of
            // the last (90 s) would miss the bounds.
            ASSERT_TRUE(insert_segment(store(), c.meeting, SpeakerSource::them, 1'000, "antes", std::nullopt));
            ASSERT_TRUE(insert_segment(store(), c.meeting, SpeakerSource::them, *c.last_at_ms, "depois", std::nullopt));
        }
        // The start reads the clock somewhere between before and after, so the origin is held
        // between two bounds. If both read 1,000,000 ms, a last segment at 90,000 gives an origin
        // of 910,000; without segments it is 1,000,000 itself.
        const std::int64_t before = t.app().clock().system_now_ms();
        auto answer = start(c.meeting);
        const std::int64_t after = t.app().clock().system_now_ms();
        ASSERT_TRUE(answer.has_value()) << answer.error().code;
        const std::int64_t origin = answer->at("clockOriginMs").get<std::int64_t>();
        const std::int64_t last = c.last_at_ms.value_or(0);
        EXPECT_GE(origin, before - last);
        EXPECT_LE(origin, after - last);
        // Stops each round, so the next start has nothing to replace.
        ASSERT_TRUE(t.invoke_ordered("stop_transcription").has_value());
    }
}

TEST_F(LiveStart, a_room_that_does_not_connect_fails_the_start_and_drops_the_audio_mark) {
    struct Case {
        const char* name;
        bool refuse_join;
        bool refuse_socket;
        std::size_t socket_attempts;
    };
    // The refused join must never reach the socket, hence 0 attempts; the refused socket is tried
    // three times before the start gives up.
    const Case cases[] = {{"join refused", true, false, 0}, {"socket refused three times", false, true, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.refuse_join) refused_joins.insert("m1");
        if (c.refuse_socket) server.route_room("/room-m1", "t-m1", WsReply::refuse(503));
        // Forgets the previous round's requests, so the count below is this start's alone.
        server.clear_requests();
        log::Capture logs;
        const auto began = std::chrono::steady_clock::now();
        auto answer = start("m1");
        const auto took = std::chrono::steady_clock::now() - began;
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, "live_room");
        EXPECT_EQ(server.requests_to("/room-m1").size(), c.socket_attempts);

        // Collects the attempt number from each warning about the room not opening, in order;
        // other log records are passed over.
        std::vector<std::string> attempts;
        for (const auto& record : logs.records()) {
            if (record.message != "a sala de transcrição não abriu") continue;
            EXPECT_EQ(record.level, log::Level::warn);
            for (const auto& [name, value] : record.fields)
                if (name == "tentativa") attempts.push_back(value);
        }
        if (c.socket_attempts == 3) {
            EXPECT_EQ(attempts, (std::vector<std::string>{"1", "2", "3"}));
            // Two pauses between the three attempts.
            EXPECT_GE(took, 2 * t.app().clock().scaled(t.app().settings().live_connect_retry_pause));
        } else {
            EXPECT_TRUE(attempts.empty());
        }
        EXPECT_TRUE(logs.has("transcrição ao vivo não iniciou"));
        EXPECT_FALSE(marked_for_audio("m1"));
        EXPECT_EQ(recording_users("sala-m1"), 0u);
        EXPECT_FALSE(recording_now(t.app()));
        EXPECT_TRUE(states().empty());
        // Lets the next round's join through, so that it fails at the socket and not here.
        refused_joins.clear();
    }
    // The bound above follows whatever pause the settings hold, so the built-in value is checked
    // on its own.
    EXPECT_EQ(Settings::from_build().live_connect_retry_pause, 2s);
}

// Disabled while a started transcription can hang its run loop (see the file note).
TEST_F(LiveStart, a_system_output_that_cannot_be_captured_leaves_only_the_microphone) {
    t.scripted_audio()->set_present("scripted:speaker", false);
    log::Capture logs;
    auto answer = start("m1");
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    EXPECT_EQ(answer->at("systemAudio"), false);
    // The stored state has to agree with the answer, since later state commands are not given that
    // answer.
    EXPECT_EQ(live_snapshot(t.app())->system_audio, false);
    EXPECT_TRUE(logs.has("áudio do sistema fora da transcrição"));
    EXPECT_EQ(t.scripted_audio()->open_streams("scripted:mic"), 1);
}

TEST_F(LiveStart, a_microphone_that_cannot_open_fails_with_its_code_and_keeps_nothing) {
    t.scripted_audio()->set_present("scripted:mic", false);
    // The default input is removed too, so no other microphone can stand in for the missing one.
    t.scripted_audio()->set_default(platform::AudioDirection::input, std::nullopt);
    auto answer = start("m1");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "no_input");
    EXPECT_FALSE(recording_now(t.app()));
    EXPECT_EQ(open_sessions(), 0u);
    EXPECT_TRUE(states().empty());
    EXPECT_FALSE(marked_for_audio("m1"));
    EXPECT_EQ(recording_users("sala-m1"), 0u);
    // There is a session to find because the room connects before the microphone is opened; the
    // failed start must then close that room itself.
    auto room = server.next_ws_session();
    ASSERT_NE(room, nullptr);
    EXPECT_TRUE(room->wait_ended());
    EXPECT_TRUE(room->client_closed());
}

// Disabled while a started transcription can hang its run loop (see the file note).
TEST_F(LiveStart, a_start_that_replaces_another_ends_it_quietly_when_it_succeeds) {
    ASSERT_TRUE(start("m1").has_value());
    auto first_room = server.next_ws_session();
    ASSERT_NE(first_room, nullptr);
    const auto first = current_number();
    // Drops the first start's events, so the single state expected below belongs to the
    // replacement.
    t.events().clear();

    log::Capture logs;
    auto answer = start("m2");
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    EXPECT_TRUE(logs.has("transcrição anterior encerrada para dar lugar à nova"));
    EXPECT_FALSE(live_is_current(t.app(), first));
    // The replacement takes the next number, which is how work still tied to the first one can
    // tell that it is no longer current.
    EXPECT_TRUE(live_is_current(t.app(), first + 1));
    // One announcement only: the interface goes from m1 straight to m2, with no idle state between
    // them.
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(states()[0]["meetingId"], "m2");
    EXPECT_FALSE(marked_for_audio("m1"));
    EXPECT_TRUE(marked_for_audio("m2"));
    EXPECT_EQ(recording_users("sala-m1"), 0u);
    EXPECT_TRUE(first_room->wait_ended());
    EXPECT_TRUE(first_room->client_closed());
    // Settles at 1 and not 0: the first session is closed while the new one stays open.
    EXPECT_TRUE(eventually([&] { return open_sessions() == 1; }));
}

// Disabled while a started transcription can hang its run loop (see the file note).
TEST_F(LiveStart, a_start_that_replaces_another_and_fails_leaves_nothing_recording_and_says_so) {
    ASSERT_TRUE(start("m1").has_value());
    const auto first = current_number();
    t.events().clear();
    // Added after m1 has started, so only the replacement is refused.
    refused_joins.insert("m2");

    auto answer = start("m2");
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "live_room");
    EXPECT_FALSE(recording_now(t.app()));
    // The earlier transcription is not brought back when the new one fails.
    EXPECT_FALSE(live_is_current(t.app(), first));
    EXPECT_EQ(recording_users("sala-m1"), 0u);
    EXPECT_FALSE(marked_for_audio("m1"));
    // The interface, which showed m1 recording, learns that nothing is.
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(states()[0], json::parse(kIdle));
    ASSERT_FALSE(t.events().named("copilot:state").empty());
    EXPECT_EQ(json::parse(t.events().named("copilot:state").back().payload)["meetingId"], nullptr);
    EXPECT_TRUE(eventually([&] { return open_sessions() == 0; }));
}

TEST_F(LiveStart, the_start_command_requires_a_meeting) {
    auto answer = t.invoke_ordered("start_transcription", json{{"language", nullptr}});
    ASSERT_FALSE(answer.has_value());
    // Only asks that the error name the missing argument, leaving the rest of its wording free.
    EXPECT_NE(answer.error().code.find("meetingId"), std::string::npos);
    EXPECT_TRUE(joins.empty());
}

}  // namespace
}  // namespace zub::transcription

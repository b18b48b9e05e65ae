// A live recording driven through `zubctl --script` in a child process: start, a wait, the state,
// stop, against the fake backend's join and room on 127.0.0.1 and a private PulseAudio daemon.
// zubctl keeps its session in the system keyring, so the parent test starts a private D-Bus
// session with its own gnome-keyring-daemon (HOME and XDG_RUNTIME_DIR in a temp folder) and runs
// the child test inside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "context/app.hpp"
#include "platform/credential_store.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/fake_toasts.hpp"
#include "support/private_keyring.hpp"
#include "support/pulse_daemon.hpp"
#include "support/temp_dir.hpp"
#include "support/zubctl_child.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChildVariable = "ZUB_ZUBCTL_LIVE_CHILD";

TEST(ZubctlLive, a_script_starts_queries_and_stops_a_recording) {
    test::expect_child_passes_in_private_keyring(kChildVariable, "ZubctlLiveChild");
}

// A tone on the microphone in real time while it lives: with nothing playing, the null sink is
// suspended and its monitor delivers nothing, so the microphone is what makes audio frames.
class ToneOnTheMicrophone {
public:
    explicit ToneOnTheMicrophone(test::PulseDaemon& pulse)
        : thread_([this, &pulse] {
              std::vector<std::int16_t> block(960);
              for (std::size_t i = 0; i < block.size(); ++i)
                  block[i] =
                      static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 300 * static_cast<double>(i) / 48'000));
              auto next = std::chrono::steady_clock::now();
              while (feeding_) {
                  pulse.write_samples("mic", block);
                  next += 20ms;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~ToneOnTheMicrophone() {
        feeding_ = false;
        thread_.join();
    }

private:
    std::atomic<bool> feeding_{true};
    std::thread thread_;
};

// The fake backend's join and room, the session in the keyring and the meeting "m1", written as
// the product would.
void prepare_recording(test::FakeBackend& server, test::FakeLiveRooms& rooms, const test::TempDir& data) {
    const std::string room_url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/room";
    server.route_room("/room", "t-sala-1", test::WsReply::room(16'000));
    rooms.script_join({test::Reply::json(
        {{"liveMeetingId", "sala-1"}, {"heartbeatMs", 1000}, {"audio", {{"url", room_url}, {"token", "t-sala-1"}}}})});
    ASSERT_TRUE(test::save_keyring_session(data.path(), server.identity().id_token(3600s)));
    auto store = open_store(data.path());
    ASSERT_TRUE(store);
    Meeting m;
    m.id = "m1";
    m.title = "Reunião";
    ASSERT_TRUE(insert_meeting(**store, m).has_value());
}

// Registered only inside the private session (below), so it is never listed on its own.
void script_drives_a_recording() {
    test::PulseDaemon pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.why();
    test::FakeBackend server;
    test::FakeLiveRooms rooms(server);
    test::TempDir data;
    prepare_recording(server, rooms, data);

    auto script = data.path() / "script.txt";
    test::write_file(script,
                     "# a short recording\n"
                     "start_transcription {\"meetingId\":\"m1\"}\n"
                     "wait 1s\n"
                     "transcription_state\n"
                     "stop_transcription\n"
                     "# the room's socket closes once the audio has drained\n"
                     "wait 500ms\n");
    ToneOnTheMicrophone tone(pulse);
    test::Child zubctl({test::zubctl_path().string(), "--data-dir", data.path().string(), "--backend",
                        server.base_url(), "--timeout", "30", "--script", script.string()},
                       test::inherited_environment());
    ASSERT_TRUE(zubctl.started());
    auto status = zubctl.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << zubctl.output();
    EXPECT_EQ(*status, 0) << zubctl.output();

    std::vector<json> answers;
    std::vector<json> states;
    for (auto& line : test::json_lines(zubctl.output())) {
        if (line.contains("command")) answers.push_back(line);
        if (line.value("event", "") == "transcription:state") states.push_back(line["payload"]);
    }
    const json idle = {
        {"recording", false}, {"meetingId", nullptr}, {"clockOriginMs", nullptr}, {"systemAudio", false}};
    ASSERT_EQ(answers.size(), 3u) << zubctl.output();
    EXPECT_EQ(answers[0]["line"], 2);
    EXPECT_EQ(answers[0]["command"], "start_transcription");
    EXPECT_EQ(answers[0]["answer"]["recording"], true) << zubctl.output();
    EXPECT_EQ(answers[0]["answer"]["meetingId"], "m1");
    EXPECT_EQ(answers[1]["command"], "transcription_state");
    EXPECT_EQ(answers[1]["answer"], answers[0]["answer"]) << "the state while recording is what the start answered";
    EXPECT_EQ(answers[2]["command"], "stop_transcription");
    EXPECT_EQ(answers[2]["answer"], idle);
    ASSERT_EQ(states.size(), 2u) << zubctl.output();
    EXPECT_EQ(states[0], answers[0]["answer"]);
    EXPECT_EQ(states[1], idle);

    // The room heard the hints first, then a second of audio, then the client's close.
    ASSERT_EQ(rooms.joins().size(), 1u);
    auto room = server.next_ws_session(1s);
    ASSERT_TRUE(room);
    ASSERT_TRUE(room->wait_ended(5s));
    auto frames = room->frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_FALSE(frames[0].binary);
    EXPECT_EQ(json::parse(frames[0].data)["type"], "hints");
    EXPECT_GE(std::ranges::count_if(frames, [](const auto& f) { return f.binary; }), 25) << zubctl.output();
    EXPECT_TRUE(room->client_closed());
}

const bool kChildRegistered = test::register_child_test(kChildVariable, "ZubctlLiveChild", "script_drives_a_recording",
                                                        script_drives_a_recording, __FILE__, __LINE__);

TEST(ZubctlLive, sigterm_during_a_recording_ends_it_as_the_app_exit_does) {
    test::expect_child_passes_in_private_keyring(kChildVariable, "ZubctlLiveSignalChild");
}

// A script killed while it records: the recording ends in its order (last session point, the
// room's leave, the socket's close) before zubctl exits with 128 + SIGTERM.
void sigterm_ends_the_recording_in_its_order() {
    test::PulseDaemon pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.why();
    test::FakeBackend server;
    test::FakeLiveRooms rooms(server);
    test::TempDir data;
    prepare_recording(server, rooms, data);
    server.route("POST", "/api/v1/sessions", [](const test::FakeRequest&) { return test::Reply::empty(204); });
    auto script = data.path() / "script.txt";
    test::write_file(script, "start_transcription {\"meetingId\":\"m1\"}\nwait 60s\n");
    ToneOnTheMicrophone tone(pulse);
    test::Child zubctl({test::zubctl_path().string(), "--data-dir", data.path().string(), "--backend",
                        server.base_url(), "--timeout", "30", "--script", script.string()},
                       test::inherited_environment());
    ASSERT_TRUE(zubctl.started());
    ASSERT_TRUE(zubctl.wait_for_output("\"command\":\"start_transcription\"", 30s)) << zubctl.output();
    auto room = server.next_ws_session(10s);
    ASSERT_TRUE(room) << zubctl.output();

    zubctl.signal(SIGTERM);
    auto status = zubctl.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << zubctl.output();
    EXPECT_EQ(*status, 128 + SIGTERM) << zubctl.output();
    std::string logs;
    for (const auto& f : std::filesystem::directory_iterator(data.path() / "logs")) logs += test::read_file(f.path());
    EXPECT_EQ(rooms.leaves("sala-1"), 1u) << logs;
    ASSERT_TRUE(room->wait_ended(5s));
    EXPECT_TRUE(room->client_closed()) << "the room saw the client's close, not a dropped connection";
    bool final_point = false;
    for (const auto& r : server.requests_to("/api/v1/sessions", "POST"))
        final_point |= json::parse(r.body).value("ended", false);
    EXPECT_TRUE(final_point) << "the last session point was sent";
}

const bool kSignalChildRegistered =
    test::register_child_test(kChildVariable, "ZubctlLiveSignalChild", "sigterm_ends_the_recording_in_its_order",
                              sigterm_ends_the_recording_in_its_order, __FILE__, __LINE__);

}  // namespace
}  // namespace zub

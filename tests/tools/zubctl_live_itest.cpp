// A live recording driven through `zubctl --script` in a child process: start, a wait, the state,
// stop, against the fake backend's join and room on 127.0.0.1 and a private PulseAudio daemon.
// zubctl keeps its session in the system keyring, so the parent test starts a private D-Bus
// session with its own gnome-keyring-daemon (HOME and XDG_RUNTIME_DIR in a temp folder) and runs
// the child test inside it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "context/app.hpp"
#include "platform/credential_store.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/stt_sessions.hpp"
#include "storage/sync_queue.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/fake_rooms.hpp"
#include "support/fake_sync.hpp"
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

// The fake backend's join and room, the session in the keyring and the meeting (by default "m1"
// joining room "sala-1"), written as the product would.
void prepare_recording(test::FakeBackend& server, test::FakeLiveRooms& rooms, const test::TempDir& data,
                       const std::string& meeting = "m1", const std::string& room = "sala-1",
                       std::int64_t started_at_ms = 0) {
    const std::string room_url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/room";
    const std::string token = "t-" + room;
    server.route_room("/room", token, test::WsReply::room(16'000));
    rooms.script_join({test::Reply::json(
        {{"liveMeetingId", room}, {"heartbeatMs", 1000}, {"audio", {{"url", room_url}, {"token", token}}}})});
    ASSERT_TRUE(test::save_keyring_session(data.path(), server.identity().id_token(3600s)));
    auto store = open_store(data.path());
    ASSERT_TRUE(store);
    Meeting m;
    m.id = meeting;
    m.title = "Reunião";
    m.startedAtMs = started_at_ms;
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

// Where a recording's script comes from: a file, or standard input (a pipe the test writes).
enum class ScriptFrom { file, standard_input };

// A recording of "m1" driven by zubctl that a signal ends: the private sound server with a tone on
// its microphone, the fake backend's join, room and session points, and zubctl's data folder.
class SignalledRecording {
public:
    /// Starts zubctl on `lines` (from a file, or written to its standard input, which stays open)
    /// and waits for the start's answer and the room's socket. With `room`, the room answers as
    /// that says (one slow to say "ready", say), and only its socket is waited for.
    void start(ScriptFrom from, const std::string& lines, std::optional<test::WsReply> room = std::nullopt) {
        ASSERT_TRUE(pulse_.ok()) << pulse_.why();
        prepare_recording(server_, rooms_, data_);
        if (room) server_.route_room("/room", "t-sala-1", *room);
        server_.route("POST", "/api/v1/sessions", [](const test::FakeRequest&) { return test::Reply::empty(204); });
        std::string script = "-";
        if (from == ScriptFrom::file) {
            script = (data_.path() / "script.txt").string();
            test::write_file(script, lines);
        }
        tone_.emplace(pulse_);
        zubctl_.emplace(
            std::vector<std::string>{test::zubctl_path().string(), "--data-dir", data_.path().string(), "--backend",
                                     server_.base_url(), "--timeout", "30", "--script", script},
            test::inherited_environment(), false,
            from == ScriptFrom::file ? test::ChildInput::inherited : test::ChildInput::pipe);
        ASSERT_TRUE(zubctl_->started());
        if (from == ScriptFrom::standard_input) {
            ASSERT_TRUE(zubctl_->write_input(lines));
        }
        if (!room) {
            ASSERT_TRUE(zubctl_->wait_for_output("\"command\":\"start_transcription\"", 30s)) << zubctl_->output();
        }
        room_ = server_.next_ws_session(30s);
        ASSERT_TRUE(room_) << zubctl_->output();
    }

    /// Sends `signal`: zubctl exits with 128 + `signal` once the recording has ended in its order
    /// (the room's leave, the client's close of the room's socket, the last session point).
    void expect_ended_in_order_by(int signal) {
        expect_ended_in_order([signal](test::Child& zubctl) { zubctl.signal(signal); }, 128 + signal, true);
    }

    /// `end` ends zubctl, which exits with `status` once the room was left (one leave message)
    /// and its socket closed with a normal close; `recorded`: the recording had started, and its
    /// last session point went out. No session row is left open.
    void expect_ended_in_order(const std::function<void(test::Child&)>& end, int status, bool recorded) {
        end(*zubctl_);
        auto exited = zubctl_->wait_exit(30s);
        ASSERT_TRUE(exited.has_value()) << zubctl_->output();
        EXPECT_EQ(*exited, status) << zubctl_->output();
        for (const auto& f : std::filesystem::directory_iterator(data_.path() / "logs"))
            logs_ += test::read_file(f.path());
        EXPECT_EQ(rooms_.leaves("sala-1"), 1u) << logs_;
        ASSERT_TRUE(room_->wait_ended(5s));
        EXPECT_TRUE(room_->client_closed()) << "the room saw the client's close, not a dropped connection";
        EXPECT_EQ(room_->client_close_code(), 1000);
        bool final_point = false;
        for (const auto& r : server_.requests_to("/api/v1/sessions", "POST"))
            final_point |= json::parse(r.body).value("ended", false);
        EXPECT_EQ(final_point, recorded) << "the last session point was sent (when one was opened)";
        EXPECT_EQ(logs_.find("o fim da transcrição não completou a tempo de sair"), std::string::npos)
            << "the exit's own wait ran out";
        auto store = open_store(data_.path());
        ASSERT_TRUE(store);
        EXPECT_TRUE(open_stt_sessions(**store).value().empty()) << "a session row was left open";
    }

    /// zubctl's log files, read once it has exited.
    const std::string& logs() const { return logs_; }
    test::FakeWsSession& room() { return *room_; }

private:
    test::PulseDaemon pulse_;
    test::FakeBackend server_;
    test::FakeLiveRooms rooms_{server_};
    test::TempDir data_;
    std::optional<ToneOnTheMicrophone> tone_;
    std::optional<test::Child> zubctl_;
    std::shared_ptr<test::FakeWsSession> room_;
    std::string logs_;
};

// A script killed while it records: the recording ends in its order (last session point, the
// room's leave, the socket's close) before zubctl exits with 128 + SIGTERM.
void sigterm_ends_the_recording_in_its_order() {
    SignalledRecording recording;
    ASSERT_NO_FATAL_FAILURE(
        recording.start(ScriptFrom::file, "start_transcription {\"meetingId\":\"m1\"}\nwait 60s\n"));
    recording.expect_ended_in_order_by(SIGTERM);
}

const bool kSignalChildRegistered =
    test::register_child_test(kChildVariable, "ZubctlLiveSignalChild", "sigterm_ends_the_recording_in_its_order",
                              sigterm_ends_the_recording_in_its_order, __FILE__, __LINE__);

TEST(ZubctlLive, a_signal_while_the_script_waits_for_its_next_line_ends_the_recording_in_its_order) {
    test::expect_child_passes_in_private_keyring(kChildVariable, "ZubctlLiveIdleSignalChild");
}

// A driver feeds the script on standard input and has not written its next line: the signal
// ends the recording in its order at once (last session point, the room's leave, a normal
// close) instead of waiting for a line that may never come.
void signal_between_lines_ends_the_recording(int signal) {
    SignalledRecording recording;
    ASSERT_NO_FATAL_FAILURE(
        recording.start(ScriptFrom::standard_input, "start_transcription {\"meetingId\":\"m1\"}\n"));
    // The pipe stays open with no line pending.
    ASSERT_NO_FATAL_FAILURE(recording.expect_ended_in_order_by(signal));
    const auto& logs = recording.logs();
    EXPECT_NE(logs.find("o app vai sair durante uma transcrição"), std::string::npos) << "the exit never ran";
    EXPECT_EQ(logs.find("o fim da transcrição não completou a tempo de sair"), std::string::npos)
        << "the exit's own wait ran out";
    EXPECT_EQ(recording.room().client_close_code(), 1000);
}

const bool kIdleSignalChildRegistered = test::register_child_test(
    kChildVariable, "ZubctlLiveIdleSignalChild", "a_signal_between_lines_ends_the_recording",
    [] {
        for (int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
            signal_between_lines_ends_the_recording(signal);
        }
    },
    __FILE__, __LINE__);

TEST(ZubctlLive, the_end_of_the_scripts_input_and_a_signal_during_a_start_end_the_recording_in_its_order) {
    test::expect_child_passes_in_private_keyring(kChildVariable, "ZubctlLiveEndChild");
}

// zubctl's input ends while it records: it exits 0 once the recording has ended in its order.
// A signal while the start waits for a room that is slow to say "ready": the start is cancelled,
// the room left and its socket closed in order.
const bool kEndChildRegistered = test::register_child_test(
    kChildVariable, "ZubctlLiveEndChild", "the_end_of_input_and_a_signal_during_a_start_end_the_recording",
    [] {
        {
            SCOPED_TRACE("the end of the script's input");
            SignalledRecording recording;
            ASSERT_NO_FATAL_FAILURE(
                recording.start(ScriptFrom::standard_input, "start_transcription {\"meetingId\":\"m1\"}\n"));
            recording.expect_ended_in_order([](test::Child& zubctl) { zubctl.close_input(); }, 0, true);
        }
        for (int signal : {SIGTERM, SIGINT}) {
            SCOPED_TRACE(signal == SIGTERM ? "SIGTERM during the start" : "SIGINT during the start");
            SignalledRecording recording;
            test::WsReply slow = test::WsReply::room(16'000);
            slow.ready.reset();  // never says "ready": the start waits for it
            ASSERT_NO_FATAL_FAILURE(
                recording.start(ScriptFrom::standard_input, "start_transcription {\"meetingId\":\"m1\"}\n", slow));
            recording.expect_ended_in_order([signal](test::Child& zubctl) { zubctl.signal(signal); }, 128 + signal,
                                            false);
        }
    },
    __FILE__, __LINE__);

TEST(ZubctlLive, a_recording_survives_an_adoption_and_a_duplicate_sweep_with_every_segment_once) {
    test::expect_child_passes_in_private_keyring(kChildVariable, "ZubctlLiveSyncChild");
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The meeting's segments as zubctl has stored them so far, read-only so the test never takes the
// database's write lock from the running process (-1 while the database cannot be read).
int segments_stored(const test::TempDir& data, const std::string& meeting) {
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2((data.path() / "zub.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM transcript_segments WHERE meeting_id = ?1", -1, &stmt,
                               nullptr) == SQLITE_OK) {
            sqlite3_bind_text(stmt, 1, meeting.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(stmt) == SQLITE_ROW) count = sqlite3_column_int(stmt, 0);
        }
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return count;
}

// The same recording with the sync worker running beside it in the background (a pass every
// 200 ms, the room sweep every tenth): while the meeting "m" is recorded, the server answers that
// it holds the meeting under "servidor" and a sweep finds a second local copy of its room with
// overlapping segments; once the recording ends, the meeting takes the server's id and every
// segment is stored once and uploaded once.
void recording_survives_adoption_and_sweep() {
    test::PulseDaemon pulse;
    ASSERT_TRUE(pulse.ok()) << pulse.why();
    test::FakeBackend server;
    test::FakeLiveRooms live_rooms(server);
    test::FakeRooms rooms(server);
    test::FakeSync sync(server);
    test::TempDir data;
    prepare_recording(server, live_rooms, data, "m", "sala", 5'000);
    sync.room("sala", json::object());
    {
        // The second local copy of the room, with more segments (three of them the same as the
        // recording's), stored as they came from the room, each with the room's number. The
        // sweep may merge it into the recording before or after the room sends the recording
        // its first lines: either way each line is stored once.
        auto store = open_store(data.path());
        ASSERT_TRUE(store);
        Meeting copy;
        copy.id = "copia";
        copy.title = "Reunião";
        copy.startedAtMs = 1'000;
        ASSERT_TRUE(insert_meeting(**store, copy).has_value());
        ASSERT_TRUE(set_live_meeting_id(**store, "copia", "sala").has_value());
        for (int i = 2; i < 10; ++i) {
            ASSERT_TRUE(upsert_room_segment(**store, "copia", i + 1, 1'000 * i, "fala " + std::to_string(i), "A",
                                            std::nullopt, false)
                            .has_value());
        }
    }

    auto script = data.path() / "script.txt";
    test::write_file(script,
                     "start_transcription {\"meetingId\":\"m\"}\n"
                     "# the test speaks in the room and the background passes meet the server's answer\n"
                     "wait 10s\n"
                     "stop_transcription\n"
                     "# the passes after the recording adopt the server's id and upload under it\n"
                     "wait 8s\n");
    ToneOnTheMicrophone tone(pulse);
    test::Child zubctl(
        {test::zubctl_path().string(), "--data-dir", data.path().string(), "--backend", server.base_url(), "--timeout",
         "30", "--background", "--sync-pause", "200", "--script", script.string()},
        test::inherited_environment());
    ASSERT_TRUE(zubctl.started());
    ASSERT_TRUE(zubctl.wait_for_output("\"command\":\"start_transcription\"", 30s)) << zubctl.output();
    auto room = server.next_ws_session(10s);
    ASSERT_TRUE(room) << zubctl.output();
    // The join links the meeting to its room with an upload of its own; let it finish first. From
    // then on the server holds the meeting under "servidor" and answers every record of "m" so.
    ASSERT_TRUE(wait_until(
        [&] { return std::ranges::any_of(sync.records(), [](const json& r) { return r.value("id", "") == "m"; }); },
        30s))
        << zubctl.output();
    const auto duplicate = test::Reply::json(json{{"error", "copia_duplicada"}, {"existingId", "servidor"}}, 409);
    for (int i = 0; i < 1000; ++i) sync.record_reply("m", duplicate);
    auto records_of_m = [&] {
        return std::ranges::count_if(sync.records(), [](const json& r) { return r.value("id", "") == "m"; });
    };
    const auto records_before = records_of_m();

    std::vector<std::string> said;
    auto say = [&](int from, int to, int stored) {
        for (int i = from; i < to; ++i) {
            said.push_back("fala " + std::to_string(i));
            room->send_json({{"type", "segment"}, {"text", said.back()}, {"seq", i + 1}, {"speaker", "A"}});
        }
        ASSERT_TRUE(wait_until([&] { return segments_stored(data, "m") >= stored; }, 30s)) << zubctl.output();
    };
    say(0, 5, 5);
    // A sweep while recording deletes the copy and brings its new segments into the recording.
    ASSERT_TRUE(wait_until([&] { return !rooms.deleted_copies().empty(); }, 30s)) << zubctl.output();
    EXPECT_EQ(rooms.deleted_copies(), (std::vector<std::string>{"copia"}));
    for (int i = 5; i < 10; ++i) said.push_back("fala " + std::to_string(i));  // brought by the copy
    say(10, 13, 13);
    // A pass while recording meets the server's answer and leaves the recording under its own id.
    ASSERT_TRUE(wait_until([&] { return records_of_m() > records_before; }, 30s)) << zubctl.output();
    ASSERT_EQ(zubctl.output().find("\"command\":\"stop_transcription\""), std::string::npos)
        << "the sweep came after the recording; the script's wait is too short for this machine";

    std::sort(said.begin(), said.end());
    ASSERT_TRUE(wait_until([&] { return sync.seqs("servidor").size() >= said.size(); }, 60s))
        << zubctl.output() << " records " << sync.records().size();
    auto status = zubctl.wait_exit(60s);
    ASSERT_TRUE(status.has_value()) << zubctl.output();
    EXPECT_EQ(*status, 0) << zubctl.output();

    auto store = open_store(data.path());
    ASSERT_TRUE(store);
    EXPECT_FALSE(meeting_by_id(**store, "m").value().has_value());
    EXPECT_FALSE(meeting_by_id(**store, "copia").value().has_value());
    ASSERT_TRUE(meeting_by_id(**store, "servidor").value().has_value());
    std::vector<std::string> texts;
    std::set<std::int64_t> ids;
    const auto rows = transcript(**store, "servidor").value();
    for (const auto& s : rows) {
        texts.push_back(s.text);
        ids.insert(s.id);
    }
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, said);
    EXPECT_FALSE(is_queued(**store, "servidor").value());
    auto seqs = sync.seqs("servidor");
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "a segment was uploaded twice";
    EXPECT_EQ(std::set<std::int64_t>(seqs.begin(), seqs.end()), ids);
}

const bool kSyncChildRegistered =
    test::register_child_test(kChildVariable, "ZubctlLiveSyncChild", "recording_survives_adoption_and_sweep",
                              recording_survives_adoption_and_sweep, __FILE__, __LINE__);

}  // namespace
}  // namespace zub

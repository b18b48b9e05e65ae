// A live transcription from end to end on real parts: a private PulseAudio daemon (a pipe source
// "mic" fed with a speech-like signal, a null sink "speaker" whose monitor is the system audio),
// the App on the real PulseAudio backend, the backend's join and check-in routes, and a room on
// 127.0.0.1 that takes the audio frames and sends segments back. Start, audio, segments, a dropped
// room and stop are checked as the room and the interface see them.
//
// The audio is compared by correlation and energy, never sample by sample: the capture resamples
// 48 kHz to the room's 16 kHz, the microphone gain is 2.2 with saturation, and the sound server
// adds its own latency, so the exact samples cannot be predicted; their shape and level can.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio_backend.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_live_rooms.hpp"
#include "support/pulse_daemon.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::eventually;

constexpr int kDeviceRate = 48'000;  // the pipe source's rate
constexpr int kRoomRate = 16'000;    // the rate the room asks for
constexpr int kRatio = kDeviceRate / kRoomRate;
constexpr double kMicGain = 2.2;
constexpr int kPeriod = kRoomRate;  // the speech-like signal repeats every second
constexpr double kToneHz = 2'000;   // played on the speaker; the speech has no energy there
constexpr double kToneAmplitude = 5'000;

// One second of a speech-like signal, repeated: syllables of 80 to 200 ms with gaps of 20 to
// 60 ms, each with its own loudness, a smooth envelope and three partials (200, 500, 900 Hz). The
// loudest syllables exceed full scale once the microphone gain is applied, so saturation shows.
class Speech {
public:
    Speech() {
        std::uint32_t seed = 12345;
        auto next = [&seed](int lo, int hi) {
            seed = seed * 1664525u + 1013904223u;
            return lo + static_cast<int>((seed >> 8) % static_cast<std::uint32_t>(hi - lo + 1));
        };
        int at = 0;
        while (at < kDeviceRate) {
            int length = next(80, 200) * kDeviceRate / 1000;
            int gap = next(20, 60) * kDeviceRate / 1000;
            syllables_.push_back({at, std::min(at + length, kDeviceRate), next(40, 100) / 100.0});
            at += length + gap;
        }
    }
    /// The sample at index `i` of the 48 kHz stream (any index; the signal repeats).
    double at48(std::int64_t i) const {
        std::int64_t in_period = i % kDeviceRate;
        double t = static_cast<double>(i) / kDeviceRate;
        for (const auto& s : syllables_) {
            if (in_period < s.begin || in_period >= s.end) continue;
            double x = static_cast<double>(in_period - s.begin) / static_cast<double>(s.end - s.begin);
            double envelope = std::sin(M_PI * x);
            return 30'000 * s.loudness * envelope *
                   (0.6 * std::sin(2 * M_PI * 200 * t) + 0.3 * std::sin(2 * M_PI * 500 * t) +
                    0.1 * std::sin(2 * M_PI * 900 * t));
        }
        return 0;
    }

private:
    struct Syllable {
        int begin;
        int end;
        double loudness;
    };
    std::vector<Syllable> syllables_;
};

// Writes the speech into the pipe source in real time, 20 ms at a time, until stopped.
class MicFeeder {
public:
    MicFeeder(test::PulseDaemon& pulse, const Speech& speech)
        : thread_([this, &pulse, &speech] {
              std::int64_t index = 0;
              auto next = std::chrono::steady_clock::now();
              std::vector<std::int16_t> block(kDeviceRate / 50);
              while (!stop_) {
                  for (std::size_t k = 0; k < block.size(); ++k)
                      block[k] = static_cast<std::int16_t>(std::lround(speech.at48(index + static_cast<int>(k))));
                  // A full FIFO keeps the block for the next turn.
                  if (pulse.write_samples("mic", block)) index += static_cast<std::int64_t>(block.size());
                  next += 20ms;
                  std::this_thread::sleep_until(next);
              }
          }) {}
    ~MicFeeder() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The samples of the binary frames from `first` on, decoded as 16-bit little-endian.
std::vector<std::int16_t> audio_of(const std::vector<test::WsFrame>& frames, std::size_t first = 0) {
    std::vector<std::int16_t> samples;
    for (std::size_t i = first; i < frames.size(); ++i) {
        if (!frames[i].binary) continue;
        const auto& d = frames[i].data;
        for (std::size_t b = 0; b + 1 < d.size(); b += 2)
            samples.push_back(static_cast<std::int16_t>(static_cast<std::uint8_t>(d[b]) |
                                                        (static_cast<std::uint8_t>(d[b + 1]) << 8)));
    }
    return samples;
}

std::size_t binary_count(const std::vector<test::WsFrame>& frames) {
    return static_cast<std::size_t>(std::ranges::count_if(frames, [](const auto& f) { return f.binary; }));
}

// What the room should hear of the microphone alone, one period at 16 kHz: the speech times the
// gain, saturated.
std::vector<double> expected_mic(const Speech& speech) {
    std::vector<double> e(kPeriod);
    for (int k = 0; k < kPeriod; ++k)
        e[k] = std::clamp(kMicGain * speech.at48(std::int64_t{k} * kRatio), -32768.0, 32767.0);
    return e;
}

struct Match {
    double correlation = 0;  ///< normalised, at the best alignment
    double level = 0;        ///< RMS of what arrived / RMS of what was expected there
};

// The best normalised correlation of `window` with the expected periodic signal over every
// alignment within one period.
Match best_match(std::span<const std::int16_t> window, const std::vector<double>& expected) {
    double energy = 0;
    for (auto s : window) energy += double(s) * s;
    Match best;
    if (energy == 0) return best;
    for (int lag = 0; lag < kPeriod; ++lag) {
        double dot = 0;
        double e2 = 0;
        for (std::size_t i = 0; i < window.size(); ++i) {
            double e = expected[(i + static_cast<std::size_t>(lag)) % kPeriod];
            dot += e * window[i];
            e2 += e * e;
        }
        if (e2 == 0) continue;
        double c = dot / std::sqrt(energy * e2);
        if (c > best.correlation) best = {c, std::sqrt(energy / e2)};
    }
    return best;
}

// The amplitude of the `hz` component of `window` (a bin-centred tone reads its own amplitude).
double tone_amplitude(std::span<const std::int16_t> window, double hz) {
    std::complex<double> sum = 0;
    for (std::size_t i = 0; i < window.size(); ++i)
        sum += double(window[i]) * std::polar(1.0, -2 * M_PI * hz * static_cast<double>(i) / kRoomRate);
    return 2 * std::abs(sum) / static_cast<double>(window.size());
}

std::vector<std::int16_t> tone(double seconds) {
    std::vector<std::int16_t> t(static_cast<std::size_t>(seconds * kDeviceRate));
    for (std::size_t i = 0; i < t.size(); ++i)
        t[i] = static_cast<std::int16_t>(std::lround(kToneAmplitude * std::sin(2 * M_PI * kToneHz * i / kDeviceRate)));
    return t;
}

json state_of(const std::string& payload) {
    return json::parse(payload);
}

class LiveEndToEnd : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(pulse.ok()) << pulse.why(); }

    test::PulseDaemon pulse;  // first: the App's sound server is this daemon
    test::FakeBackend server;
    test::FakeLiveRooms rooms{server};
    test::TestApp app{[this] {
        auto o = test::backend_options(server);
        o.audio = platform::make_system_audio();
        o.settings.room_ready_timeout = 3s;
        o.settings.room_connect_timeout = 3s;
        o.settings.live_join_timeout = 3s;
        o.settings.live_checkin_timeout = 3s;
        o.settings.live_leave_timeout = 3s;
        return o;
    }()};
    Speech speech;

    std::string room_url() const { return "ws://127.0.0.1:" + std::to_string(server.port()) + "/room"; }
    test::Reply join_reply() const {
        return test::Reply::json({{"liveMeetingId", "sala-1"},
                                  {"heartbeatMs", 1000},
                                  {"audio", {{"url", room_url()}, {"token", "t-sala-1"}}}});
    }
    std::size_t events_named(std::string_view name) { return app.events().named(name).size(); }
    int closed_session_rows() {
        sqlite3* db = nullptr;
        int n = -1;
        if (sqlite3_open_v2((app.data_dir() / "zub.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(
                    db, "SELECT count(*) FROM stt_sessions WHERE meeting_id = 'm1' AND closed_at_ms IS NOT NULL", -1,
                    &stmt, nullptr) == SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                n = sqlite3_column_int(stmt, 0);
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return n;
    }
};

TEST_F(LiveEndToEnd, a_recording_streams_the_mix_stores_each_segment_once_survives_a_dropped_room_and_ends_cleanly) {
    test::sign_in_directly(app, server.identity(), 3600s);
    Meeting meeting;
    meeting.id = "m1";
    meeting.title = "Reunião de teste";
    meeting.startedAtMs = 1;
    ASSERT_TRUE(insert_meeting(*app.app().state<Store>(), meeting));
    server.route_room("/room", "t-sala-1", test::WsReply::room(kRoomRate));
    rooms.script_join({join_reply(), join_reply()});
    MicFeeder feeder(pulse, speech);

    // ---- start: the join, the hints first, "transcription:state" recording ----
    auto started = app.invoke("start_transcription", {{"meetingId", "m1"}, {"language", "pt"}});
    ASSERT_TRUE(started) << started.error().code;
    EXPECT_EQ((*started)["recording"], true) << *started;
    EXPECT_EQ((*started)["meetingId"], "m1");
    EXPECT_EQ((*started)["systemAudio"], true) << "the null sink's monitor is the system audio";
    EXPECT_TRUE((*started)["clockOriginMs"].is_number_integer());

    auto joins = rooms.joins();
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(joins[0]["title"], "Reunião de teste");
    EXPECT_EQ(joins[0]["canCaptureSystem"], true);
    EXPECT_EQ(joins[0]["sendsAudio"], true);

    auto room = server.next_ws_session(5s);
    ASSERT_TRUE(room);
    ASSERT_TRUE(room->wait_frames(1));
    auto first = room->frames()[0];
    ASSERT_FALSE(first.binary) << "the hints go before any audio";
    const std::string hints = first.data;
    EXPECT_EQ(json::parse(hints)["type"], "hints");

    auto states = app.events().named("transcription:state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(state_of(states[0].payload), *started);

    // ---- audio: about 50 frames a second of 20 ms, shaped and scaled like the microphone ----
    std::this_thread::sleep_for(500ms);  // the sound server's first latency settles
    std::size_t frames_before = binary_count(room->frames());
    auto counted_from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(2s);
    std::size_t frames_after = binary_count(room->frames());
    double per_second = static_cast<double>(frames_after - frames_before) /
                        std::chrono::duration<double>(std::chrono::steady_clock::now() - counted_from).count();
    EXPECT_GT(per_second, 40);
    EXPECT_LT(per_second, 60);
    for (const auto& f : room->frames()) {
        if (f.binary) {
            EXPECT_EQ(f.data.size(), 2u * kRoomRate / 50) << "one 20 ms chunk per frame";
        }
    }

    const auto expected = expected_mic(speech);
    auto heard = audio_of(room->frames());
    ASSERT_GE(heard.size(), 3u * kRoomRate / 2);
    std::vector<Match> matches;
    for (int w = 0; w < 3; ++w) {
        std::span<const std::int16_t> window(heard.data() + heard.size() - (w + 1) * 5000, 4000);
        matches.push_back(best_match(window, expected));
    }
    std::ranges::sort(matches, {}, &Match::correlation);
    EXPECT_GT(matches[1].correlation, 0.9) << "the microphone's speech is what the room hears";
    EXPECT_GT(matches[1].level, 0.9) << "gain 2.2 on the microphone";
    EXPECT_LT(matches[1].level, 1.1) << "gain 2.2 on the microphone";
    EXPECT_GT(std::ranges::count_if(heard, [](std::int16_t s) { return s == 32767 || s == -32768; }), 0)
        << "the loudest syllables saturate";

    // The speaker's tone joins the microphone's speech in the same frames: the mix.
    std::size_t mark = room->frames().size();
    std::thread player([&] { pulse.play_on_speaker(tone(1.5)); });
    player.join();
    std::this_thread::sleep_for(300ms);
    auto mixed = audio_of(room->frames(), mark);
    ASSERT_GE(mixed.size(), std::size_t{kRoomRate});
    double loudest_tone = 0;
    std::size_t tone_at = 0;
    for (std::size_t at = 0; at + 1600 <= mixed.size(); at += 800) {
        double a = tone_amplitude(std::span(mixed).subspan(at, 1600), kToneHz);
        if (a > loudest_tone) {
            loudest_tone = a;
            tone_at = at;
        }
    }
    EXPECT_GT(loudest_tone, 0.6 * kToneAmplitude) << "the system audio is in the mix at gain 1.0";
    EXPECT_LT(loudest_tone, 1.4 * kToneAmplitude) << "the system audio is in the mix at gain 1.0";
    std::size_t from = std::min(tone_at, mixed.size() - 4000);
    EXPECT_GT(best_match(std::span(mixed).subspan(from, 4000), expected).correlation, 0.6)
        << "the speech is still there under the tone";

    // ---- segments: five, one repeat and one replay → five rows, five events ----
    const std::vector<std::string> texts = {"bom dia a todos", "vamos começar", "primeiro ponto da pauta",
                                            "alguma dúvida", "então seguimos"};
    for (std::size_t i = 0; i < texts.size(); ++i)
        room->send_json({{"type", "segment"}, {"text", texts[i]}, {"seq", i + 1}, {"speaker", "A"}});
    room->send_json({{"type", "segment"}, {"text", texts[1]}, {"seq", 2}, {"speaker", "A"}});
    room->send_json({{"type", "segment"}, {"text", texts[3]}, {"seq", 4}, {"replay", true}});
    ASSERT_TRUE(eventually([&] { return events_named("transcription:segment") >= texts.size(); }, 5s));
    std::this_thread::sleep_for(300ms);
    auto segment_events = app.events().named("transcription:segment");
    ASSERT_EQ(segment_events.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        auto p = json::parse(segment_events[i].payload);
        EXPECT_EQ(p["text"], texts[i]);
        EXPECT_EQ(p["meetingId"], "m1");
        EXPECT_EQ(p["source"], "them");
    }
    auto listed = app.invoke("list_transcript", {{"meetingId", "m1"}});
    ASSERT_TRUE(listed) << listed.error().code;
    std::vector<std::string> stored;
    for (const auto& row : *listed) stored.push_back(row["text"]);
    std::ranges::sort(stored);
    auto wanted = texts;
    std::ranges::sort(wanted);
    EXPECT_EQ(stored, wanted);

    // ---- the room drops: "sala_caiu", a new join, the hints again, the audio resumes ----
    room->reset();
    ASSERT_TRUE(eventually([&] { return events_named("transcription:failed") >= 1; }, 5s));
    EXPECT_EQ(json::parse(app.events().named("transcription:failed")[0].payload),
              (json{{"source", "them"}, {"reason", "sala_caiu"}}));
    auto again = server.next_ws_session(15s);
    ASSERT_TRUE(again) << "the recording did not reconnect";
    EXPECT_EQ(rooms.joins().size(), 2u);
    ASSERT_TRUE(again->wait_frames(1));
    ASSERT_FALSE(again->frames()[0].binary);
    EXPECT_EQ(again->frames()[0].data, hints) << "the same hints go first on the new connection";
    ASSERT_TRUE(eventually([&] { return binary_count(again->frames()) >= 25; }, 3s)) << "the audio resumes";
    ASSERT_TRUE(eventually([&] { return events_named("transcription:reconnected") == 1; }, 3s));
    EXPECT_EQ(json::parse(app.events().named("transcription:reconnected")[0].payload), "m1");
    EXPECT_GE(events_named("transcription:resumed"), 1u);
    EXPECT_EQ(events_named("transcription:state"), 1u) << "a reconnection is not a new recording";

    // ---- stop: idle state, the client's close frame, the session row closed, the room left ----
    auto stopped = app.invoke("stop_transcription");
    ASSERT_TRUE(stopped) << stopped.error().code;
    auto stopped_at = std::chrono::steady_clock::now();
    const json idle = {
        {"recording", false}, {"meetingId", nullptr}, {"clockOriginMs", nullptr}, {"systemAudio", false}};
    EXPECT_EQ(*stopped, idle);
    states = app.events().named("transcription:state");
    ASSERT_EQ(states.size(), 2u);
    EXPECT_EQ(state_of(states[1].payload), idle);
    ASSERT_TRUE(again->wait_ended(5s));
    EXPECT_TRUE(again->client_closed()) << "the recording closes the socket itself";
    EXPECT_TRUE(eventually([&] { return closed_session_rows() == 1; }, 5s));
    ASSERT_TRUE(eventually([&] { return rooms.leaves("sala-1") == 1; }, 10s)) << "the room was never left";
    auto left_after = std::chrono::steady_clock::now() - stopped_at;
    EXPECT_GE(left_after, 2s) << "the room is let go only after its idle delay";
    EXPECT_EQ(events_named("transcription:segment"), texts.size());
}

}  // namespace
}  // namespace zub

// Channels on a scripted sound server with a shortened clock: device choice and fall-back, level
// ticks, the reopen timeline, give-up, and how a channel stops.
#include <gtest/gtest.h>

#include <thread>

#include "audio/capture.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace zub::audio {
namespace {

using namespace std::chrono_literals;
using platform::AudioDirection;

// Ticks of 4 ms, reopen pauses of 25 ms.
constexpr double kScale = 0.05;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
    return test::eventually(pred, limit);
}

// Counts records whose message equals the text exactly, so a test can tell one log line from
// several, which `has` cannot.
int count_lines(const log::Capture& logs, std::string_view message) {
    int n = 0;
    for (const auto& r : logs.records()) n += r.message == message;
    return n;
}

// Opens channels directly, without the app's registered states; a test that needs an
// `AudioMonitor` makes its own. The scale is a constructor argument so that a derived fixture can
// stretch time. `downs` and `levels` count the events emitted since the app was made, so tests
// compare them with an earlier reading where that matters.
class CaptureTest : public ::testing::Test {
protected:
    explicit CaptureTest(double scale = kScale)
        : t(test::TestAppOptions{.register_states = false, .clock = std::make_shared<test::ScaledClock>(scale)}) {}

    test::TestApp t;
    platform::ScriptedAudio& audio = *t.scripted_audio();
    log::Capture logs;

    std::size_t downs() { return t.events().named(kChannelDown).size(); }
    std::size_t levels() { return t.events().named(kAudioLevel).size(); }
};

TEST_F(CaptureTest, a_running_mic_reports_its_level_and_silence_every_tick) {
    auto handle = open_audio_capture(t.app(), {}, false, std::nullopt);
    ASSERT_TRUE(handle);
    EXPECT_EQ(audio.open_streams("scripted:mic"), 1);
    ASSERT_TRUE(eventually([&] { return levels() >= 3; }));
    auto first = nlohmann::json::parse(t.events().named(kAudioLevel).front().payload);
    EXPECT_EQ(first["channel"], "mic");
    EXPECT_EQ(first["level"], 0.0);
    // The very first report already counts one whole tick of silence. The 80 ms are in the
    // channel's own time; at scale 0.05 they last 4 ms of real time.
    EXPECT_EQ(first["silentMs"], 80);
    // One loud sample anywhere in the window sets its level and ends the silence.
    std::size_t before = levels();
    while (levels() < before + 2) audio.deliver("scripted:mic", {0.0f, 0.0f, -0.6f, 0.1f});
    // Levels of 0 are skipped in the loop, so without this flag the test would pass even if no
    // loud tick had been reported.
    bool seen = false;
    for (const auto& e : t.events().named(kAudioLevel)) {
        auto p = nlohmann::json::parse(e.payload);
        if (p["level"].get<float>() > 0.0f) {
            // The level is the largest absolute value of the window: -0.6 gives 0.6, ahead of 0.1.
            EXPECT_FLOAT_EQ(p["level"].get<float>(), 0.6f);
            EXPECT_EQ(p["silentMs"], 0);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    handle->stop();
    // `stop` only asks the channel to end. The stream closes later, so the test polls instead of
    // checking at once.
    ASSERT_TRUE(eventually([&] { return audio.open_streams("scripted:mic") == 0; }));
}

TEST_F(CaptureTest, blocks_reach_the_sink_as_16_bit_mono_at_the_target_rate) {
    auto [tx, rx] = async::channel<CaptureBlock>(kCaptureQueueBlocks);
    auto handle = open_audio_capture(t.app(), {}, false, CaptureSink{tx, 16'000, 1.0f});
    ASSERT_TRUE(handle);
    audio.deliver("scripted:mic", std::vector<float>(960, 0.5f));  // 480 stereo frames at 48 kHz
    // The block is read without waiting: delivery converts and queues it before returning.
    auto block = rx.try_recv();
    ASSERT_TRUE(block);
    // 480 frames at 48 kHz become 480 / 3 = 160 samples at 16 kHz. The value 0.5 x 32767 = 16383.5
    // is cut to 16383, not rounded up.
    EXPECT_EQ(block->size(), 160u);
    EXPECT_EQ(block->front(), 16383);
}

TEST_F(CaptureTest, device_choice_falls_back_to_the_default_and_fails_with_the_right_code) {
    // The extra microphone is not the default, so the stream that gets opened shows whether the
    // choice was honoured or replaced.
    audio.add_device({"scripted:usb", "USB", AudioDirection::input}, {44'100, 1, platform::SampleFormat::f32, "f32"});
    struct Case {
        const char* name;
        std::function<void()> script;
        AudioSettings choice;
        bool system;
        std::optional<AudioError> error;
        std::string opened;
        const char* warning;
    } cases[] = {
        {"chosen device", [] {}, {"scripted:usb", {}}, false, {}, "scripted:usb", nullptr},
        {"missing choice uses the default",
         [] {},
         {"scripted:gone", {}},
         false,
         {},
         "scripted:mic",
         "dispositivo escolhido indisponível; usando o padrão do sistema"},
        {"unreadable format of the choice tries the default",
         [&] { audio.fail_format("scripted:usb", "ocupado"); },
         {"scripted:usb", {}},
         false,
         {},
         "scripted:mic",
         "microfone escolhido não abriu; tentando o padrão do sistema"},
        {"no input at all",
         [&] { audio.set_default(AudioDirection::input, std::nullopt); },
         {},
         false,
         AudioError::NoInput,
         "",
         nullptr},
        {"system records the default output", [] {}, {}, true, {}, "scripted:speaker", nullptr},
        {"no output at all",
         [&] { audio.set_default(AudioDirection::output, std::nullopt); },
         {},
         true,
         AudioError::NoOutput,
         "",
         nullptr},
        {"output format unreadable",
         [&] { audio.fail_format("scripted:speaker", "x"); },
         {},
         true,
         AudioError::Open,
         "",
         nullptr},
        {"first open fails",
         [&] { audio.fail_next_opens(1); },
         {},
         false,
         AudioError::Open,
         "",
         "não deu para abrir o stream de áudio"},
        {"first start fails",
         [&] { audio.fail_next_starts(1); },
         {},
         false,
         AudioError::Open,
         "",
         "não deu para iniciar o stream de áudio"},
    };
    // All cases share one scripted server, so the defaults and the captured logs are put back
    // before each script changes them. Without that, a case that removes the default input would
    // spoil those after it.
    for (const auto& c : cases) {
        audio.set_default(AudioDirection::input, "scripted:mic");
        audio.set_default(AudioDirection::output, "scripted:speaker");
        audio.fail_format("scripted:usb", "");
        audio.fail_format("scripted:speaker", "");
        logs.clear();
        c.script();
        // `opens` counts over the server's whole life and several cases open the same device, so
        // the check is for exactly one more than before.
        int before = c.opened.empty() ? 0 : audio.opens(c.opened);
        auto handle = open_audio_capture(t.app(), c.choice, c.system, std::nullopt);
        // A failure of the first open or start goes straight back to the caller; reopening is for
        // channels that were already running.
        if (c.error) {
            ASSERT_FALSE(handle) << c.name;
            EXPECT_EQ(handle.error(), *c.error) << c.name;
        } else {
            ASSERT_TRUE(handle) << c.name;
            EXPECT_EQ(audio.opens(c.opened), before + 1) << c.name;
            handle->stop();
        }
        // A null warning means the case makes no claim about the log, not that the log must be
        // empty.
        if (c.warning) {
            EXPECT_TRUE(logs.has(c.warning)) << c.name;
        }
    }
}

TEST_F(CaptureTest, a_failed_silent_stream_is_reopened_five_times_then_given_up_once) {
    auto handle = open_audio_capture(t.app(), {}, false, std::nullopt);
    ASSERT_TRUE(handle);
    // The device is removed before the stream fails; otherwise the first reopen could succeed and
    // the attempts would not be used up.
    audio.set_present("scripted:mic", false);
    // Read before the failure is triggered, so each tick reported after the failure is included in
    // the difference.
    const std::size_t levels_at_failure = levels();
    audio.fail_streams("scripted:mic", "o dispositivo sumiu");
    // The first reopen comes only once the stall passed 919 ms: at least 12 level ticks of 80 ms
    // are reported after the failure and before it, however slowly the machine runs.
    ASSERT_TRUE(eventually([&] { return audio.opens("scripted:mic") >= 2; }));
    EXPECT_GE(levels() - levels_at_failure, 12u);
    ASSERT_TRUE(eventually([&] { return downs() == 1; }));
    // One successful open at the start plus five failed attempts. The counter includes attempts on
    // an absent device.
    EXPECT_EQ(audio.opens("scripted:mic"), 1 + 5);
    // The reopening is announced once for the whole series, not once per attempt, and giving up is
    // logged once too.
    EXPECT_EQ(count_lines(logs, "o canal errou e parou de entregar — reabrindo"), 1);
    EXPECT_EQ(count_lines(logs, "desisti deste canal — ele não volta"), 1);
    auto down = nlohmann::json::parse(t.events().named(kChannelDown).front().payload);
    EXPECT_EQ(down,
              (nlohmann::json{{"channel", "mic"}, {"device", "Microfone de teste"}, {"error", kChannelDownError}}));
    // Two reopen pauses of real time, enough for a second report to show up if the channel went on
    // after giving up.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(downs(), 1u);
}

TEST_F(CaptureTest, a_device_that_comes_back_within_the_window_is_reopened) {
    auto handle = open_audio_capture(t.app(), {}, false, std::nullopt);
    ASSERT_TRUE(handle);
    audio.set_present("scripted:mic", false);
    audio.fail_streams("scripted:mic", "o dispositivo sumiu");
    // The count of 3 is the first open plus two failed reopens. The device returns while some of
    // the five attempts are left.
    ASSERT_TRUE(eventually([&] { return audio.opens("scripted:mic") >= 3; }));
    audio.set_present("scripted:mic", true);
    ASSERT_TRUE(eventually([&] { return logs.has("canal reaberto"); }));
    EXPECT_EQ(audio.open_streams("scripted:mic"), 1);
    // The text is checked up to `tentativa=` and no further, because the attempt that succeeds
    // depends on timing.
    EXPECT_NE(logs.text().find("canal reaberto channel=mic device=Microfone de teste tentativa="), std::string::npos);
    // Four pauses of 25 ms, in which a channel that had wrongly kept counting towards giving up
    // would have reported it.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(downs(), 0u);
}

TEST_F(CaptureTest, a_chosen_device_that_goes_away_is_replaced_by_the_default_at_the_reopen) {
    audio.add_device({"scripted:headset", "Headset", AudioDirection::input},
                     {16'000, 1, platform::SampleFormat::f32, "f32"});
    auto handle = open_audio_capture(t.app(), {"scripted:headset", {}}, false, std::nullopt);
    ASSERT_TRUE(handle);
    ASSERT_EQ(audio.open_streams("scripted:headset"), 1);
    // Only the chosen headset goes away. The default microphone stays present, so the first reopen
    // already has somewhere to go.
    audio.set_present("scripted:headset", false);  // unplugged
    audio.fail_streams("scripted:headset", "o dispositivo sumiu");
    ASSERT_TRUE(eventually([&] { return audio.open_streams("scripted:mic") == 1; }));
    EXPECT_EQ(audio.opens("scripted:headset"), 1);  // the gone name is not retried
    EXPECT_TRUE(logs.has("o canal passou para outro dispositivo"));
    EXPECT_NE(logs.text().find("canal reaberto channel=mic device=Microfone de teste"), std::string::npos)
        << logs.text();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(downs(), 0u);
}

TEST_F(CaptureTest, a_stream_that_errs_but_keeps_delivering_is_not_reopened) {
    auto handle = open_audio_capture(t.app(), {}, false, std::nullopt);
    ASSERT_TRUE(handle);
    // An error alone does not trigger a reopen; deliveries have to stop as well. The loop delivers
    // about every millisecond for 150 ms, nearly three times the stall limit, so the stall does
    // not build up.
    audio.fail_streams("scripted:mic", "soluço");
    auto until = std::chrono::steady_clock::now() + 150ms;  // more than the ~52 ms stall limit
    while (std::chrono::steady_clock::now() < until) {
        audio.deliver("scripted:mic", {0.1f, 0.1f});
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(audio.opens("scripted:mic"), 1);
    EXPECT_FALSE(logs.has("o canal errou e parou de entregar — reabrindo"));
}

TEST_F(CaptureTest, a_silent_device_without_an_error_is_never_reopened) {
    auto handle = open_audio_capture(t.app(), {}, false, std::nullopt);
    ASSERT_TRUE(handle);
    // Twenty ticks are 1600 ms of channel time, well past the 919 ms that lead to a reopen after
    // an error. Silence without an error must be reported and nothing more.
    ASSERT_TRUE(eventually([&] { return levels() >= 20; }));
    EXPECT_EQ(audio.opens("scripted:mic"), 1);
    auto last = nlohmann::json::parse(t.events().named(kAudioLevel).back().payload);
    // The last event may be later than the twentieth, so the silence is at least 1600 ms, not
    // exactly that.
    EXPECT_GE(last["silentMs"].get<int>(), 20 * 80);
}

TEST_F(CaptureTest, stopping_ends_the_channel_within_a_tick) {
    auto handle = open_audio_capture(t.app(), {}, false, std::nullopt);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(eventually([&] { return levels() >= 1; }));
    handle->stop();
    ASSERT_TRUE(eventually([&] { return audio.open_streams("scripted:mic") == 0; }, 500ms));
    std::size_t after = levels();
    // About seven ticks of 4 ms. A channel still running would have added levels in that time.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(levels(), after);
}

TEST_F(CaptureTest, dropping_every_copy_of_the_handle_stops_the_channel) {
    {
        auto handle = open_audio_capture(t.app(), {}, false, std::nullopt);
        ASSERT_TRUE(handle);
        // Both handles refer to the same channel: the copy opens no second stream. When the block
        // ends both are gone, and losing the last one stops the channel without a call to `stop`.
        auto copy = *handle;
        EXPECT_EQ(audio.open_streams("scripted:mic"), 1);
    }
    EXPECT_TRUE(eventually([&] { return audio.open_streams("scripted:mic") == 0; }, 500ms));
}

// Reopen pauses of 250 ms: the stop that follows the first reopen lands among the attempts even when
// a loaded machine holds the test back for a while.
class RoomyCaptureTest : public CaptureTest {
protected:
    // At scale 0.5 a pause lasts ten times as long as in the base fixture, 250 ms instead of 25,
    // and a tick 40 ms.
    RoomyCaptureTest() : CaptureTest(0.5) {}
};

TEST_F(RoomyCaptureTest, a_channel_stopped_during_its_reopen_attempts_does_not_report_channel_down) {
    auto handle = open_audio_capture(t.app(), {}, false, std::nullopt);
    ASSERT_TRUE(handle);
    audio.set_present("scripted:mic", false);
    audio.fail_streams("scripted:mic", "o dispositivo sumiu");
    // The first open and one failed attempt have happened, so four attempts are left when the stop
    // arrives.
    ASSERT_TRUE(eventually([&] { return audio.opens("scripted:mic") >= 2; }));
    handle->stop();
    std::this_thread::sleep_for(1500ms);  // longer than the remaining attempts take (4 x 250 ms)
    EXPECT_EQ(downs(), 0u);
    // One attempt may already be under way when the stop is asked for, so a third open is
    // tolerated; a fourth would mean the channel ignored it.
    EXPECT_LE(audio.opens("scripted:mic"), 3);
}

TEST_F(CaptureTest, level_meters_run_the_mic_alone_when_the_system_channel_cannot_open) {
    audio.set_default(AudioDirection::output, std::nullopt);
    // Both meters are asked for, but a missing system channel is merely logged. The result is
    // still a success, with the microphone's handle alone.
    auto meters = start_level_meters(t.app(), {}, true);
    ASSERT_TRUE(meters);
    EXPECT_EQ(meters->size(), 1u);
    EXPECT_TRUE(logs.has("medidor do áudio do sistema não subiu"));
}

TEST_F(CaptureTest, stop_audio_meters_answers_whether_the_monitor_was_on) {
    AudioMonitor monitor;
    EXPECT_FALSE(stop_audio_meters(monitor));
    auto meters = start_level_meters(t.app(), {}, true);
    ASSERT_TRUE(meters);
    // The monitor receives copies of the handles, while the test keeps its own. That is how it can
    // see below that the channel itself was stopped and not just forgotten.
    monitor.state.lock()->meters = *meters;
    EXPECT_TRUE(stop_audio_meters(monitor));
    // The first stop took the meters out of the state, so a second one finds the monitor off.
    EXPECT_FALSE(stop_audio_meters(monitor));
    EXPECT_TRUE((*meters)[0].stopped());
    // A poisoned lock has to be survived: the answer is false, not a failure passed on to the
    // caller.
    monitor.state.lock().poison();
    EXPECT_FALSE(stop_audio_meters(monitor));
}

}  // namespace
}  // namespace zub::audio

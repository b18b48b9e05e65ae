// The audio settings screen's commands through the dispatcher, on a scripted sound server.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "audio/capture.hpp"
#include "context/main_window.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/settings_store.hpp"
#include "storage/store.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::AudioDirection;

// Gives the shared polling helper a default limit of 3 s of real time, which the scaled clock does
// not shorten.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 3s) {
    return test::eventually(pred, limit);
}

// Runs the commands on a full app with its states registered and with time scaled to a twentieth.
// `audio` refers to an object obtained through `t`, so `t` has to stay declared before it.
class AudioCommands : public ::testing::Test {
protected:
    test::TestApp t{test::TestAppOptions{.clock = std::make_shared<test::ScaledClock>(0.05)}};
    platform::ScriptedAudio& audio = *t.scripted_audio();
    log::Capture logs;

    Store& store() { return *t.app().state<Store>(); }
    bool monitor_on() { return t.app().state<AudioMonitor>()->state.lock()->meters.has_value(); }
    // Counts just the two default devices. A test that moves the monitor to another device has to
    // ask for that device's streams separately.
    int meters_open() { return audio.open_streams("scripted:mic") + audio.open_streams("scripted:speaker"); }
};

TEST_F(AudioCommands, settings_round_trip_and_unreadable_text_means_the_defaults) {
    EXPECT_EQ(*t.invoke("get_audio_settings"), (json{{"input", nullptr}, {"output", nullptr}}));
    // The unknown key `extra` is accepted and dropped, and the absent `output` is stored as null,
    // so the saved text holds exactly the two known keys.
    ASSERT_TRUE(t.invoke("set_audio_settings", {{"settings", {{"input", "scripted:gone"}, {"extra", 1}}}}));
    EXPECT_EQ(*get_setting(store(), "audio"), std::optional<std::string>(R"({"input":"scripted:gone","output":null})"));
    // A device that is no longer present still comes back as chosen.
    EXPECT_EQ(*t.invoke("get_audio_settings"), (json{{"input", "scripted:gone"}, {"output", nullptr}}));
    // Two kinds of bad stored text are tried: one that is not JSON, and one that is JSON with a
    // number where a string belongs. Both read back as null for each device instead of failing the
    // command.
    ASSERT_TRUE(set_setting(store(), "audio", "não é json"));
    EXPECT_EQ(*t.invoke("get_audio_settings"), (json{{"input", nullptr}, {"output", nullptr}}));
    ASSERT_TRUE(set_setting(store(), "audio", R"({"input": 5})"));
    EXPECT_EQ(*t.invoke("get_audio_settings"), (json{{"input", nullptr}, {"output", nullptr}}));
}

TEST_F(AudioCommands, settings_that_are_not_the_object_are_refused_as_arguments) {
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {json::object(),
         "invalid args `settings` for command `set_audio_settings`: command set_audio_settings missing required key "
         "settings"},
        {{{"settings", "x"}},
         "invalid args `settings` for command `set_audio_settings`: invalid type: string \"x\", expected struct "
         "AudioSettings"},
        {{{"settings", {{"output", 3}}}},
         "invalid args `settings` for command `set_audio_settings`: invalid type: integer `3`, expected a string"},
    };
    // The message names the argument, the command and the offending value, and it is compared
    // whole. The three cases are a missing key, a value that is not an object and a field of the
    // wrong type.
    for (const auto& c : cases) {
        auto r = t.invoke("set_audio_settings", c.args);
        ASSERT_FALSE(r) << c.args;
        EXPECT_EQ(r.error().code, c.error);
    }
    // A refused call must leave nothing behind: the setting was not written before, and it is
    // still absent after all three cases.
    EXPECT_EQ(*get_setting(store(), "audio"), std::nullopt);
}

TEST_F(AudioCommands, the_monitor_starts_once_moves_with_the_settings_and_stops) {
    ASSERT_TRUE(t.invoke("set_audio_settings", {{"settings", {{"input", nullptr}, {"output", nullptr}}}}));
    EXPECT_EQ(meters_open(), 0);  // off: storing starts nothing
    ASSERT_EQ(*t.invoke("start_audio_monitor"), json(nullptr));
    // A second start while the monitor runs succeeds without opening more: the count settles at 2
    // streams, one for the microphone and one for the speaker.
    ASSERT_TRUE(t.invoke("start_audio_monitor"));
    ASSERT_TRUE(eventually([&] { return meters_open() == 2; }));
    EXPECT_TRUE(monitor_on());

    audio.add_device({"scripted:usb", "USB", AudioDirection::input}, {16'000, 1, platform::SampleFormat::f32, "f32"});
    // Storing new settings while the monitor is on moves it to the chosen device. The new stream
    // is already open when the command returns, so it is checked directly; the old microphone
    // closes a little later and has to be waited for.
    ASSERT_TRUE(t.invoke("set_audio_settings", {{"settings", {{"input", "scripted:usb"}}}}));
    EXPECT_EQ(audio.open_streams("scripted:usb"), 1);
    EXPECT_TRUE(eventually([&] { return audio.open_streams("scripted:mic") == 0; }));

    ASSERT_EQ(*t.invoke("stop_audio_monitor"), json(nullptr));
    EXPECT_FALSE(monitor_on());
    // The stop clears the state at once, but the streams close afterwards, so their count is
    // polled.
    EXPECT_TRUE(
        eventually([&] { return audio.open_streams("scripted:usb") + audio.open_streams("scripted:speaker") == 0; }));
    // Stopping a monitor that is already off is a success as well, with the same null answer.
    EXPECT_EQ(*t.invoke("stop_audio_monitor"), json(nullptr));
}

TEST_F(AudioCommands, start_without_a_microphone_answers_no_input_and_leaves_the_monitor_off) {
    // With no default input and no choice stored there is no device to fall back to. The error
    // code reaches the caller, the log keeps the reason, and the state must not claim a running
    // monitor.
    audio.set_default(AudioDirection::input, std::nullopt);
    auto r = t.invoke("start_audio_monitor");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "no_input");
    EXPECT_TRUE(logs.has("medidor de áudio não subiu"));
    EXPECT_FALSE(monitor_on());
}

TEST_F(AudioCommands, a_recording_that_stops_the_meters_while_they_open_keeps_the_microphone) {
    // The delay holds the device open long enough for a stop to land in the middle. The start runs
    // on its own thread because `invoke` blocks until the command is done.
    audio.set_open_delay(150ms);
    auto started = std::async(std::launch::async, [&] { return t.invoke("start_audio_monitor"); });
    // The open has begun but the command has not finished, which is the moment the test needs.
    ASSERT_TRUE(eventually([&] { return audio.opens("scripted:mic") == 1; }));
    // The recording's start: it must see the monitor as on and the meters must not stay.
    EXPECT_TRUE(audio::stop_audio_meters(*t.app().state<AudioMonitor>()));
    // The interrupted start still answers success. What matters is that it does not put its meters
    // into the state after the stop, and that the streams it opened are closed again.
    ASSERT_TRUE(started.get());
    EXPECT_FALSE(monitor_on());
    EXPECT_TRUE(eventually([&] { return meters_open() == 0; }));
}

TEST_F(AudioCommands, device_lists_mark_the_defaults) {
    audio.add_device({"scripted:usb", "USB", AudioDirection::input}, {16'000, 1, platform::SampleFormat::f32, "f32"});
    auto r = t.invoke_ordered("list_audio_devices");
    ASSERT_TRUE(r);
    // Both sides pass through the sorted `json` type, so key order plays no part in the
    // comparison. The order of devices inside each list does: the added one comes after the
    // default.
    EXPECT_EQ(json(*r).dump(),
              json::parse(R"({"input":[{"id":"scripted:mic","isDefault":true,"name":"Microfone de teste"},
                                     {"id":"scripted:usb","isDefault":false,"name":"USB"}],
                            "output":[{"id":"scripted:speaker","isDefault":true,"name":"Alto-falante de teste"}],
                            "systemAudioSupported":true})")
                  .dump());
    // Without a default output the speaker stays in the list and merely loses its mark.
    audio.set_default(AudioDirection::output, std::nullopt);
    auto none = *t.invoke("list_audio_devices");
    EXPECT_EQ(none["output"][0]["isDefault"], false);
}

TEST_F(AudioCommands, microphone_settings_go_through_the_launcher) {
    ASSERT_EQ(*t.invoke("open_microphone_settings"), json(nullptr));
    EXPECT_EQ(t.launcher().opened(), std::vector<std::string>{"ms-settings:privacy-microphone"});
    // Once the launcher fails, the same command has to answer with its own error code and log the
    // failure instead of reporting success.
    t.launcher().fail_with("sem manipulador");
    auto r = t.invoke("open_microphone_settings");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "open_settings");
    EXPECT_TRUE(logs.has("não deu para abrir os ajustes de privacidade"));
}

TEST_F(AudioCommands, restart_app_asks_the_shell_to_restart) {
    std::atomic<int> restarts{0};
    // A counter takes the place of the real restart, so the command can run to its end inside the
    // test process.
    set_app_restarter(t.app(), [&] { ++restarts; });
    ASSERT_TRUE(t.invoke("restart_app"));
    EXPECT_EQ(restarts.load(), 1);
}

}  // namespace
}  // namespace zub

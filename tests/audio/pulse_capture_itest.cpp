// Capture on a real sound server: a private PulseAudio daemon with a pipe source as the
// microphone and a null sink as the speaker (tests/support/pulse_daemon.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/settings.hpp"
#include "lib/log.hpp"
#include "platform/audio_backend.hpp"
#include "support/eventually.hpp"
#include "support/pulse_daemon.hpp"
#include "support/test_app.hpp"

namespace zub::audio {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] auto* const kPulse = ::testing::AddGlobalTestEnvironment(new test::PulseEnvironment);

using test::eventually;

int count_lines(const log::Capture& logs, std::string_view message) {
    int n = 0;
    for (const auto& r : logs.records()) n += r.message == message;
    return n;
}

// The real sound server behind a gate: while it is closed, every look at the devices waits. A
// test holds a reopen's choice of device while it changes the server, whatever the time that
// change takes on a loaded machine.
class GatedAudio final : public platform::AudioBackend {
public:
    explicit GatedAudio(std::shared_ptr<platform::AudioBackend> real) : real_(std::move(real)) {}
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            closed_ = false;
        }
        changed_.notify_all();
    }

    std::string_view host() const override { return real_->host(); }
    std::optional<std::string> default_device(platform::AudioDirection direction) override {
        pass();
        return real_->default_device(direction);
    }
    std::vector<platform::AudioDeviceInfo> devices(platform::AudioDirection direction) override {
        pass();
        return real_->devices(direction);
    }
    std::optional<platform::AudioDeviceInfo> find_device(std::string_view id) override {
        pass();
        return real_->find_device(id);
    }
    Result<platform::StreamFormat> default_format(const platform::AudioDeviceInfo& device) override {
        pass();
        return real_->default_format(device);
    }
    Result<std::unique_ptr<platform::AudioStream>> open_stream(const platform::AudioDeviceInfo& device,
                                                               const platform::StreamFormat& format,
                                                               platform::AudioCallbacks callbacks) override {
        pass();
        return real_->open_stream(device, format, std::move(callbacks));
    }
    bool loopback_supported() const override { return real_->loopback_supported(); }

private:
    void pass() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !closed_; });
    }

    std::shared_ptr<platform::AudioBackend> real_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
};

class PulseCapture : public ::testing::Test {
protected:
    test::PulseDaemon& pulse = *test::PulseEnvironment::daemon();
    std::shared_ptr<GatedAudio> audio = std::make_shared<GatedAudio>(platform::make_system_audio());
    // Reopen pauses and ticks at a fifth of their length, so a give-up takes under a second.
    test::TestApp t{test::TestAppOptions{
        .register_states = false, .audio = audio, .clock = std::make_shared<test::ScaledClock>(0.2)}};
    log::Capture logs;

    // Reads blocks until one holds a sample within `tolerance` of `value`.
    bool receive_value(async::Receiver<CaptureBlock>& rx, int value, int tolerance, std::function<void()> feed) {
        return eventually([&] {
            feed();
            while (auto block = rx.try_recv())
                for (auto s : *block)
                    if (std::abs(s - value) <= tolerance) return true;
            return false;
        });
    }
};

TEST_F(PulseCapture, devices_are_listed_with_their_defaults_and_monitors_are_not_microphones) {
    auto devices = list_devices(t.app().audio());
    nlohmann::json mic = {{"id", "pulse:mic"}, {"isDefault", true}};
    bool mic_found = false;
    for (const auto& d : devices["input"]) {
        EXPECT_EQ(d["id"].get<std::string>().find(".monitor"), std::string::npos) << d;
        if (d["id"] == "pulse:mic") mic_found = d["isDefault"] == true;
    }
    EXPECT_TRUE(mic_found) << devices.dump();
    ASSERT_FALSE(devices["output"].empty());
    EXPECT_EQ(devices["output"][0]["id"], "pulse:speaker");
    EXPECT_EQ(devices["output"][0]["isDefault"], true);
    EXPECT_EQ(devices["systemAudioSupported"], true);
}

TEST_F(PulseCapture, captures_what_is_written_into_the_pipe_source) {
    auto [tx, rx] = async::channel<CaptureBlock>(kCaptureQueueBlocks);
    auto handle = open_audio_capture(t.app(), {}, false, CaptureSink{tx, 16'000, 1.0f});
    ASSERT_TRUE(handle) << (handle.error()).code();
    std::vector<std::int16_t> tone(4800, 16000);
    EXPECT_TRUE(receive_value(rx, 16000, 2, [&] { pulse.write_samples("mic", tone); }));
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : t.events().named(kAudioLevel)) {
            auto p = nlohmann::json::parse(e.payload);
            if (p["channel"] == "mic" && p["level"].get<float>() > 0.45f) return true;
        }
        return false;
    }));
    handle->stop();
}

TEST_F(PulseCapture, records_what_plays_on_the_null_sink) {
    auto [tx, rx] = async::channel<CaptureBlock>(kCaptureQueueBlocks);
    auto handle = open_audio_capture(t.app(), {}, true, CaptureSink{tx, 16'000, 1.0f});
    ASSERT_TRUE(handle) << (handle.error()).code();
    std::vector<std::int16_t> tone(9600, 12000);
    std::thread player([&] { pulse.play_on_speaker(tone); });
    EXPECT_TRUE(receive_value(rx, 12000, 60, [] {}));
    player.join();
    handle->stop();
}

// A recording's channel asks the server for fragments of tens of milliseconds: each data
// callback (one block) is a wake-up of the client's thread, and 10 ms fragments made 100 of them a
// second per channel. The null sink's monitor delivers at the server's own pace, as a device does
// (a pipe source hands on whatever was written and would hide it); the median block, past the
// first ones (a null sink renders a long first block), carries at least 20 ms of audio.
TEST_F(PulseCapture, a_channel_wakes_for_20_ms_of_audio_or_more_each_time) {
    auto [tx, rx] = async::channel<CaptureBlock>(kCaptureQueueBlocks);
    auto handle = open_audio_capture(t.app(), {}, true, CaptureSink{tx, 16'000, 1.0f});
    ASSERT_TRUE(handle) << (handle.error()).code();
    std::vector<std::size_t> sizes;
    EXPECT_TRUE(eventually([&] {
        while (auto block = rx.try_recv()) sizes.push_back(block->size());
        return sizes.size() >= 30;
    }));
    handle->stop();
    ASSERT_GE(sizes.size(), 30u);
    std::vector<std::size_t> steady(sizes.begin() + 5, sizes.end());
    std::nth_element(steady.begin(), steady.begin() + steady.size() / 2, steady.end());
    EXPECT_GE(steady[steady.size() / 2], 320u) << "samples at 16 kHz in the median block";
}

// The chosen device goes away (a headset unplugged): the reopen chooses again and lands on the
// default input; the channel never goes down. (Giving up after five failed reopens is covered on
// the scripted server, where no device at all can open.)
TEST_F(PulseCapture, a_lost_device_falls_back_to_the_default_input) {
    auto module = pulse.load_pipe_source("lost");
    ASSERT_TRUE(module);
    auto [tx, rx] = async::channel<CaptureBlock>(kCaptureQueueBlocks);
    auto handle = open_audio_capture(t.app(), AudioSettings{"pulse:lost", {}}, false, CaptureSink{tx, 16'000, 1.0f});
    ASSERT_TRUE(handle);
    ASSERT_TRUE(pulse.unload_module(*module));
    ASSERT_TRUE(eventually([&] { return logs.has("canal reaberto"); }));
    EXPECT_EQ(count_lines(logs, "o canal errou e parou de entregar — reabrindo"), 1);
    EXPECT_TRUE(logs.has("o canal passou para outro dispositivo"));
    EXPECT_GE(count_lines(logs, "erro no stream de áudio"), 1);
    std::vector<std::int16_t> tone(4800, -8000);
    EXPECT_TRUE(receive_value(rx, -8000, 2, [&] { pulse.write_samples("mic", tone); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(t.events().named(kChannelDown).empty());
    handle->stop();
}

TEST_F(PulseCapture, a_device_that_comes_back_within_the_window_is_reopened) {
    auto module = pulse.load_pipe_source("flaky");
    ASSERT_TRUE(module);
    auto [tx, rx] = async::channel<CaptureBlock>(kCaptureQueueBlocks);
    auto handle = open_audio_capture(t.app(), AudioSettings{"pulse:flaky", {}}, false, CaptureSink{tx, 16'000, 1.0f});
    ASSERT_TRUE(handle);
    // The reopen chooses its device once the source is back, however long loading it takes here
    // (a device still missing then would rightly send the channel to the default input).
    audio->close();
    ASSERT_TRUE(pulse.unload_module(*module));
    bool failed = eventually([&] { return logs.has("o canal errou e parou de entregar — reabrindo"); });
    bool loaded = pulse.load_pipe_source("flaky").has_value();
    audio->open();
    ASSERT_TRUE(failed);
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(eventually([&] { return logs.has("canal reaberto"); }));
    EXPECT_FALSE(logs.has("o canal passou para outro dispositivo"));
    std::vector<std::int16_t> tone(4800, -8000);
    EXPECT_TRUE(receive_value(rx, -8000, 2, [&] { pulse.write_samples("flaky", tone); }));
    EXPECT_TRUE(t.events().named(kChannelDown).empty());
    handle->stop();
}

}  // namespace
}  // namespace zub::audio

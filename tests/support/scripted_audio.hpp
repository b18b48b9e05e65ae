#pragma once
// ScriptedAudio: an AudioBackend whose devices, formats and stream failures a test sets, and
// whose open streams the test feeds with samples or fails, from the test's own thread.
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_backend.hpp"

namespace zub::platform {

class ScriptedAudio final : public AudioBackend {
public:
    /// One microphone "scripted:mic" and one output "scripted:speaker", both default, 48 kHz stereo f32.
    ScriptedAudio();

    std::string_view host() const override { return "scripted"; }
    std::optional<std::string> default_device(AudioDirection direction) override;
    std::vector<AudioDeviceInfo> devices(AudioDirection direction) override;
    std::optional<AudioDeviceInfo> find_device(std::string_view id) override;
    Result<StreamFormat> default_format(const AudioDeviceInfo& device) override;
    Result<std::unique_ptr<AudioStream>> open_stream(const AudioDeviceInfo& device, const StreamFormat& format,
                                                     AudioCallbacks callbacks) override;
    bool loopback_supported() const override { return true; }

    // ---- script ----
    void add_device(AudioDeviceInfo device, StreamFormat format);
    /// Takes the device away (lookups miss it, opens on it fail) or brings it back.
    void set_present(const std::string& id, bool present);
    void set_default(AudioDirection direction, std::optional<std::string> id);
    /// The default format of this device fails with `error` (empty: succeeds again).
    void fail_format(const std::string& id, std::string error);
    /// The next `n` opens fail.
    void fail_next_opens(int n);
    /// The next `n` opens make their stream, which then does not start.
    void fail_next_starts(int n);
    /// Every open waits this long before it answers (a slow device).
    void set_open_delay(std::chrono::milliseconds delay);

    // ---- streams ----
    /// Delivers samples to every open stream of `id`, as the device's stream thread would.
    void deliver(const std::string& id, const std::vector<float>& samples);
    /// Reports a stream error on every open stream of `id`.
    void fail_streams(const std::string& id, const std::string& error);
    /// Open streams of `id` right now.
    int open_streams(const std::string& id) const;
    /// Opens attempted on `id` so far (failed ones too).
    int opens(const std::string& id) const;

private:
    struct Cell {
        std::mutex mutex;
        AudioCallbacks callbacks;
        bool alive = true;
    };
    class Stream;
    struct Device {
        AudioDeviceInfo info;
        StreamFormat format;
        bool present = true;
        std::string format_error;
        int opens = 0;
        std::vector<std::weak_ptr<Cell>> streams;
    };

    std::vector<std::shared_ptr<Cell>> live_cells(const std::string& id) const;

    mutable std::mutex mutex_;
    std::vector<Device> devices_;
    std::optional<std::string> default_input_;
    std::optional<std::string> default_output_;
    int failing_opens_ = 0;
    int failing_starts_ = 0;
    std::chrono::milliseconds open_delay_{0};
};

}  // namespace zub::platform

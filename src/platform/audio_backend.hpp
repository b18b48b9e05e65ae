#pragma once
// The sound server behind the capture: device lists, default devices, each device's stream
// format and capture streams (an input device, or the loopback of what an output device plays).
// Linux: PulseAudio, also PipeWire's pulse server (src/platform/linux/audio_backend_pulse.cpp);
// tests: ScriptedAudio.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace zub::platform {

/// How much sound a capture stream hands over at a time: each fragment is one wake-up of the
/// stream's thread, so a channel's samples arrive in bursts about this far apart.
inline constexpr std::chrono::milliseconds kCaptureFragment{40};

/// Which way a device carries sound: an input records, an output plays.
enum class AudioDirection { input, output };

/// The sample type a stream delivers, interleaved by channel.
enum class SampleFormat { s16, u16, f32, other };

struct AudioDeviceInfo {
    std::string id;    ///< "host:device" (the backend's host name, a colon, its own device id)
    std::string name;  ///< as the sound server describes it
    AudioDirection direction = AudioDirection::input;
};

struct StreamFormat {
    std::uint32_t rate = 0;
    std::uint32_t channels = 0;
    SampleFormat format = SampleFormat::f32;
    std::string format_name;  ///< the server's name of the format (for a log line when unsupported)
};

/// What a stream calls, on the backend's own stream thread. Never blocks the backend for long.
struct AudioCallbacks {
    /// `samples` interleaved values of the stream's sample format (`count` may hold a partial
    /// frame); an empty call is allowed.
    std::function<void(const void* samples, std::size_t count)> on_data;
    /// The stream failed (device gone, server gone); it stays open until its owner drops it.
    std::function<void(std::string error)> on_error;
};

/// A running capture stream; dropping it stops and closes it (no callback runs afterwards).
class AudioStream {
public:
    virtual ~AudioStream() = default;
};

class AudioBackend {
public:
    virtual ~AudioBackend() = default;
    /// The host name that prefixes every device identifier ("pulse").
    virtual std::string_view host() const = 0;
    /// The id of the system default device of `direction`, or none. Blocks briefly; any thread.
    virtual std::optional<std::string> default_device(AudioDirection direction) = 0;
    /// The active devices of `direction` in the server's order; empty when the server is not
    /// reachable. Blocks briefly; any thread.
    virtual std::vector<AudioDeviceInfo> devices(AudioDirection direction) = 0;
    /// The active device with this id, in either direction, or none.
    virtual std::optional<AudioDeviceInfo> find_device(std::string_view id) = 0;
    /// The format the device records (input) or plays (output); fails with the server's text.
    virtual Result<StreamFormat> default_format(const AudioDeviceInfo& device) = 0;
    /// Opens and starts a capture stream on the device (an output device: its loopback) in
    /// `format`. Blocks until the stream runs or fails (bounded); fails with the server's text,
    /// after kStreamDidNotStart when the stream was made but would not start.
    virtual Result<std::unique_ptr<AudioStream>> open_stream(const AudioDeviceInfo& device, const StreamFormat& format,
                                                             AudioCallbacks callbacks) = 0;
    /// Whether what an output device plays can be recorded.
    virtual bool loopback_supported() const = 0;
};

/// What an `open_stream` failure's text begins with when the stream was made but did not start.
inline constexpr std::string_view kStreamDidNotStart = "o stream não iniciou: ";

/// The system's sound server (PulseAudio on Linux). Nothing connects until the first call.
std::shared_ptr<AudioBackend> make_system_audio();

}  // namespace zub::platform

#pragma once
// Capture of one audio channel: "mic" records an input device, "system" what an output device
// plays. Each open channel runs on a thread of its own that owns the stream, emits the channel's
// level every 80 ms ("audio:level"), reopens a stream that failed and stopped delivering (5 tries,
// 500 ms apart, then "audio:channel-down") and ends when its handle is stopped or dropped.
// Also the level meters of the level monitor (`AudioMonitor`).
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/audio_error.hpp"
#include "audio/capture_block.hpp"
#include "context/capture_handle.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
struct AudioMonitor;
}  // namespace zub

namespace zub::audio {

inline constexpr std::string_view kChannelMic = "mic";
inline constexpr std::string_view kChannelSystem = "system";
inline constexpr std::string_view kAudioLevel = "audio:level";
inline constexpr std::string_view kChannelDown = "audio:channel-down";
inline constexpr std::string_view kChannelDownError = "o aparelho parou de entregar e não reabriu";

/// The device choice: identifiers as `list_audio_devices` gives them; none is the system default.
struct AudioSettings {
    std::optional<std::string> input;
    std::optional<std::string> output;

    /// Reads {"input", "output"}: a missing key is null, other keys are ignored.
    static std::expected<AudioSettings, std::string> from_json(const nlohmann::json& value);
};

/// Chooses the device of "system" (when `system`) or "mic", starts the channel's thread and waits
/// until it has tried once to open the stream, at most `kFirstOpenWait`. Answers the handle once
/// the stream runs, or the error (a wait that runs out is `Open`; the late channel is stopped).
/// Blocks the calling thread: call it from the blocking pool, or use `open_audio_capture_async`.
std::expected<CaptureHandle, AudioError> open_audio_capture(App& app, const AudioSettings& devices, bool system,
                                                            std::optional<CaptureSink> sink);

/// `open_audio_capture` run on the App's blocking pool; the task waits at most `kOpenTaskWait`
/// (then `Open`, and a handle that still comes is dropped, which stops its channel).
boost::asio::awaitable<std::expected<CaptureHandle, AudioError>> open_audio_capture_async(
    App& app, AudioSettings devices, bool system, std::optional<CaptureSink> sink);

/// Opens the level meters: "mic" (its failure is the answer) and, when asked, "system" (a
/// failure only logs). Handles "mic" first. Blocks like `open_audio_capture`.
std::expected<std::vector<CaptureHandle>, AudioError> start_level_meters(App& app, const AudioSettings& devices,
                                                                         bool with_system);

/// Turns the level monitor off: stops its meters. True when it was on (or a restart was opening
/// meters, which will now be stopped instead of stored); false when off or its lock is poisoned.
/// Never blocks on a device.
bool stop_audio_meters(AudioMonitor& monitor);

/// How long the opener waits for the channel thread's first attempt.
inline constexpr std::chrono::milliseconds kFirstOpenWait{8000};
/// How long a task waits for the opening on the blocking pool.
inline constexpr std::chrono::milliseconds kOpenTaskWait{10000};

}  // namespace zub::audio

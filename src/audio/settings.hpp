#pragma once
// The audio settings screen's services: the stored device choice (setting "audio"), the device
// lists, and the level monitor's restart on a device choice.
#include <string>

#include "audio/capture.hpp"
#include "lib/error.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class Store;
namespace platform {
class AudioBackend;
}
}  // namespace zub

namespace zub::audio {

inline constexpr std::string_view kAudioSettingKey = "audio";

/// {"input": id or null, "output": id or null}, input first.
nlohmann::ordered_json audio_settings_to_json(const AudioSettings& settings);
/// Reads the object: a missing key is null, other keys are ignored; none when it is not an
/// object of optional texts.
std::optional<AudioSettings> audio_settings_from_json(const nlohmann::json& value);

/// The stored choice (both defaults when nothing or something unreadable is stored), or the
/// storage code (after WARN "não deu para ler a preferência de áudio"). Blocks on the Store.
Result<AudioSettings> read_audio_settings(Store& store);

/// The device lists for the settings screen: {"input": [...], "output": [...],
/// "systemAudioSupported"}. Blocks on the sound server; run it on the blocking pool.
nlohmann::ordered_json list_devices(platform::AudioBackend& backend);

/// Replaces the running level meters by new ones on `devices` ("mic" must open, "system" may
/// fail). Fails with "open" (poisoned monitor) or the `AudioError` code; the monitor is then off.
/// A stop of the monitor while the new meters open wins: they are stopped, not stored. Blocks
/// while the meters open.
Result<void> restart_audio_meter(App& app, AudioMonitor& monitor, const AudioSettings& devices);

}  // namespace zub::audio

/*
 * Reads the stored device choice, lists the devices as JSON and swaps the meters of the level
 * monitor. Stored text is parsed and then checked field by field; unusable content falls back to
 * the defaults, while a storage failure reaches the caller. The meter restart locks the monitor
 * twice, before and after the slow opening, and compares the `stops` counter across the gap to
 * learn whether the monitor was turned off meanwhile.
 */
#include "audio/settings.hpp"

#include "context/app.hpp"
#include "context/states.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "platform/audio_backend.hpp"
#include "storage/settings_store.hpp"

namespace zub::audio {
namespace {

constexpr std::string_view kLogTarget = "zub_desktop_lib::audio";

nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json device_entries(platform::AudioBackend& backend, platform::AudioDirection direction) {
    // Asked once, before the loop, so all entries are compared with the same default. Without a
    // default device, every `isDefault` is false.
    auto default_id = backend.default_device(direction);
    auto list = nlohmann::ordered_json::array();
    for (const auto& d : backend.devices(direction)) {
        if (d.id.empty()) continue;  // a device without an identifier cannot be chosen
        nlohmann::ordered_json entry;
        entry["id"] = d.id;
        entry["name"] = d.name.empty() ? d.id : d.name;
        entry["isDefault"] = default_id.has_value() && *default_id == d.id;
        list.push_back(std::move(entry));
    }
    return list;
}

}  // namespace

nlohmann::ordered_json audio_settings_to_json(const AudioSettings& settings) {
    nlohmann::ordered_json out;
    out["input"] = optional_text(settings.input);
    out["output"] = optional_text(settings.output);
    return out;
}

std::expected<AudioSettings, std::string> AudioSettings::from_json(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "AudioSettings");
    AudioSettings settings;
    settings.input = r.optional<std::string>("input");
    settings.output = r.optional<std::string>("output");
    return r.finish(std::move(settings));
}

// Drops the error text of `from_json`, for callers that only need to know whether the value was
// usable.
std::optional<AudioSettings> audio_settings_from_json(const nlohmann::json& value) {
    auto read = AudioSettings::from_json(value);
    if (!read) return std::nullopt;
    return std::move(*read);
}

Result<AudioSettings> read_audio_settings(Store& store) {
    auto stored = get_setting(store, kAudioSettingKey);
    if (!stored) {
        log::warn(kLogTarget, "não deu para ler a preferência de áudio",
                  {{"error", std::string(storage_error_code(stored.error()))}});
        return fail(storage_error_code(stored.error()));
    }
    // Two levels of absence: the outer result failed above, while an empty inner value means
    // nothing was ever stored, which is a normal first run with both defaults.
    if (!*stored) return AudioSettings{};
    // With exceptions off, malformed text yields a discarded value instead of a throw; it is not
    // an object, so it ends in the defaults like any other wrong shape.
    auto parsed = nlohmann::json::parse(**stored, nullptr, false);
    return audio_settings_from_json(parsed).value_or(AudioSettings{});
}

nlohmann::ordered_json list_devices(platform::AudioBackend& backend) {
    nlohmann::ordered_json out;
    out["input"] = device_entries(backend, platform::AudioDirection::input);
    out["output"] = device_entries(backend, platform::AudioDirection::output);
    out["systemAudioSupported"] = backend.loopback_supported();
    return out;
}

Result<void> restart_audio_meter(App& app, AudioMonitor& monitor, const AudioSettings& devices) {
    std::uint64_t stops_before = 0;
    {
        auto state = monitor.state.lock();
        if (state.poisoned()) return fail(AudioError(AudioError::Open));
        if (auto old = std::exchange(state->meters, std::nullopt))
            for (auto& m : *old) m.stop();
        // Snapshot and `opening` count are taken under the same lock, so a stop arriving right
        // after the release is seen as a difference later.
        stops_before = state->stops;
        ++state->opening;
    }
    // Runs without the lock because opening can block for seconds per channel, and a stop must be
    // able to get in meanwhile.
    auto meters = start_level_meters(app, devices, true);
    auto state = monitor.state.lock();
    // Comes before every return below, so each increment is paired even when opening failed or the
    // lock is poisoned.
    --state->opening;
    if (!meters) {
        log::warn(kLogTarget, "medidor de áudio não subiu", {{"error", std::string(meters.error().log_text())}});
        // Callers see only two outcomes: `NoInput` keeps its identity and any other cause becomes
        // `Open`, with the real one left in the log.
        return fail(AudioError(meters.error() == AudioError::NoInput ? AudioError::NoInput : AudioError::Open));
    }
    if (state.poisoned()) {
        for (auto& m : *meters) m.stop();
        return fail(AudioError(AudioError::Open));
    }
    // The monitor was turned off while these meters opened (a recording took the microphone):
    // they must not keep it, so they stop here instead of being stored.
    if (state->stops != stops_before) {
        for (auto& m : *meters) m.stop();
        // Success, because the monitor ended in the state the later stop asked for.
        return {};
    }
    // Another restart may have stored its meters while this one was opening. The one that finishes
    // last wins, and the meters it replaces are stopped first.
    if (auto stored = std::exchange(state->meters, std::nullopt))
        for (auto& m : *stored) m.stop();
    state->meters = std::move(*meters);
    return {};
}

}  // namespace zub::audio

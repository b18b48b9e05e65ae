/*
 * Lists audio devices, keeps the audio preference and controls the level meter, with two small
 * system actions beside them. The store holds the preference as JSON text and the shared monitor
 * holds the running meters, so saving has to bring the second in line with the first. Device
 * listing runs on the blocking pool; the other commands do their work on the calling thread.
 */
#include "commands/audio.hpp"

#include "audio/settings.hpp"
#include "context/main_window.hpp"
#include "context/states.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "platform/audio_backend.hpp"
#include "platform/launcher.hpp"
#include "storage/settings_store.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

constexpr std::string_view kLogTarget = "zub_desktop_lib::commands::audio";
// The operating system's microphone privacy page. Linux desktops register no handler for this
// address, so there the command answers "open_settings" unless one is installed.
constexpr std::string_view kMicrophoneSettings = "ms-settings:privacy-microphone";
constexpr std::string_view kOpenSettingsFailed = "open_settings";

// Has the three keys of a device listing, so a caller can read the arrays without testing for an
// error.
nlohmann::ordered_json no_devices() {
    nlohmann::ordered_json out;
    out["input"] = nlohmann::ordered_json::array();
    out["output"] = nlohmann::ordered_json::array();
    out["systemAudioSupported"] = false;
    return out;
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> list_audio_devices(Args args) {
    App& app = args.app();
    try {
        // The await stays inside the `try`, so an exception that it rethrows from the pool is
        // caught here and becomes the empty listing.
        co_return co_await async::on_pool(app.blocking(), [&app] { return audio::list_devices(app.audio()); });
    } catch (const std::exception&) {
        co_return no_devices();
    }
}

Result<nlohmann::ordered_json> get_audio_settings(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto settings = ZUB_TRY(audio::read_audio_settings(*store));
    return audio::audio_settings_to_json(settings);
}

Result<nlohmann::json> set_audio_settings(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto monitor = ZUB_TRY(args.state<AudioMonitor>());
    auto settings = ZUB_TRY(args.required<audio::AudioSettings>("settings"));
    // Saved before the meter is touched: if the restart below fails, the command fails but the new
    // preference stays stored.
    auto saved = set_setting(*store, audio::kAudioSettingKey, audio::audio_settings_to_json(settings).dump());
    if (!saved) {
        auto code = std::string(storage_error_code(saved.error()));
        log::warn(kLogTarget, "não deu para salvar a preferência de áudio", {{"error", code}});
        return fail(code);
    }
    // A meter that is off stays off; only a running one is restarted with the new settings. A
    // poisoned state counts as off.
    bool on = false;
    {
        // The inner scope releases the lock before the restart, which is handed this same monitor
        // and could otherwise block on a lock held here.
        auto state = monitor->state.lock();
        on = !state.poisoned() && state->meters.has_value();
    }
    if (on) ZUB_TRY_VOID(audio::restart_audio_meter(args.app(), *monitor, settings));
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> start_audio_monitor(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto monitor = ZUB_TRY(args.state<AudioMonitor>());
    // Starts from the stored preference, so settings take effect here only once saved.
    auto settings = ZUB_TRY(audio::read_audio_settings(*store));
    ZUB_TRY_VOID(audio::restart_audio_meter(args.app(), *monitor, settings));
    return nlohmann::json(nullptr);
}

// The result of stopping is discarded, so the caller gets null whatever it reports.
Result<nlohmann::json> stop_audio_monitor(const Args& args) {
    auto monitor = ZUB_TRY(args.state<AudioMonitor>());
    (void)audio::stop_audio_meters(*monitor);
    return nlohmann::json(nullptr);
}

Result<nlohmann::json> open_microphone_settings(const Args& args) {
    auto opened = args.app().launcher().open(kMicrophoneSettings);
    if (!opened) {
        log::warn(kLogTarget, "não deu para abrir os ajustes de privacidade", {{"error", opened.error().code}});
        return fail(kOpenSettingsFailed);
    }
    return nlohmann::json(nullptr);
}

// Answers null even when the restart could not be requested; that case shows only in the log.
Result<nlohmann::json> restart_app(const Args& args) {
    if (!restart_application(args.app())) log::warn(kLogTarget, "sem shell para reiniciar o aplicativo");
    return nlohmann::json(nullptr);
}

}  // namespace zub::commands

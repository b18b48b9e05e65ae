#pragma once
// Commands of the audio settings screen: device lists, the stored device choice, the level
// monitor, the microphone privacy page and the restart of the program.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `list_audio_devices` → {"input", "output", "systemAudioSupported"}; never fails (a listing that
/// fails gives empty lists and false).
boost::asio::awaitable<Result<nlohmann::ordered_json>> list_audio_devices(Args args);
/// `get_audio_settings` → {"input", "output"}; the storage code on failure.
Result<nlohmann::ordered_json> get_audio_settings(const Args& args);
/// `set_audio_settings {settings}` → null; stores the choice and moves running meters to it.
Result<nlohmann::json> set_audio_settings(const Args& args);
/// `start_audio_monitor` → null; meters on the stored devices ("no_input", "open", storage code).
Result<nlohmann::json> start_audio_monitor(const Args& args);
/// `stop_audio_monitor` → null in every case.
Result<nlohmann::json> stop_audio_monitor(const Args& args);
/// `open_microphone_settings` → null, or "open_settings" when the page cannot be opened.
Result<nlohmann::json> open_microphone_settings(const Args& args);
/// `restart_app`: asks the shell to restart the program (its exit hooks run first).
Result<nlohmann::json> restart_app(const Args& args);

}  // namespace zub::commands

#pragma once
// Commands of the live transcription: start, stop and the current state.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `start_transcription {meetingId, language?}` → the new "transcription:state" record;
/// "live_locked", "live_room" or the capture's code.
boost::asio::awaitable<Result<nlohmann::ordered_json>> start_transcription(Args args);
/// `stop_transcription` → the idle state, also when nothing was running.
boost::asio::awaitable<Result<nlohmann::ordered_json>> stop_transcription(Args args);
/// `transcription_state` → the current state (idle when nothing runs or `Live` is poisoned).
boost::asio::awaitable<Result<nlohmann::ordered_json>> transcription_state(Args args);

}  // namespace zub::commands

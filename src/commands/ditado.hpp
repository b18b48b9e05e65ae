#pragma once
// Commands of the chat dictation: start (a task) and stop (on the main thread).
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `chat_dictation_start {lang}` → null once the dictation runs; "dictation_busy", "auth",
/// "network", "dictation_unavailable", "dictation_forbidden", "dictation_failed" or the capture's
/// code. Turns and the end arrive as "chat:dictation" events.
boost::asio::awaitable<Result<nlohmann::json>> chat_dictation_start(Args args);
/// `chat_dictation_stop` → null in every case; never waits (the wait for the service's close
/// belongs to the dictation's own tasks).
Result<nlohmann::json> chat_dictation_stop(const Args& args);

}  // namespace zub::commands

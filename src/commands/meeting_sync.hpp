#pragma once
// The on-demand synchronisation commands: one meeting with its room and the server's tips, and
// the room sweep of every meeting. Both answer null, or "sync_offline" for any failure (the
// failure's text goes only to the log).
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `sync_meeting_with_room {meetingId}` → null when the room step succeeded (a failed tips step is
/// only logged at DEBUG "não deu para acertar as dicas"); changed tips emit "copilot:tips-synced"
/// with the meeting id; a failed room step: DEBUG "não deu para acertar com a sala", "sync_offline".
boost::asio::awaitable<Result<nlohmann::json>> sync_meeting_with_room(Args args);

/// `sync_rooms_now` → null once a sweep completed; DEBUG "não deu para acertar as salas agora"
/// and "sync_offline" otherwise.
boost::asio::awaitable<Result<nlohmann::json>> sync_rooms_now(Args args);

}  // namespace zub::commands

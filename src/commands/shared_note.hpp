#pragma once
// The shared note of a meeting: following it live on a machine that does not record it, the
// screen that shows it, and its state on the backend. None fails with a code of its own.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `watch_shared_note {meetingId}` → the live room id the note travels through, or null when
/// it stays on this machine.
boost::asio::awaitable<Result<nlohmann::json>> watch_shared_note(Args args);
/// `unwatch_shared_note` → null; the followed note (if any) is let go.
boost::asio::awaitable<Result<nlohmann::json>> unwatch_shared_note(Args args);
/// `shared_note_screen {meetingId, open}` → null; the screen the room's check-in reports.
boost::asio::awaitable<Result<nlohmann::json>> shared_note_screen(Args args);
/// `save_shared_note {liveMeetingId, update}` → the stored "update" the backend answers, or null.
boost::asio::awaitable<Result<nlohmann::json>> save_shared_note(Args args);
/// `load_shared_note {liveMeetingId}` → {"respondeu", "update"}.
boost::asio::awaitable<Result<nlohmann::ordered_json>> load_shared_note(Args args);

}  // namespace zub::commands

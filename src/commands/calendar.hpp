#pragma once
// The user's Microsoft 365 calendar for the interface. Runs as a task on the runtime; logs under
// zub_desktop_lib::commands::calendar.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `list_upcoming_meetings {start, end}` → the calendar's events in the window, in Graph's order
/// (by start, at most 50), each as an `UpcomingMeeting` object. Fails with the `AuthError` code
/// of the access token ("session_expired", "keychain", "config", "network", "refresh") or the
/// `GraphError` code ("network", "rejected", "bad_response").
boost::asio::awaitable<Result<nlohmann::ordered_json>> list_upcoming_meetings(Args args);

}  // namespace zub::commands

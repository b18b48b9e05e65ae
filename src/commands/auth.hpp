#pragma once
// The sign-in and session commands. None takes arguments; all run as tasks on the runtime.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `login_microsoft`: signs in through the browser; answers {"name", "email"} of the new session.
boost::asio::awaitable<Result<nlohmann::ordered_json>> login_microsoft(Args args);
/// `logout`: deletes the stored session; answers null.
boost::asio::awaitable<Result<nlohmann::json>> logout(Args args);
/// `current_session`: {"name", "email"} of the stored session, or null.
boost::asio::awaitable<Result<nlohmann::ordered_json>> current_session(Args args);
/// `whoami`: the backend's answer to GET /me, whatever its shape.
boost::asio::awaitable<Result<nlohmann::json>> whoami(Args args);

}  // namespace zub::commands

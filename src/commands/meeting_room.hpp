#pragma once
// Commands around a meeting's live room on the backend: who is present now, what the meeting
// cost, what a set of projects cost. They never fail once their arguments are read: any failure
// (no room, no token, no answer, another status, an unreadable body) answers [] or null.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `room_presence {meetingId}` → [{"email", "name"}] of the participants marked present, keys
/// in that order.
boost::asio::awaitable<Result<nlohmann::ordered_json>> room_presence(Args args);
/// `meeting_cost {meetingId}` → the backend's cost answer unchanged, or null.
boost::asio::awaitable<Result<nlohmann::json>> meeting_cost(Args args);
/// `project_cost {projectIds}` → the "usd" number of the projects' cost, or null.
boost::asio::awaitable<Result<nlohmann::json>> project_cost(Args args);

/// "/projects/cost?ids=" + the ids joined with "," and form-encoded as one value.
std::string project_cost_path(const std::vector<std::string>& ids);

}  // namespace zub::commands

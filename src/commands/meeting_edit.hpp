#pragma once
// Creating a meeting, and editing its title, private notes and shared notes. A meeting made for
// a group is uploaded at once and moved into the group on the backend before the answer. A new
// title of a meeting with a live room goes to the room first; a title the room did not take is
// not written here either.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `create_meeting {nova?}` → the new meeting; the storage codes. A failed upload or group move
/// is logged and leaves the meeting without its group.
boost::asio::awaitable<Result<nlohmann::ordered_json>> create_meeting(Args args);

/// `update_meeting {id, title?, notes?, sharedNotes?}` → null; the storage codes ("not_found"
/// for an unknown id), "sync_offline" when the room did not receive the title, or the room's
/// refusal code.
boost::asio::awaitable<Result<nlohmann::json>> update_meeting(Args args);

}  // namespace zub::commands

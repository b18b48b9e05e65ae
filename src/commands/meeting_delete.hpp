#pragma once
// Deleting meetings: on the backend first (the live room unless another local meeting follows
// it, then the server copy), then here, through the same removal the synchronisation uses.
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// Deletes one meeting on the backend: its live room (skipped when the meeting has none or its
/// room cannot be read, or another local meeting follows the same room; 2xx and 404 go on),
/// then its server copy. Fails with "nao_participa" (room answered 403), "sync_offline" (WARN
/// "a reunião não foi apagada no servidor" or "a cópia no servidor não foi apagada" {error,
/// reuniao}), or a storage code when the meetings that share the room cannot be read (the room
/// is kept). `op` names the command for the storage warning.
boost::asio::awaitable<Result<void>> apagar_no_servidor(App& app, std::string op, std::string meeting_id);

/// `delete_meeting {id}` → null once deleted on the backend and removed here; the failure of the
/// backend step (nothing changes here).
boost::asio::awaitable<Result<nlohmann::json>> delete_meeting(Args args);
/// `delete_meetings {ids}` → how many meetings were removed here. The ids go to the backend one
/// after the other in the order given and stop at the first failure; the accepted ones (sorted,
/// repeats dropped) are removed here in every case, then the failure's code is the answer.
boost::asio::awaitable<Result<nlohmann::json>> delete_meetings(Args args);

}  // namespace zub::commands

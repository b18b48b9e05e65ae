#pragma once
// Pushing a change of a meeting's classification to its live room before (or instead of)
// writing it here: the room's answer is what the local copy then follows. Used by the commands
// that change a meeting's type or project.
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::commands {

/// Sends `changes` (the changed `Meeting` keys only, e.g. {"projectId": ...}) to the meeting's
/// live room. False when the meeting has no room or its room cannot be read (nothing sent,
/// nothing logged): the caller writes the change itself. True when the room took it: the local
/// row then follows the room's answer (`acompanhar_a_sala`) and the open room hears {"type":
/// "meeting", "reclassified": true}. Fails with the room's refusal code (or "recusado"), or with
/// "sync_offline" after WARN "a mudança não chegou à sala" {error, reuniao} for every other
/// failure. Runs in the caller's coroutine; storage work on the blocking pool.
boost::asio::awaitable<Result<bool>> levar_mudanca_a_sala(App& app, std::string meeting_id, nlohmann::json changes);

/// Tells the meeting's open room that its classification changed: {"reclassified": true, "type":
/// "meeting"}. Whether it was sent does not matter to the callers. Any thread; never waits.
void avisar_reclassificacao(App& app, std::string_view meeting_id);

}  // namespace zub::commands

#pragma once
// The local mirror of the backend's group lists: one project's list (or the general groups')
// rewritten whole from a list answer, and the re-read after a change. The mirror's failures are
// logged and swallowed: a failed mirror leaves the project's previous rows.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::grupos {

/// Rewrites the mirror of `project_id` (none: the general groups) from a list answer's "groups"
/// in one transaction. An answer that is not an object or has no "groups" changes nothing and
/// logs nothing; an unreadable list logs WARN "grupos vieram num formato que o espelho não
/// entende" {error}; a failed rewrite WARN "não deu para espelhar os grupos" {error, projeto}.
/// Blocking (one storage call); any thread.
void espelhar_grupos(App& app, const std::optional<std::string>& project_id, const nlohmann::json& answer);

/// GET the project's group list and `espelhar_grupos` it; a failed request logs WARN "grupo
/// mudou, espelho local não" {error, projeto} (zub_desktop_lib::commands::grupos). Emits
/// "meetings:changed" whatever happened. Never fails; the mirror runs on the blocking pool.
boost::asio::awaitable<void> reespelhar_grupos(App& app, std::optional<std::string> project_id);

}  // namespace zub::grupos

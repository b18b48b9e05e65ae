#pragma once
// Commands of the viewer panes.

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `viewer_open {url, area}` → the new pane's identifier; "parametro_invalido" (address, area)
/// or "interno" (no main window, a window failure).
Result<nlohmann::json> viewer_open(const Args& args);
/// `viewer_move {area}` → null; "parametro_invalido" for an invalid area.
Result<nlohmann::json> viewer_move(const Args& args);
/// `viewer_close {id?}` → null; never fails.
Result<nlohmann::json> viewer_close(const Args& args);

}  // namespace zub::commands

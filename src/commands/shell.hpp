#pragma once
// The shell's own commands.
#include <nlohmann/json.hpp>

#include "lib/args.hpp"

namespace zub::commands {

/// `app_version`: answers the version text; arguments are ignored.
Result<nlohmann::json> app_version(const Args& args);

}  // namespace zub::commands

#pragma once
// The "id" argument of the plugin commands, read and checked first.
#include <string>

#include "commands/args.hpp"
#include "lib/error.hpp"

namespace zub::commands {

/// The required "id" argument: the argument error when absent or not a string, and
/// "parametro_invalido" when it breaks the plugin identifier rule (`valid_plugin_id`).
Result<std::string> plugin_id(const Args& args);

}  // namespace zub::commands

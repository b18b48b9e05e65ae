#include "commands/shell.hpp"

#include "lib/identity.hpp"

namespace zub::commands {

Result<nlohmann::json> app_version(const Args&) { return nlohmann::json(std::string(kVersion)); }

}  // namespace zub::commands

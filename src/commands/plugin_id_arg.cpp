/*
 * Reads the "id" argument and hands it on unchanged once it passes the plugin identifier rule.
 */
#include "commands/plugin_id_arg.hpp"

#include "plugins/plugin_id.hpp"

namespace zub::commands {

Result<std::string> plugin_id(const Args& args) {
    auto id = ZUB_TRY(args.required<std::string>("id"));
    if (!plugins::valid_plugin_id(id)) return fail(plugins::kParametroInvalido);
    return id;
}

}  // namespace zub::commands

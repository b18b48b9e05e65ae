/*
 * Decides whether a text can serve as a plugin id.
 */
#include "plugins/plugin_id.hpp"

namespace zub::plugins {

bool valid_plugin_id(std::string_view id) {
    if (id.empty() || id.size() > kPluginIdMaxChars) return false;
    bool only_dots = true;
    for (char c : id) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!allowed) return false;
        if (c != '.') only_dots = false;
    }
    // Dots alone, as in "..", would name a parent folder; "a..b" passes.
    return !only_dots;
}

}  // namespace zub::plugins

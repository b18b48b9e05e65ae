/*
 * Builds the table of framework commands that each window may call, and decides single calls
 * against it. `build_permission_table` turns the two constant lists into grants keyed by the full
 * command name, and `decide_access` looks a call up by that same name, then compares the caller's
 * labels with the patterns of each grant. A command without an entry is refused, so a new
 * framework command has to be added to one of the lists before a page can use it.
 */
#include "config/permissions.hpp"

#include <fnmatch.h>

#include <array>

#include <fmt/format.h>

namespace zub::config {
namespace {

constexpr std::string_view kPluginPrefix = "plugin:";

struct PluginCommands {
    std::string_view plugin;
    // Does not own its strings. The backing arrays live as long as the namespace-scope tables
    // below; a local PluginCommands that outlived its scope would leave this dangling.
    std::initializer_list<std::string_view> commands;
};

// Granted to "main" alone.
const std::array<PluginCommands, 10> kMainOnly = {{
    {"app",
     {"bundle_type", "framework_version", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"restart"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "set_webview_zoom", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "theme",
      "title",
      "toggle_maximize"}},
}};

// Granted to "main" and to the three floating windows.
const std::array<PluginCommands, 3> kAllInterfaceWindows = {{
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"window", {"start_dragging"}},
}};

// The grant keeps the default local page kind and gets no webview patterns, so it can match only
// through the window label.
CommandGrant local_grant(std::initializer_list<std::string_view> windows) {
    CommandGrant grant;
    for (auto w : windows) grant.window_patterns.emplace_back(std::string(w));
    return grant;
}

// Has to give the exact text that a page sends, since the lookup compares whole strings: "window"
// and "close" become "plugin:window|close".
std::string key_of(std::string_view plugin, std::string_view command) {
    return fmt::format("{}{}|{}", kPluginPrefix, plugin, command);
}

// An empty list matches nothing, so a grant without patterns opens a command to no one.
bool any_matches(const std::vector<LabelPattern>& patterns, std::string_view label) {
    for (const auto& p : patterns)
        if (p.matches(label)) return true;
    return false;
}

}  // namespace

bool LabelPattern::matches(std::string_view label) const {
    // `fnmatch` needs a terminated string, which a view does not promise. With no flags set, "*"
    // also matches "/" and a leading "."; an error result counts as no match.
    std::string text(label);
    return fnmatch(pattern_.c_str(), text.c_str(), 0) == 0;
}

// The first list gives 97 commands one grant each, plus the one repeated grant; the second gives
// 21 commands two grants each: 98 + 42 = 140.
PermissionTable build_permission_table() {
    PermissionTable table;
    for (const auto& group : kMainOnly)
        for (auto command : group.commands) {
            auto& grants = table.allowed[key_of(group.plugin, command)];
            grants.push_back(local_grant({"main"}));
            // The window plugin's maximised query carries the main window's grant twice.
            if (group.plugin == "window" && command == "is_maximized") grants.push_back(local_grant({"main"}));
        }
    for (const auto& group : kAllInterfaceWindows)
        for (auto command : group.commands) {
            // Grants are appended, so a command named in both lists would keep those of both. The
            // window plugin appears in each list, but with different commands.
            auto& grants = table.allowed[key_of(group.plugin, command)];
            grants.push_back(local_grant({"main"}));
            grants.push_back(local_grant({"buddy", "copilot-toasts", "invite"}));
        }
    return table;
}

// For example, "plugin:window|start_dragging" from an own page in "buddy" passes by its second
// grant, while "plugin:window|close" from there is refused because its one grant names "main".
Access decide_access(const PermissionTable& table, const Invocation& call) {
    bool framework = call.command.starts_with(kPluginPrefix);
    // Own commands skip the table unless it asks to check them, so here the page's origin alone
    // decides and the window label plays no part.
    if (!framework && !table.checks_own_commands) return call.own_page ? Access::app_command : Access::refused;

    std::string name(call.command);
    // A denied name wins over any grant and holds for every window: the patterns stored with the
    // denial are not read.
    if (table.denied.contains(name)) return Access::refused;
    auto it = table.allowed.find(name);
    if (it == table.allowed.end()) return Access::refused;
    for (const auto& grant : it->second) {
        // Calls from outside pages match no grant, whatever their labels.
        bool kind_matches = grant.page_kind == PageKind::local ? call.own_page : false;
        if (!kind_matches) continue;
        // One matching label is enough, either the webview's or the window's.
        if (any_matches(grant.webview_patterns, call.webview) || any_matches(grant.window_patterns, call.window))
            return framework ? Access::framework_command : Access::app_command;
    }
    return Access::refused;
}

std::string not_allowed_text(std::string_view command) {
    return fmt::format("Command {} not allowed by ACL", command);
}

}  // namespace zub::config

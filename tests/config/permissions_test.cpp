/*
 * Checks the fixed permission table and the decisions made from it. build_permission_table maps
 * framework commands, named "plugin:...", to lists of grants, and decide_access weighs a request's
 * command, window label and page origin against that table. The outcome is one of three: the
 * application's own command, a granted framework command, or a refusal. The last tests cover the
 * refusal's wording and the label matching.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

namespace zub::config {
namespace {

TEST(Permissions, the_table_holds_118_framework_commands_with_140_grants) {
    // The two totals change with any command or grant added or removed, so a deliberate edit of
    // the table has to update them here. 140 grants over 118 commands means that some commands
    // carry more than one.
    auto table = build_permission_table();
    EXPECT_EQ(table.allowed.size(), 118u);
    std::size_t grants = 0;
    for (const auto& [key, list] : table.allowed) {
        EXPECT_TRUE(key.starts_with("plugin:")) << key;
        EXPECT_FALSE(list.empty()) << key;
        grants += list.size();
        // Each grant is for local pages, names no webview and has no scope, so the window label is
        // what tells one grant from another.
        for (const auto& g : list) {
            EXPECT_EQ(g.page_kind, PageKind::local);
            EXPECT_TRUE(g.webview_patterns.empty());
            EXPECT_FALSE(g.scope_ref);
        }
    }
    EXPECT_EQ(grants, 140u);
    // The first and last keys in map order pin both ends of the table, which a bare count would
    // not notice changing.
    EXPECT_EQ(table.allowed.begin()->first, "plugin:app|bundle_type");
    EXPECT_EQ(table.allowed.rbegin()->first, "plugin:window|toggle_maximize");
    EXPECT_TRUE(table.denied.empty());
    EXPECT_FALSE(table.checks_own_commands);
}

TEST(Permissions, decisions_by_window_label) {
    auto table = build_permission_table();
    // Short unscoped names keep the rows below readable; the loop translates them to Access.
    enum Want { app, framework, refused };
    struct Case {
        std::string command;
        std::string window;
        bool own_page;
        Want want;
    };
    // The "plugin:" prefix picks the branch. "no_such_command" lacks it and counts as an
    // application command although nothing defines it here, while "plugin:" and "plugin:window|"
    // have it, match no entry and are refused. The page's origin outranks both: "app_version" is
    // app_command from "main" on an own page and refused from "main" on an outside one.
    const std::vector<Case> cases = {
        // The floating windows: the event bus, notifications and dragging only.
        {"plugin:event|listen", "buddy", true, framework},
        {"plugin:event|listen", "copilot-toasts", true, framework},
        {"plugin:event|listen", "invite", true, framework},
        {"plugin:notification|notify", "invite", true, framework},
        {"plugin:window|start_dragging", "buddy", true, framework},
        {"plugin:window|close", "buddy", true, refused},
        {"plugin:window|close", "copilot-toasts", true, refused},
        {"plugin:window|close", "invite", true, refused},
        {"plugin:window|is_maximized", "buddy", true, refused},
        {"plugin:process|restart", "invite", true, refused},
        // The main window.
        {"plugin:window|toggle_maximize", "main", true, framework},
        {"plugin:window|minimize", "main", true, framework},
        {"plugin:window|close", "main", true, framework},
        {"plugin:window|start_dragging", "main", true, framework},
        {"plugin:window|is_maximized", "main", true, framework},
        {"plugin:window|maximize", "main", true, refused},
        {"plugin:window|unmaximize", "main", true, refused},
        {"plugin:window|show", "main", true, refused},
        {"plugin:window|hide", "main", true, refused},
        {"plugin:window|set_title", "main", true, refused},
        {"plugin:window|set_focus", "main", true, refused},
        {"plugin:window|create", "main", true, refused},
        {"plugin:process|restart", "main", true, framework},
        {"plugin:process|exit", "main", true, refused},
        {"plugin:updater|check", "main", true, framework},
        {"plugin:dialog|open", "main", true, refused},
        {"plugin:opener|open_url", "main", true, refused},
        {"plugin:opener|open_url", "invite", true, refused},
        // Labels match exactly, case significant.
        {"plugin:window|close", "Main", true, refused},
        {"plugin:window|close", "main2", true, refused},
        {"plugin:window|close", "mai", true, refused},
        {"plugin:event|listen", "visualizador-1", true, refused},
        // Outside pages may call nothing, not even from "main".
        {"plugin:event|listen", "main", false, refused},
        {"plugin:event|listen", "visualizador-3", false, refused},
        {"app_version", "visualizador-3", false, refused},
        {"app_version", "main", false, refused},
        // The application's own commands go to the dispatcher from any own page.
        {"app_version", "invite", true, app},
        {"app_version", "visualizador-1", true, app},
        {"no_such_command", "main", true, app},
        {"plugin:", "main", true, refused},
        {"plugin:window|", "main", true, refused},
    };
    for (const auto& c : cases) {
        // The webview gets the window's label, so these cases do not tell the two apart.
        Access got = decide_access(
            table, {.command = c.command, .window = c.window, .webview = c.window, .own_page = c.own_page});
        Access want = c.want == app         ? Access::app_command
                      : c.want == framework ? Access::framework_command
                                            : Access::refused;
        EXPECT_EQ(got, want) << c.command << " from " << c.window << (c.own_page ? "" : " (outside page)");
    }
}

TEST(Permissions, refusal_text_names_the_whole_command) {
    EXPECT_EQ(not_allowed_text("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
    EXPECT_EQ(not_allowed_text("app_version"), "Command app_version not allowed by ACL");
}

// A pattern without a wildcard must equal the label, so "main" does not accept "main-2". In
// "visualizador-*" the star takes "12", and the fixed part stays case sensitive.
TEST(Permissions, label_patterns_use_shell_wildcards_on_the_whole_label) {
    EXPECT_TRUE(LabelPattern("main").matches("main"));
    EXPECT_FALSE(LabelPattern("main").matches("main-2"));
    EXPECT_TRUE(LabelPattern("visualizador-*").matches("visualizador-12"));
    EXPECT_FALSE(LabelPattern("visualizador-*").matches("Visualizador-12"));
}

}  // namespace
}  // namespace zub::config

#pragma once
// What each window may call. The application's own commands are open to the application's own
// pages (never to outside pages); the framework's commands ("plugin:<plugin>|<command>") are
// granted per window label by a table compiled into the executable.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::config {

/// A label pattern in shell wildcard syntax, matched against the whole label, case significant.
class LabelPattern {
public:
    explicit LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {}
    bool matches(std::string_view label) const;
    const std::string& text() const { return pattern_; }

private:
    std::string pattern_;
};

enum class PageKind { local, remote };

struct CommandGrant {
    PageKind page_kind = PageKind::local;
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    std::optional<std::uint64_t> scope_ref;
};

struct PermissionTable {
    std::map<std::string, std::vector<CommandGrant>> allowed;
    std::map<std::string, std::vector<CommandGrant>> denied;
    bool checks_own_commands = false;
};

/// The compiled table: 118 framework commands, 140 grants.
PermissionTable build_permission_table();

/// Where a page's call comes from.
struct Invocation {
    std::string_view command;
    std::string_view window;   ///< label of the calling window
    std::string_view webview;  ///< label of the calling webview
    bool own_page = false;     ///< the page is served from the interface origin
};

enum class Access {
    app_command,        ///< goes to the dispatcher
    framework_command,  ///< a granted framework command
    refused,            ///< "Command {} not allowed by ACL"
};

/// The access decision for one call; never logs.
Access decide_access(const PermissionTable& table, const Invocation& call);

/// The refusal text: "Command {name} not allowed by ACL".
std::string not_allowed_text(std::string_view command);

/// The labels of the windows that show the application's own interface.
inline constexpr std::string_view kMainWindow = "main";

}  // namespace zub::config

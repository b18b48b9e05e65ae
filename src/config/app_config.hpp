#pragma once
// The compiled-in configuration: identity, the one declared window, the content security policy,
// the updater's settings and the package information. Built from constants (and the build's
// settings) in one pass; nothing is read at run time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/embedded_files.hpp"
#include "config/permissions.hpp"
#include "config/settings.hpp"
#include "lib/json/instances.hpp"

namespace zub::config {

/// The framework's window record. Only the keys that differ from the framework's defaults are
/// set by the configuration; the rest keep the defaults written here.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";
    std::string title;
    double width = 800, height = 600;
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    bool decorations = true;
    bool drag_drop_enabled = true;
    bool create = true;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool focus = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool incognito = false;
    bool zoom_hotkeys_enabled = false;
    bool devtools = false;
};

struct PackageInfo {
    std::string name;
    std::string version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct SecurityConfig {
    std::string csp;                     ///< the policy of the executable's pages
    std::optional<std::string> dev_csp;  ///< development builds only: served from the dev address
    bool freeze_prototype = false;
    bool asset_protocol = false;  ///< the framework's file-serving protocol stays off
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    SecurityConfig security;
    std::optional<std::string> dev_url;  ///< development builds only
    std::string frontend_dist = "../dist";
    std::vector<std::string> icons;
    /// The plugins' settings: {"updater": {"endpoints": [...], "pubkey": "..."}}.
    nlohmann::ordered_json plugins;
    bool with_global_object = false;  ///< no global interface object in the pages
};

/// Everything the shell needs, constant for the life of the process.
struct AppContext {
    AppConfig config;
    PackageInfo package;
    PermissionTable permissions;
    EmbeddedFiles files;

    const WindowConfig* window(std::string_view label) const;
};

/// The seven-directive policy with the frame sources of the build's two domains.
std::string content_security_policy(const Settings& settings);
/// The policy with "http://localhost:*" and "http://127.0.0.1:*" added to frame-src.
std::string development_security_policy(const Settings& settings);

/// The configuration record for the build's settings.
AppConfig build_app_config(const Settings& settings);
/// The package information (version parsed from the version text).
PackageInfo build_package_info();
/// The whole application context around `files`.
AppContext build_context(const Settings& settings, EmbeddedFiles files);

}  // namespace zub::config

/*
 * Builds the application's constant configuration, package information and context from the
 * identity constants and the build's settings. `build_context` puts the parts together, and
 * `build_app_config` supplies the window, the policies and the updater's entry. Both security
 * policies come from one function, so they differ in their frame sources alone.
 */
#include "config/app_config.hpp"

#include <fmt/format.h>

#include "config/identity.hpp"

namespace zub::config {
namespace {

constexpr const char* kDevUrl = "http://localhost:1420/";

std::string policy(const Settings& s, bool development) {
    std::string frame = fmt::format("frame-src https://*.{} https://*.{}", s.frame_parent_domain, s.frame_org_domain);
    if (development) frame += " http://localhost:* http://127.0.0.1:*";
    // Kinds without a directive of their own fall back to default-src and are limited to the
    // application's own origin.
    return fmt::format(
        "default-src 'self'; img-src 'self' data: asset: http://asset.localhost https:; style-src 'self' "
        "'unsafe-inline'; font-src 'self' data:; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost; {}",
        frame);
}

}  // namespace

// Answers null for an unknown label. The pointer leads into `config.windows`, so it is good only
// while this context lives and the list is not changed.
const WindowConfig* AppContext::window(std::string_view label) const {
    for (const auto& w : config.windows)
        if (w.label == label) return &w;
    return nullptr;
}

std::string content_security_policy(const Settings& settings) {
    return policy(settings, false);
}
std::string development_security_policy(const Settings& settings) {
    return policy(settings, true);
}

AppConfig build_app_config(const Settings& settings) {
    AppConfig c;
    c.product_name = std::string(kProductName);
    c.version = std::string(kVersion);
    c.identifier = std::string(kIdentifier);

    WindowConfig main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Orvane OS";
    main.width = 1180;
    main.height = 760;
    main.min_width = 900;
    main.min_height = 600;
    main.decorations = false;
    main.drag_drop_enabled = false;
    c.windows.push_back(std::move(main));

    c.security.csp = content_security_policy(settings);
#ifdef ZUB_DEV_BUILD
    c.security.dev_csp = development_security_policy(settings);
    c.dev_url = kDevUrl;
#else
    (void)kDevUrl;
#endif
    c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

    nlohmann::ordered_json updater = nlohmann::ordered_json::object();
    updater["endpoints"] =
        nlohmann::ordered_json::array({fmt::format("https://{}/releases/latest.json", settings.release_host)});
    updater["pubkey"] = settings.updater_pubkey;
    c.plugins = nlohmann::ordered_json::object();
    c.plugins["updater"] = std::move(updater);
    return c;
}

PackageInfo build_package_info() {
    return PackageInfo{
        .name = std::string(kProductName),
        .version = std::string(kVersion),
        .authors = "",
        .description =
            fmt::format("{} \u2014 Orvane Operation System (desktop app on GTK and WebKitGTK)", kProductName),
        .package_name = std::string(kPackageName),
    };
}

AppContext build_context(const Settings& settings, EmbeddedFiles files) {
    return AppContext{
        .config = build_app_config(settings),
        .package = build_package_info(),
        .permissions = build_permission_table(),
        .files = files,
    };
}

}  // namespace zub::config

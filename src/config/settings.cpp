/*
 * Fills the settings from values fixed at build time and works out the data folder from them. The
 * folder functions only compute a path; they create nothing on disk.
 */
#include "config/settings.hpp"

#include <cstdlib>

#include "config/identity.hpp"
#include "lib/user_data_base.hpp"
#include "zub/build_settings.hpp"
#include "zub/plugins_key.hpp"
#include "zub/updater_key.hpp"

namespace zub {

Settings Settings::from_build() {
    Settings s;
    s.identifier = std::string(kIdentifier);
    s.product_name = std::string(kProductName);
    s.version = std::string(kVersion);
    s.backend_url = build::backend_url;
    s.graph_url = "https://graph.microsoft.com/v1.0";
    s.mail_domain = build::mail_domain;
    s.frame_parent_domain = build::frame_parent_domain;
    s.frame_org_domain = build::frame_org_domain;
    s.release_host = build::release_host;
    s.updater_pubkey = build::updater_pubkey;
    s.plugins_pubkey = build::plugins_pubkey;
    return s;
}

// An explicit `data_dir` is used as it stands, without the identifier appended.
std::optional<std::filesystem::path> resolve_data_folder(const Settings& settings) {
    if (settings.data_dir) {
        // A relative override fails instead of falling back to the user's base folder, so it is
        // not silently ignored.
        if (!settings.data_dir->is_absolute()) return std::nullopt;
        return *settings.data_dir;
    }
    auto base = user_data_base_of_process();
    if (!base) return std::nullopt;
    return *base / settings.identifier;
}

std::optional<std::filesystem::path> local_data_folder(const Settings& settings) {
    return resolve_data_folder(settings);
}

}  // namespace zub

// The user's folders through GLib, which reads the XDG variables and user-dirs.dirs.
#include <glib.h>

#include "platform/user_folders.hpp"

namespace zub::platform {
namespace {

// Null and empty text both become nullopt, so an engaged result is never an empty path. The path
// copies the characters, which leaves GLib the owner of its string and nothing to free here.
std::optional<std::filesystem::path> path_of(const char* text) {
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::filesystem::path(text);
}

// GLib answers null for a folder the user has not configured, which path_of turns into none. The
// desktop differs: GLib falls back to Desktop under the home folder.
std::optional<std::filesystem::path> special(GUserDirectory which) {
    return path_of(g_get_user_special_dir(which));
}

}  // namespace

std::optional<std::filesystem::path> user_folder(UserFolder folder) {
    switch (folder) {
        case UserFolder::audio:
            return special(G_USER_DIRECTORY_MUSIC);
        case UserFolder::cache:
            return path_of(g_get_user_cache_dir());
        case UserFolder::config:
            return path_of(g_get_user_config_dir());
        case UserFolder::data:
            return path_of(g_get_user_data_dir());
        case UserFolder::document:
            return special(G_USER_DIRECTORY_DOCUMENTS);
        case UserFolder::download:
            return special(G_USER_DIRECTORY_DOWNLOAD);
        case UserFolder::picture:
            return special(G_USER_DIRECTORY_PICTURES);
        case UserFolder::public_share:
            return special(G_USER_DIRECTORY_PUBLIC_SHARE);
        case UserFolder::video:
            return special(G_USER_DIRECTORY_VIDEOS);
        case UserFolder::temp:
            return path_of(g_get_tmp_dir());
        case UserFolder::desktop:
            return special(G_USER_DIRECTORY_DESKTOP);
        case UserFolder::home:
            return path_of(g_get_home_dir());
        case UserFolder::runtime: {
            // GLib falls back to the cache folder; only a real runtime folder counts.
            const char* runtime = g_getenv("XDG_RUNTIME_DIR");
            // An unset or empty variable gives none, so callers must cope without a runtime
            // folder. The value is taken as it stands, without checking that the folder exists.
            return path_of(runtime);
        }
        case UserFolder::templates:
            return special(G_USER_DIRECTORY_TEMPLATES);
    }
    // Reached only by a value outside the enumerators above. With no default label, the compiler
    // can warn when a new enumerator lacks a case.
    return std::nullopt;
}

}  // namespace zub::platform

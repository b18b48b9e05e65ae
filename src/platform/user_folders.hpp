#pragma once
// The user's standard folders (XDG base and user directories on Linux), for the framework's path
// commands. Answers what the desktop says, never creates anything.
#include <filesystem>
#include <optional>

namespace zub::platform {

enum class UserFolder {
    audio,
    cache,
    config,
    data,
    document,
    download,
    picture,
    public_share,
    video,
    temp,
    desktop,
    home,
    runtime,
    templates
};

/// The folder, when the desktop names one; any thread.
std::optional<std::filesystem::path> user_folder(UserFolder folder);

}  // namespace zub::platform

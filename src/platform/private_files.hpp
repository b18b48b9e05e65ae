#pragma once
// Keeping the user's data to the user: meetings, transcripts, logs and the instance guard's files
// live in folders only the user can enter, in files only the user can read.
#include <filesystem>

#include "lib/error.hpp"

namespace zub::platform {

/// From now on files this process creates are 0600 and folders 0700 (the process's file mode
/// mask). Call once at start-up, before any file is written. Never fails.
void keep_new_files_private();

/// Creates `folder` (parents included) when it is missing and closes it to other users (0700),
/// tightening one that already exists. Any thread; blocks on the file system. Fails when it
/// cannot be created, is not a folder (a symbolic link counts as not one), belongs to another
/// user or cannot be changed.
Result<void> ensure_private_folder(const std::filesystem::path& folder);

}  // namespace zub::platform

#pragma once
// Writing a file the user chose, so that a failure never costs the file that was there.
#include <filesystem>
#include <string_view>

#include "lib/error.hpp"

namespace zub::platform {

/// The mode of a file the user makes for themself: 0666 less the file mode mask the process
/// started with (before `keep_new_files_private` closed it). Any thread; never fails.
unsigned user_file_mode();

/// Replaces the content of `target` with `bytes` whole, or leaves it as it was: the bytes go to
/// a new file beside it (same folder), are flushed to the disk, then renamed over the target. A
/// symbolic link is followed first, so the file it names is replaced and the link stays. A
/// replaced file keeps its mode; a new one gets `user_file_mode()`. Missing folders are not
/// created. On failure the temporary file is removed and the error's text answered. Blocks; any
/// thread.
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace zub::platform

#pragma once
// Starting the program anew (the interface's restart, after an update).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zub::platform {

/// The argument list this process was started with (program name first); empty when unreadable.
std::vector<std::string> own_command_line();

/// Reads and keeps the path of the executable this process runs. Called once at start-up, before
/// an update can replace the file (afterwards /proc/self/exe names the replaced file, not the
/// path). Later calls keep the first value. Any thread.
void remember_own_executable();

/// The path kept by `remember_own_executable` (read now when it was never called); none when it
/// cannot be read. Any thread.
std::optional<std::filesystem::path> own_executable();

/// Replaces this process with a fresh start of the executable at `own_executable()` (the
/// program now at that path: an update installed there runs) and the same arguments. Descriptors
/// opened with close-on-exec (the single-instance lock among them) are released by the exec.
/// Returns only when the exec failed (the error is logged).
void restart_current_process();

}  // namespace zub::platform

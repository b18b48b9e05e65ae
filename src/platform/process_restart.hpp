#pragma once
// Starting the program anew (the interface's restart, after an update).
#include <string>
#include <vector>

namespace zub::platform {

/// The argument list this process was started with (program name first); empty when unreadable.
std::vector<std::string> own_command_line();

/// Replaces this process with a fresh start of the same executable and arguments. Descriptors
/// opened with close-on-exec (the single-instance lock among them) are released by the exec.
/// Returns only when the exec failed (the error is logged).
void restart_current_process();

}  // namespace zub::platform

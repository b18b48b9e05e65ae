#pragma once
// Starting the program anew (the interface's restart, after an update).
#include <string>
#include <vector>

namespace zub::platform {

/// The argument list this process was started with (program name first); empty when unreadable.
std::vector<std::string> own_command_line();

/// Marks every descriptor above standard error close-on-exec, whoever opened it (sockets of the
/// network libraries, the log file, the database): nothing of this process reaches a program it
/// execs. Any thread; never fails (a descriptor that cannot be marked is left as it is).
void mark_descriptors_close_on_exec();

/// Replaces this process with a fresh start of the same executable and arguments. Every
/// descriptor (room socket, single-instance lock, log file, database) is released by the exec.
/// Returns only when the exec failed (the error is logged).
void restart_current_process();

}  // namespace zub::platform

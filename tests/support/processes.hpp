#pragma once
// The processes below a test or benchmark (WebKit's web processes, say) and their memory, read
// from /proc.
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace zub::test {

/// The process `root` and every process below it, by pid, each with its name as /proc/<pid>/stat
/// gives it (cut to 15 bytes).
std::map<pid_t, std::string> process_tree(pid_t root = ::getpid());

/// Whether a process name is that of a WebKit web process ("WebKitWebProcess" cut to 15 bytes).
bool is_web_process(std::string_view name);

/// The WebKit web processes among `root`'s descendants.
std::vector<pid_t> web_processes_below(pid_t root = ::getpid());

/// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); `pid` 0 is this process. 0 when the
/// process or the line is not there.
long status_kib(std::string_view field, pid_t pid = 0);

/// Starts a new peak-memory window for this process: its VmHWM drops to what is resident now.
void reset_peak_rss();

/// The bytes malloc holds in use for this process now (every arena).
std::size_t malloced_bytes();

}  // namespace zub::test

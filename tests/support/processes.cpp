/*
 * Reads process names, parents and memory figures from /proc, and heap use from glibc.
 * `process_tree` takes one pass over /proc and then works out the descendants from the parent
 * links; the web process search filters its result.
 */
#include "support/processes.hpp"

#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace zub::test {

std::map<pid_t, std::string> process_tree(pid_t root) {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const auto base = entry.path().filename().string();
        if (base.empty() || base.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can exit between the listing and this read; it is then left out.
        if (!std::getline(stat, line)) continue;
        // "pid (name) S ppid ...": the name may hold spaces and parentheses, so it ends at the last ')'.
        auto open = line.find('(');
        auto close = line.rfind(')');
        // The parent's pid starts four characters after the last parenthesis. In "12 (a) b) S 7"
        // the name is "a) b" and the parent is 7.
        if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
        const auto pid = static_cast<pid_t>(std::stol(base));
        name[pid] = line.substr(open + 1, close - open - 1);
        parent[pid] = static_cast<pid_t>(std::stol(line.substr(close + 4)));  // after ") S "
    }
    // Passes repeat until one adds nothing, because the map is in pid order and a child can have a
    // lower pid than its parent.
    std::set<pid_t> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent)
            if (tree.contains(ppid) && tree.insert(pid).second) grew = true;
    }
    std::map<pid_t, std::string> out;
    // The root is in the result even when /proc had no entry for it, then with an empty name.
    for (pid_t pid : tree) out[pid] = name[pid];
    return out;
}

bool is_web_process(std::string_view name) {
    return name.starts_with("WebKitWebProces");
}

std::vector<pid_t> web_processes_below(pid_t root) {
    std::vector<pid_t> out;
    for (const auto& [pid, name] : process_tree(root))
        if (is_web_process(name)) out.push_back(pid);
    return out;
}

long status_kib(std::string_view field, pid_t pid) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
    return 0;
}

void reset_peak_rss() {
    // Writing 5 makes the kernel reset the peak; the temporary stream flushes as it is destroyed
    // at the end of the statement.
    std::ofstream("/proc/self/clear_refs") << "5";
}

std::size_t malloced_bytes() {
    // `mallinfo2` has `size_t` fields, where the older `mallinfo` has `int` ones that wrap on
    // large heaps.
    return mallinfo2().uordblks;
}

}  // namespace zub::test

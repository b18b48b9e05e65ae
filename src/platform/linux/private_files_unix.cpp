// Private files on Linux: the umask for new files, chmod for folders that already exist.
#include "platform/private_files.hpp"
#include "platform/replace_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zub::platform {

namespace {

// The mask the process started with, kept by the first `keep_new_files_private` (-1: not yet).
// The umask itself is process-wide, so its first value is too.
std::atomic<int> start_umask{-1};

// The current mask without changing it (umask() can only be read by setting it, which would race
// with files other threads create): the kernel's own line in /proc/self/status.
int current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) return static_cast<int>(std::stoul(line.substr(6), nullptr, 8));
    }
    return 022;
}

}  // namespace

void keep_new_files_private() {
    const int before = static_cast<int>(::umask(0077));
    int unset = -1;
    start_umask.compare_exchange_strong(unset, before);
}

unsigned user_file_mode() {
    int mask = start_umask.load();
    if (mask < 0) mask = current_umask();
    return 0666u & ~static_cast<unsigned>(mask);
}

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("pasta privada {}: {}", folder.string(), std::strerror(errno)));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return fail(fmt::format("pasta privada {}: {}", folder.string(), std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} não é uma pasta", folder.string()));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("a pasta {} é de outro usuário", folder.string()));
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(fmt::format("pasta privada {}: {}", folder.string(), std::strerror(errno)));
    return {};
}

}  // namespace zub::platform

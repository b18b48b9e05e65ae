#include <unistd.h>

#include <array>
#include <string>

#include "platform/window_lister.hpp"

namespace zub::platform {

std::optional<std::string> process_executable_path(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::array<char, 4096> buffer{};
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // A path that fills the buffer may have been cut: it is not trusted.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    // An executable replaced on disk since the process started (a package upgrade) still names
    // the program that runs.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

std::optional<std::string> process_executable_name(std::uint32_t pid) {
    auto path = process_executable_path(pid);
    if (!path) return std::nullopt;
    auto slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

}  // namespace zub::platform

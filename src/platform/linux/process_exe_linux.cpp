#include <unistd.h>

#include <array>
#include <fstream>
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

std::optional<std::string> app_id_in_flatpak_info(std::string_view text) {
    // A key file: "[Group]" lines, then "key=value" lines; only [Application] name counts.
    bool in_application = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.starts_with('[')) {
            in_application = line == "[Application]";
            continue;
        }
        if (!in_application || !line.starts_with("name=")) continue;
        auto id = line.substr(5);
        if (id.empty()) return std::nullopt;
        return std::string(id);
    }
    return std::nullopt;
}

std::optional<std::string> flatpak_app_id(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    std::ifstream file("/proc/" + std::to_string(pid) + "/root/.flatpak-info");
    if (!file) return std::nullopt;
    // The file is a few hundred bytes; a larger one is not a sandbox's.
    std::string text(16 * 1024, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return app_id_in_flatpak_info(text);
}

std::optional<std::string> process_executable_name(std::uint32_t pid) {
    auto path = process_executable_path(pid);
    if (!path) return std::nullopt;
    auto slash = path->rfind('/');
    return slash == std::string::npos ? *path : path->substr(slash + 1);
}

}  // namespace zub::platform

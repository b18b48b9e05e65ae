// Restart on Linux: exec the path the program was started from with the arguments of
// /proc/self/cmdline.
#include <unistd.h>

#include <array>
#include <mutex>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/log.hpp"
#include "platform/process_restart.hpp"

namespace zub::platform {

std::vector<std::string> own_command_line() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        args.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

namespace {

std::optional<std::filesystem::path> read_own_executable() {
    std::array<char, 4096> buffer{};
    ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    std::string path(buffer.data(), static_cast<std::size_t>(n));
    // Already replaced: the path still names where the program lives.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return std::filesystem::path(path);
}

// A fact of the process, not of an App: the program's own file, kept from the start.
std::once_flag g_executable_once;
std::optional<std::filesystem::path> g_executable;

}  // namespace

void remember_own_executable() {
    std::call_once(g_executable_once, [] { g_executable = read_own_executable(); });
}

std::optional<std::filesystem::path> own_executable() {
    remember_own_executable();
    return g_executable;
}

void restart_current_process() {
    auto args = own_command_line();
    if (args.empty()) args.emplace_back("zub-desktop");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The exec drops the log writer's queue with the rest of this process.
    log::flush();
    // Not /proc/self/exe: after an update it still names the replaced program.
    auto executable = own_executable();
    std::string path = executable ? executable->string() : std::string("/proc/self/exe");
    ::execv(path.c_str(), argv.data());
    log::error("zub_desktop_lib::platform::process", "não deu para reiniciar o app", {{"error", std::strerror(errno)}});
}

}  // namespace zub::platform

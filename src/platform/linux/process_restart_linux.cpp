// Restart on Linux: exec /proc/self/exe with the arguments of /proc/self/cmdline.
#include <unistd.h>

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

void restart_current_process() {
    auto args = own_command_line();
    if (args.empty()) args.emplace_back("zub-desktop");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The exec drops the log writer's queue with the rest of this process.
    log::flush();
    ::execv("/proc/self/exe", argv.data());
    log::error("zub_desktop_lib::platform::process", "não deu para reiniciar o app", {{"error", std::strerror(errno)}});
}

}  // namespace zub::platform

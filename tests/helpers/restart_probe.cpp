// A program for the restart test: prints the inode of the file it runs from, waits for a file
// named "go" beside its executable, then restarts itself once the way the product does.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/process_restart.hpp"

int main() {
    zub::platform::remember_own_executable();
    struct stat st {};
    if (::stat("/proc/self/exe", &st) != 0) return 2;
    std::printf("inode=%llu\n", static_cast<unsigned long long>(st.st_ino));
    std::fflush(stdout);
    if (std::getenv("ZUB_PROBE_RESTARTED") != nullptr) return 0;
    ::setenv("ZUB_PROBE_RESTARTED", "1", 1);
    auto go = zub::platform::own_executable()->parent_path() / "go";
    for (int i = 0; i < 3000 && !std::filesystem::exists(go); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    zub::platform::restart_current_process();
    return 3;
}

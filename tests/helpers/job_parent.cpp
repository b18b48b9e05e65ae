// Starts the program given as its first argument (with the other arguments) in a process job,
// as the app starts a plugin engine, writes "engine=<pid>" and then sleeps until killed: the test
// kills this process with SIGKILL and expects the engine to go with it.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/subprocess.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    zub::platform::SpawnOptions options;
    options.program = argv[1];
    for (int i = 2; i < argc; ++i) options.args.emplace_back(argv[i]);
    options.containment = zub::platform::Containment::job;
    auto child = zub::platform::Subprocess::start(options);
    if (!child) {
        std::fprintf(stderr, "%s\n", child.error().code.c_str());
        return 1;
    }
    std::printf("engine=%d contained=%d\n", static_cast<int>(child->pid()), child->contained() ? 1 : 0);
    std::fflush(stdout);
    for (;;) ::pause();
}

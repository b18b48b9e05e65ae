// A stand-in for zub-extract with the real helper's frame (limits, death signal, protocol) and
// readers that misbehave on demand: the file's bytes say what to do.
//   "crash": dies of SIGSEGV     "sleep": never answers     "alloc": allocates without end
//   "spin": burns CPU time       "exit3": exits 3 silently  anything else: answers the bytes
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "chat/arquivos/helper_main.hpp"

namespace {

using zub::chat::arquivos::FileResult;

FileResult<std::string> misbehave(std::string_view bytes) {
    if (bytes == "crash") {
        // The signal's own default action, also in a sanitizer build, whose handler would report
        // the fault at length first (and could run into the helper's limits while it does).
        ::signal(SIGSEGV, SIG_DFL);
        ::raise(SIGSEGV);
    }
    if (bytes == "sleep")
        for (;;) ::pause();
    if (bytes == "exit3") ::_exit(3);
    if (bytes == "alloc") {
        std::vector<std::unique_ptr<char[]>> blocks;
        for (;;) {
            blocks.emplace_back(new char[64 << 20]);
            std::memset(blocks.back().get(), 1, 64 << 20);
        }
    }
    if (bytes == "spin") {
        volatile unsigned long x = 0;
        for (;;) x = x + 1;
    }
    return std::string(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    zub::chat::arquivos::HelperReaders readers{
        misbehave,
        misbehave,
        misbehave,
        [](std::string_view b) -> std::expected<std::string, std::string> { return misbehave(b).value_or(""); },
        [](std::string_view b) -> std::optional<std::string> { return misbehave(b).value_or(""); },
    };
    return zub::chat::arquivos::run_extract_helper(argc, argv, readers);
}

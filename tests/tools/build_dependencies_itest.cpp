// The build graph: every program that starts another program of the build (the extraction
// helper, zubctl, a test helper, the app) is built after it, so building that program alone
// (`cmake --build build --target zubctl`) gives one that works. Read from the build folder's own
// ninja file with `ninja -t query`.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace zub {
namespace {

std::filesystem::path build_dir() {
    const char* dir = std::getenv("ZUB_BUILD_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// What `ninja -t query` says of one output: its inputs, the order-only ones after "||".
std::string query(const std::string& ninja, const std::string& output) {
    std::string command = "'" + ninja + "' -C '" + build_dir().string() + "' -t query '" + output + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    std::string out;
    char buffer[4096];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) out += buffer;
    return out;
}

// The inputs listed for the edge that makes `output` (up to its "outputs:" section).
std::string inputs_of(const std::string& ninja, const std::string& output) {
    auto text = query(ninja, output);
    auto end = text.find("outputs:");
    return text.substr(0, end);
}

bool lists(const std::string& inputs, const std::string& name) {
    std::size_t at = 0;
    while ((at = inputs.find(name, at)) != std::string::npos) {
        bool starts = at == 0 || inputs[at - 1] == ' ' || inputs[at - 1] == '/' || inputs[at - 1] == '\n';
        auto after = at + name.size();
        bool ends = after == inputs.size() || inputs[after] == '\n' || inputs[after] == ' ';
        if (starts && ends) return true;
        at = after;
    }
    return false;
}

TEST(BuildGraph, programs_are_built_after_the_programs_they_start) {
    ASSERT_TRUE(std::filesystem::exists(build_dir() / "build.ninja")) << build_dir();
    auto ninja = test::find_program("ninja");
    ASSERT_TRUE(ninja) << "ninja is needed for this test";
    struct Row {
        std::string program;
        std::vector<std::string> built_first;
    };
    const Row rows[] = {
        {"zub-desktop", {"zub-extract"}},
        {"zubctl", {"zub-extract"}},
        {"zub_tests_commands_integration", {"zub-extract", "zub-extract-stand-in"}},
        {"zub_tests_tools_integration", {"zubctl", "zub-extract"}},
        {"bench_attachments", {"zub-extract"}},
        // Benchmarks run from anywhere: what they start is built beside them.
        {"bench_plugin_engines", {"zub_helper_fake_engine"}},
        {"bench_app_memory", {"zub-desktop"}},
    };
    for (const auto& row : rows) {
        auto inputs = inputs_of(*ninja, row.program);
        ASSERT_NE(inputs.find("input:"), std::string::npos) << row.program << ": " << inputs;
        for (const auto& first : row.built_first) EXPECT_TRUE(lists(inputs, first)) << row.program << " ← " << first;
    }
}

}  // namespace
}  // namespace zub

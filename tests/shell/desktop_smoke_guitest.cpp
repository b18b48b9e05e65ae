// The desktop shell for real: zub-desktop under a private X server (Xvfb), on a temporary data
// folder. Skipped, with a message, only where no X server can be started.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using zub::test::Child;
using zub::test::find_program;
using zub::test::start_xvfb;

class DesktopSmoke : public ::testing::Test {
protected:
    // A failed assertion or a skip in SetUp keeps the test body from running, so the body can rely
    // on the program and the display being there.
    void SetUp() override {
        const char* build = std::getenv("ZUB_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "ZUB_BUILD_DIR is set by ctest";
        exe_ = std::filesystem::path(build) / "zub-desktop";
        ASSERT_TRUE(std::filesystem::exists(exe_)) << exe_;

        std::string why;
        auto display = start_xvfb(xvfb_, why);
        if (!display) GTEST_SKIP() << "no X server can start here: " << why;
        display_ = *display;
        ::chmod(dir_.path().c_str(), 0700);
    }

    std::vector<std::string> env() const {
        // One temporary folder serves as home, data and runtime folder, and both starts get the
        // same values, so the second can find the first.
        std::string d = dir_.path().string();
        return {"DISPLAY=" + display_, "HOME=" + d,  "APPDATA=" + d,      "XDG_RUNTIME_DIR=" + d,
                "ZUB_LOG=debug",       "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    }

    std::filesystem::path exe_;
    std::string display_;
    zub::test::TempDir dir_;
    std::optional<Child> xvfb_;
};

TEST_F(DesktopSmoke, the_window_loads_the_embedded_page_whose_command_answers_and_a_second_start_hands_over) {
    Child app({exe_.string()}, env());
    ASSERT_TRUE(app.started());
    // A hard assertion with a long limit: without the loaded page none of the later lines can
    // appear.
    ASSERT_TRUE(app.wait_for_output("endereco=zub://localhost/index.html status=200", 90s)) << app.output();
    EXPECT_TRUE(app.wait_for_output("comando da página comando=app_version janela=main", 60s)) << app.output();
    EXPECT_TRUE(app.wait_for_output("zub: versão 1.0.27", 60s)) << app.output();
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "com.orvaneit.zub.desktop" / "zub.db"));

    // The first process is still running here. The second must end by itself with 0, and the first
    // must log that it was called.
    Child second({exe_.string(), "--qualquer", "coisa"}, env());
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << second.output();
    EXPECT_TRUE(app.wait_for_output("segunda instância", 30s)) << app.output();

    app.signal(SIGTERM);
    // An exit code of 0 shows that SIGTERM led to an orderly end, since a process killed by the
    // signal would not return 0.
    EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0)) << app.output();
}

}  // namespace

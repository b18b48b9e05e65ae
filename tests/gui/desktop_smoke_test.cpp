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

#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A child process whose standard output and error come back through one pipe.
class Child {
public:
    // When pipe2 or fork fails pid_ is negative, which is what started() reports. O_CLOEXEC closes
    // the pipe's own ends in the new program, while the dup2 copies on 1, 2 and optionally 3 stay
    // open. The parent closes its write end, so reading can reach the end once every other writer
    // is gone.
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool keep_fd3 = false) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        // The child never returns into the test: it becomes the program, or leaves by _exit(127)
        // without running exit handlers copied from the parent.
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            if (keep_fd3) ::dup2(out[1], 3);
            std::vector<char*> args, envp;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
        ::close(out[1]);
        fd_ = out[0];
    }
    ~Child() {
        // Once wait_exit has reaped the child, its pid may belong to another process, so only a
        // child without a status is killed. The waitpid then keeps it from staying a zombie.
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool started() const { return pid_ > 0; }

    /// Reads output until `needle` appears or the time is up.
    bool wait_for_output(const std::string& needle, std::chrono::seconds limit) {
        auto deadline = Clock::now() + limit;
        // Searches all output since the start, so a text that came during an earlier wait is found
        // too.
        while (output_.find(needle) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || !read_some(static_cast<int>(left))) return output_.find(needle) != std::string::npos;
        }
        return true;
    }

    /// Waits for the exit status; none when it does not end in time.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                // A death by signal is reported as a shell does: SIGTERM, 15, gives 143. The 0
                // that the test expects after SIGTERM therefore means that the app ended by
                // itself.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            // Keeps emptying the pipe, since a child blocked on a full one could not exit, and
            // paces the loop.
            read_some(50);
        }
        return std::nullopt;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    const std::string& output() const { return output_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
        // A time-out or an interrupted poll is not the end of the output: false is kept for that
        // alone, and the callers hold the deadline.
        if (::poll(&p, 1, timeout_ms) <= 0) return true;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n == 0) {
            ::usleep(20000);  // every writer is gone: nothing more will come
            return false;
        }
        if (n < 0) return true;
        output_.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

class DesktopSmoke : public ::testing::Test {
protected:
    void SetUp() override {
        const char* build = std::getenv("ZUB_BUILD_DIR");
        ASSERT_NE(build, nullptr) << "ZUB_BUILD_DIR is set by ctest";
        exe_ = std::filesystem::path(build) / "zub-desktop";
        ASSERT_TRUE(std::filesystem::exists(exe_)) << exe_;

        auto xvfb = find_program("Xvfb");
        if (!xvfb) GTEST_SKIP() << "no X server can start here: Xvfb is not installed";
        // -displayfd 3: the server writes its display number to our pipe once it accepts clients.
        xvfb_.emplace(std::vector<std::string>{*xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
                      std::vector<std::string>{"PATH=/usr/bin:/bin"}, true);
        if (!xvfb_->started() || !xvfb_->wait_for_output("\n", 20s)) {
            GTEST_SKIP() << "no X server can start here: " << xvfb_->output();
        }
        std::string out = xvfb_->output();
        std::string number;
        // Takes the digits up to the first line end after them: "99" and a newline give display
        // :99.
        for (char c : out)
            if (c >= '0' && c <= '9') number += c;
            else if (!number.empty() && c == '\n') break;
        if (number.empty()) GTEST_SKIP() << "no X server can start here: " << out;
        display_ = ":" + number;
        ::chmod(dir_.path().c_str(), 0700);
    }

    // execve passes exactly this list, so nothing of the caller's environment gets in. The home,
    // data and runtime folders are all the temporary one, and both starts of the app share it.
    std::vector<std::string> env() const {
        std::string d = dir_.path().string();
        return {"DISPLAY=" + display_, "HOME=" + d, "APPDATA=" + d, "XDG_RUNTIME_DIR=" + d, "ZUB_LOG=debug",
                "NO_COLOR=1", "PATH=/usr/bin:/bin"};
    }

    std::filesystem::path exe_;
    std::string display_;
    zub::test::TempDir dir_;
    // The last member, so the X server is killed before the temporary folder is given up.
    std::optional<Child> xvfb_;
};

TEST_F(DesktopSmoke, the_window_loads_the_embedded_page_whose_command_answers_and_a_second_start_hands_over) {
    Child app({exe_.string()}, env());
    ASSERT_TRUE(app.started());
    // Fatal, because the later waits only make sense once the page has loaded.
    ASSERT_TRUE(app.wait_for_output("endereco=zub://localhost/index.html status=200", 90s)) << app.output();
    EXPECT_TRUE(app.wait_for_output("comando da página comando=app_version janela=main", 60s)) << app.output();
    EXPECT_TRUE(app.wait_for_output("zub: versão 1.0.27", 60s)) << app.output();
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / "com.orvaneit.zub.desktop" / "zub.db"));

    // Started while the first still runs, with the same environment: it has to end by itself with
    // 0, and the first has to log the second start.
    Child second({exe_.string(), "--qualquer", "coisa"}, env());
    ASSERT_TRUE(second.started());
    EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << second.output();
    EXPECT_TRUE(app.wait_for_output("segunda instância", 30s)) << app.output();

    app.signal(SIGTERM);
    EXPECT_EQ(app.wait_exit(30s), std::optional<int>(0)) << app.output();
}

}  // namespace

#pragma once
#include <algorithm>
#include <cstdlib>
// Child processes for the tests: a program whose output comes back through a pipe, and a
// private X server.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::test {

using Clock = std::chrono::steady_clock;

/// Where a child's standard input comes from: this process's own, or a pipe the test writes.
enum class ChildInput { inherited, pipe };

// A child process whose standard output and error come back through one pipe.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, bool keep_fd3 = false,
          ChildInput input = ChildInput::inherited) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        int in[2] = {-1, -1};
        if (input == ChildInput::pipe && ::pipe2(in, O_CLOEXEC) != 0) {
            ::close(out[0]);
            ::close(out[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            if (in[0] >= 0) ::dup2(in[0], 0);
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
        if (in[0] >= 0) ::close(in[0]);
        input_fd_ = in[1];
    }
    ~Child() {
        close_input();
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }
    bool started() const { return pid_ > 0; }

    /// Writes `text` to the child's standard input (ChildInput::pipe); false when it could not.
    bool write_input(std::string_view text) {
        while (!text.empty()) {
            const ssize_t n = ::write(input_fd_, text.data(), text.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    /// Closes the child's standard input: it reads its end.
    void close_input() {
        if (input_fd_ >= 0) ::close(input_fd_);
        input_fd_ = -1;
    }

    /// Reads output until `needle` appears or the time is up.
    bool wait_for_output(const std::string& needle, std::chrono::seconds limit) {
        auto deadline = Clock::now() + limit;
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
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return status_;
            }
            read_some(50);
        }
        return std::nullopt;
    }

    void signal(int sig) { ::kill(pid_, sig); }
    const std::string& output() const { return output_; }

private:
    bool read_some(int timeout_ms) {
        pollfd p{fd_, POLLIN, 0};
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
    int input_fd_ = -1;
    std::string output_;
    std::optional<int> status_;
};

inline std::optional<std::string> find_program(const std::string& name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    return std::nullopt;
}

/// Starts Xvfb on a free display; answers the display (":N") or, in `why`, the reason it could not.
inline std::optional<std::string> start_xvfb(std::optional<Child>& server, std::string& why) {
    using namespace std::chrono_literals;
    auto xvfb = find_program("Xvfb");
    if (!xvfb) {
        why = "Xvfb is not installed";
        return std::nullopt;
    }
    // -displayfd 3: the server writes its display number to our pipe once it accepts clients.
    // Its warnings (a display taken by a server started at the same moment, say) share the pipe,
    // so only a line made of digits counts; a server that gives none is retried a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        server.emplace(
            std::vector<std::string>{*xvfb, "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"},
            std::vector<std::string>{"PATH=/usr/bin:/bin"}, true);
        if (!server->started()) {
            why = server->output();
            continue;
        }
        for (int second = 0; second < 20; ++second) {
            server->wait_for_output("\x01 (reads for a second)", 1s);
            const std::string& out = server->output();
            std::size_t start = 0;
            while (start < out.size()) {
                auto end = out.find('\n', start);
                if (end == std::string::npos) break;
                std::string line = out.substr(start, end - start);
                start = end + 1;
                bool digits =
                    !line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return c >= '0' && c <= '9'; });
                if (digits) return ":" + line;
            }
            if (out.find("Fatal server error") != std::string::npos) break;
        }
        why = server->output();
        server.reset();
    }
    return std::nullopt;
}

/// Starts Xvfb and points this process at it: DISPLAY, and XDG_RUNTIME_DIR = `runtime_dir` made
/// private (0700). Answers nothing when it did, or the reason no X server can start here.
inline std::optional<std::string> open_private_display(std::optional<Child>& server,
                                                       const std::filesystem::path& runtime_dir) {
    std::string why;
    auto display = start_xvfb(server, why);
    if (!display) return why;
    ::chmod(runtime_dir.c_str(), 0700);
    ::setenv("DISPLAY", display->c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    return std::nullopt;
}

}  // namespace zub::test

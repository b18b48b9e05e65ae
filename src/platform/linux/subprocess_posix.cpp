#include "platform/subprocess.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

namespace zub::platform {
namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

ExitStatus status_of(int raw) {
    if (WIFEXITED(raw)) return ExitStatus{WEXITSTATUS(raw), std::nullopt};
    if (WIFSIGNALED(raw)) return ExitStatus{std::nullopt, WTERMSIG(raw)};
    return ExitStatus{};
}

std::unexpected<Error> system_failure(std::string_view what, int error) {
    return fail(std::string(what) + ": " + std::strerror(error));
}

// What the child reports on its status pipe before exec (the pipe is close-on-exec, so a
// successful exec reports by closing it): a kind byte and an errno.
enum : char { kExecFailed = 'E', kNotContained = 'W' };
struct Report {
    char kind;
    int error;
};

// Between fork and exec only async-signal-safe calls: the parent is multi-threaded.
[[noreturn]] void run_child(int status_fd, int in, int out, int err, const char* program, int program_fd,
                            char* const* argv, char* const* envp, const char* folder, bool job, pid_t parent) {
    auto report = [status_fd](char kind, int error) {
        Report r{kind, error};
        [[maybe_unused]] auto n = ::write(status_fd, &r, sizeof r);
    };
    if (job) {
        bool contained = ::setpgid(0, 0) == 0;
        contained = ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && contained;
        // The parent (the starting thread) may have gone before the death signal was armed.
        if (::getppid() != parent) ::_exit(127);
        if (!contained) report(kNotContained, errno);
    }
    // Default dispositions (an ignored SIGPIPE would otherwise be inherited) and no mask.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    if (::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(err, STDERR_FILENO) < 0) {
        report(kExecFailed, errno);
        ::_exit(127);
    }
    if (folder != nullptr && ::chdir(folder) != 0) {
        report(kExecFailed, errno);
        ::_exit(127);
    }
    // Every other descriptor goes at exec, the status pipe and the program's own included.
    if (::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    if (program_fd >= 0) {
        ::syscall(SYS_execveat, program_fd, "", argv, envp, AT_EMPTY_PATH);
        // A script ("#!") fails from a close-on-exec descriptor: its interpreter is handed the
        // file as /dev/fd/N, which the exec itself has closed. A copy that stays open across the
        // exec runs the very same file; only scripts get it (a program needs no descriptor of
        // itself).
        if (errno == ENOENT) {
            int kept = ::fcntl(program_fd, F_DUPFD, 3);
            if (kept >= 0) {
                ::syscall(SYS_execveat, kept, "", argv, envp, AT_EMPTY_PATH);
            } else {
                errno = ENOENT;
            }
        }
    } else {
        ::execve(program, argv, envp);
    }
    report(kExecFailed, errno);
    ::_exit(127);
}

}  // namespace

Result<Subprocess> Subprocess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
    SpawnOptions options;
    options.program = program;
    options.args = args;
    return start(options);
}

Result<Subprocess> Subprocess::start(const SpawnOptions& options) {
    // [0] stays here, [1] goes to the child; -1 where unused.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, status[2] = {-1, -1};
    auto close_pairs = [&] {
        for (int* pair : {in, out, err, status}) {
            close_fd(pair[0]);
            close_fd(pair[1]);
        }
    };
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
        ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        int e = errno;
        close_pairs();
        return system_failure("socketpair", e);
    }
    if (options.error_output == ErrorOutput::piped) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, err) != 0) {
            int e = errno;
            close_pairs();
            return system_failure("socketpair", e);
        }
        ::shutdown(err[0], SHUT_WR);
    } else {
        err[1] = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (err[1] < 0) {
            int e = errno;
            close_pairs();
            return system_failure("/dev/null", e);
        }
    }
    // Each channel carries one direction only.
    ::shutdown(in[0], SHUT_RD);
    ::shutdown(out[0], SHUT_WR);

    // Everything the child needs is built before the fork.
    std::string path = options.program.string();
    std::vector<std::string> arg_copies = options.args;
    std::vector<char*> argv{path.data()};
    for (auto& a : arg_copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copies = options.env;
    std::vector<char*> envp;
    for (auto& e : env_copies) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string folder = options.working_folder ? options.working_folder->string() : std::string();
    const char* folder_c = options.working_folder ? folder.c_str() : nullptr;
    bool job = options.containment == Containment::job;
    pid_t parent = ::getpid();

    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close_pairs();
        return system_failure("fork " + path, e);
    }
    if (pid == 0) {
        run_child(status[1], in[1], out[1], err[1], path.c_str(), options.program_fd, argv.data(), envp.data(),
                  folder_c, job, parent);
    }
    // Set from both sides, so a kill of the group right after the start cannot miss it.
    if (job) ::setpgid(pid, pid);
    close_fd(in[1]);
    close_fd(out[1]);
    close_fd(err[1]);
    close_fd(status[1]);

    Subprocess child;
    child.pid_ = pid;
    child.group_ = job;
    child.input_ = std::exchange(in[0], -1);
    child.output_ = std::exchange(out[0], -1);
    child.error_ = std::exchange(err[0], -1);
    child.exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    int pidfd_error = errno;

    // The status pipe closes at exec (success) or at the child's exit (failure, reported first).
    Report report{};
    std::optional<int> exec_error;
    for (;;) {
        ssize_t n = ::read(status[0], &report, sizeof report);
        if (n < 0 && errno == EINTR) continue;
        if (n != static_cast<ssize_t>(sizeof report)) break;
        if (report.kind == kNotContained) child.contained_ = false;
        if (report.kind == kExecFailed) exec_error = report.error;
    }
    close_fd(status[0]);
    if (exec_error) {
        child.wait();
        return system_failure("exec " + path, *exec_error);
    }
    if (child.exit_fd_ < 0) return system_failure("pidfd_open", pidfd_error);  // the destructor kills and reaps
    return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)),
      exit_fd_(std::exchange(other.exit_fd_, -1)),
      group_(other.group_),
      contained_(other.contained_),
      status_(std::exchange(other.status_, std::nullopt)),
      mutex_(std::exchange(other.mutex_, std::make_unique<std::mutex>())) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
    if (this == &other) return *this;
    this->~Subprocess();
    new (this) Subprocess(std::move(other));
    return *this;
}

Subprocess::~Subprocess() {
    if (pid_ > 0 && !status_) {
        kill();
        wait();
    }
    close_all();
}

void Subprocess::close_all() {
    close_fd(input_);
    close_fd(output_);
    close_fd(error_);
    close_fd(exit_fd_);
}

int Subprocess::release_input() {
    return std::exchange(input_, -1);
}
int Subprocess::release_output() {
    return std::exchange(output_, -1);
}
int Subprocess::release_error_output() {
    return std::exchange(error_, -1);
}

void Subprocess::kill() {
    std::lock_guard lock(*mutex_);
    if (pid_ <= 0 || status_) return;
    // The leader is unreaped, so its group id is still its own.
    if (group_) ::kill(-pid_, SIGKILL);
    // The pidfd names this very child even if its pid were reused; fall back to the pid.
    if (exit_fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, exit_fd_, SIGKILL, nullptr, 0) == 0) return;
    ::kill(pid_, SIGKILL);
}

std::optional<ExitStatus> Subprocess::try_wait() {
    std::lock_guard lock(*mutex_);
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    while (r < 0 && errno == EINTR) r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) status_ = status_of(raw);
    return status_;
}

ExitStatus Subprocess::wait() {
    // Waits outside the lock so a kill() from another thread still gets through.
    {
        std::lock_guard lock(*mutex_);
        if (status_) return *status_;
    }
    siginfo_t info{};
    int r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    while (r < 0 && errno == EINTR) r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    std::lock_guard lock(*mutex_);
    if (status_) return *status_;
    int raw = 0;
    pid_t reaped = ::waitpid(pid_, &raw, 0);
    while (reaped < 0 && errno == EINTR) reaped = ::waitpid(pid_, &raw, 0);
    status_ = reaped == pid_ ? status_of(raw) : ExitStatus{};
    return *status_;
}

SendOutcome send_some(int fd, const char* bytes, std::size_t size) {
    for (;;) {
        ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) return SendOutcome{SendOutcome::Kind::sent, static_cast<std::size_t>(n)};
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return SendOutcome{SendOutcome::Kind::would_block, 0};
        return SendOutcome{SendOutcome::Kind::broken, 0};
    }
}

}  // namespace zub::platform

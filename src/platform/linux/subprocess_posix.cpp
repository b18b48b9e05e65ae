#include "platform/subprocess.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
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

}  // namespace

Result<Subprocess> Subprocess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args) {
    // [0] stays here, [1] goes to the child.
    int in[2];
    int out[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return system_failure("socketpair", errno);
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, out) != 0) {
        int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return system_failure("socketpair", e);
    }
    // Each channel carries one direction only.
    ::shutdown(in[0], SHUT_RD);
    ::shutdown(out[0], SHUT_WR);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Descriptors some library opened without close-on-exec stay here too.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The child starts with the default signal dispositions and an empty signal mask.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string path = program.string();
    std::vector<char*> argv{path.data()};
    std::vector<std::string> copies = args;
    for (auto& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[1]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[0]);
        ::close(out[0]);
        return system_failure("posix_spawn " + path, rc);
    }

    Subprocess child;
    child.pid_ = pid;
    child.input_ = in[0];
    child.output_ = out[0];
    child.exit_fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (child.exit_fd_ < 0) {
        int e = errno;
        return system_failure("pidfd_open", e);  // the destructor kills and reaps the child
    }
    return child;
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      exit_fd_(std::exchange(other.exit_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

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
    close_fd(exit_fd_);
}

int Subprocess::release_input() {
    return std::exchange(input_, -1);
}
int Subprocess::release_output() {
    return std::exchange(output_, -1);
}

void Subprocess::kill() {
    if (pid_ <= 0 || status_) return;
    // The pidfd names this very child even if its pid were reused; fall back to the pid.
    if (exit_fd_ >= 0 && ::syscall(SYS_pidfd_send_signal, exit_fd_, SIGKILL, nullptr, 0) == 0) return;
    ::kill(pid_, SIGKILL);
}

std::optional<ExitStatus> Subprocess::try_wait() {
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, WNOHANG);
    while (r < 0 && errno == EINTR) r = ::waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) status_ = status_of(raw);
    return status_;
}

ExitStatus Subprocess::wait() {
    if (status_) return *status_;
    int raw = 0;
    pid_t r = ::waitpid(pid_, &raw, 0);
    while (r < 0 && errno == EINTR) r = ::waitpid(pid_, &raw, 0);
    status_ = r == pid_ ? status_of(raw) : ExitStatus{};
    return *status_;
}

}  // namespace zub::platform

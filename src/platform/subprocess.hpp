#pragma once
// A child process that talks to this one through its standard input and output. It starts with
// an empty environment, standard error on /dev/null and no other descriptor of this process.
// Linux: posix_spawn; the two channels are Unix stream socket pairs (writing to a child that has
// gone fails with EPIPE instead of raising SIGPIPE in the app), and a pidfd tells when the child
// has ended. Destroying a Subprocess whose child still runs kills and reaps it, so no child is
// ever left behind.
//
//     auto child = ZUB_TRY(Subprocess::spawn("/usr/lib/zub/zub-extract", {"word", ...}));
//     // write to child.input(), read child.output() to its end, wait on child.exit_signal()
//     auto status = child.wait();
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace zub::platform {

/// How a child ended: its exit status, or the signal that killed it.
struct ExitStatus {
    std::optional<int> code;
    std::optional<int> signal;
    bool operator==(const ExitStatus&) const = default;
};

class Subprocess {
public:
    /// Starts `program` with `args` (argv[0] is the program's path). Fails with the system's
    /// error text when the program cannot be started. Any thread; does not block on the child.
    static Result<Subprocess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);
    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    /// Kills (SIGKILL) and reaps a child that was not waited for.
    ~Subprocess();

    pid_t pid() const { return pid_; }
    /// The child's standard input (write end, this process owns it; -1 once released).
    int input() const { return input_; }
    /// The child's standard output (read end, this process owns it; -1 once released).
    int output() const { return output_; }
    /// Hands the descriptor over to the caller, who closes it.
    int release_input();
    int release_output();
    /// Readable once the child has ended (a pidfd); owned by the Subprocess.
    int exit_signal() const { return exit_fd_; }

    /// Sends SIGKILL to a child that has not been reaped. Never fails.
    void kill();
    /// The exit status when the child has ended (reaping it), none while it runs.
    std::optional<ExitStatus> try_wait();
    /// Waits for the child to end and reaps it. Blocks.
    ExitStatus wait();

private:
    Subprocess() = default;
    void close_all();

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    int exit_fd_ = -1;
    std::optional<ExitStatus> status_;
};

}  // namespace zub::platform

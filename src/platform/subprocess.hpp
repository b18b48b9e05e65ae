#pragma once
// A child process that talks to this one through its standard streams. By default it starts with
// an empty environment, standard error on /dev/null and no other descriptor of this process.
// Linux: fork, then only async-signal-safe calls before exec; the channels are Unix stream socket
// pairs (this side writes with MSG_NOSIGNAL, so a child that has gone gives EPIPE, never SIGPIPE),
// and a pidfd tells when the child has ended. Destroying a Subprocess whose child still runs kills
// and reaps it, so no child is ever left behind.
//
// `Containment::job` is the process job of the plugin engines (the analogue of a Windows Job
// Object): the child leads a process group of its own, gets SIGKILL when the thread that started
// it ends (PR_SET_PDEATHSIG), and `kill()` sends SIGKILL to the whole group. Gap: when this
// process crashes only the child gets the death signal, not the grandchildren it started.
//
//     auto child = ZUB_TRY(Subprocess::spawn("/usr/lib/zub/zub-extract", {"word", ...}));
//     // write to child.input(), read child.output() to its end, wait on child.exit_signal()
//     auto status = child.wait();
#include <sys/types.h>

#include <filesystem>
#include <mutex>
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

/// Where the child's standard error goes.
enum class ErrorOutput { discarded, piped };

/// Whether the child is tied to this process (see the header's note on `job`).
enum class Containment { none, job };

struct SpawnOptions {
    /// The program's path: argv[0], and what is run unless `program_fd` is given.
    std::filesystem::path program;
    /// When set (>= 0): an open descriptor of the program (O_PATH is enough), run with
    /// execveat(AT_EMPTY_PATH) so the file checked is the file run. Not closed by `start`. A script
    /// ("#!") gets a copy of it that stays open, which its interpreter reads as /dev/fd/N.
    int program_fd = -1;
    std::vector<std::string> args;  ///< after argv[0]
    std::vector<std::string> env;   ///< "NAME=value" entries; nothing else is inherited
    std::optional<std::filesystem::path> working_folder;
    ErrorOutput error_output = ErrorOutput::discarded;
    Containment containment = Containment::none;
};

class Subprocess {
public:
    /// Starts `program` with `args` (argv[0] is the program's path), empty environment, standard
    /// error discarded. Fails with the system's error text. Any thread; does not block on the child.
    static Result<Subprocess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args);
    /// Starts a child as `options` say. Fails with the system's error text when the program
    /// cannot be started (a failed exec included). Any thread; waits only for the exec.
    static Result<Subprocess> start(const SpawnOptions& options);
    Subprocess(Subprocess&& other) noexcept;
    Subprocess& operator=(Subprocess&& other) noexcept;
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;
    /// Kills (SIGKILL; the group under `job`) and reaps a child that was not waited for.
    ~Subprocess();

    pid_t pid() const { return pid_; }
    /// The child's standard input (write end, this process owns it; -1 once released).
    int input() const { return input_; }
    /// The child's standard output (read end, this process owns it; -1 once released).
    int output() const { return output_; }
    /// The child's standard error under `ErrorOutput::piped` (read end; -1 otherwise or once released).
    int error_output() const { return error_; }
    /// Hands the descriptor over to the caller, who closes it.
    int release_input();
    int release_output();
    int release_error_output();
    /// Readable once the child has ended (a pidfd); owned by the Subprocess.
    int exit_signal() const { return exit_fd_; }
    /// False when the child could not be tied to this process (`job` only; the death signal or
    /// the group failed): it may outlive a crash of this process.
    bool contained() const { return contained_; }

    /// Sends SIGKILL to a child that has not been reaped (its whole group under `job`). Never fails.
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
    int error_ = -1;
    int exit_fd_ = -1;
    bool group_ = false;
    bool contained_ = true;
    std::optional<ExitStatus> status_;
    // kill() and the reaping may run on different threads; a group is signalled only while its
    // leader is unreaped (so its id cannot have been reused).
    std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
};

/// One non-blocking write to the socket `fd` without SIGPIPE: the bytes accepted (0 < n), or
/// `would_block` (try again once writable), or `broken` (the reader is gone, or an error).
struct SendOutcome {
    enum class Kind { sent, would_block, broken };
    Kind kind = Kind::broken;
    std::size_t bytes = 0;
};
SendOutcome send_some(int fd, const char* bytes, std::size_t size);

}  // namespace zub::platform

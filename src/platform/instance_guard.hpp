#pragma once
// One running copy of the program per user. The first start holds a lock and listens on a local
// socket; a later start finds the lock taken, hands its argument list and working folder to the
// first one over the socket and ends. Linux: flock on a file plus a Unix socket, both in
// XDG_RUNTIME_DIR (else the application data folder); the folder, the socket and every peer must
// belong to the current user.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace zub::platform {

struct SecondStart {
    std::vector<std::string> args;
    std::string working_folder;
};

class InstanceGuard {
public:
    /// Takes the lock `<folder>/<name>.lock` when it is free. Fails when the folder is missing,
    /// is not owned by this user or is open to others, or the lock file cannot be opened.
    static Result<std::unique_ptr<InstanceGuard>> create(const std::filesystem::path& folder, const std::string& name);
    ~InstanceGuard();
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;

    /// True when this process holds the lock (it is the first start).
    bool primary() const { return lock_fd_ >= 0; }

    /// First start: accepts second starts on a thread of its own; `on_second_start` runs on that
    /// thread for each. Fails when the socket cannot be bound.
    Result<void> listen(std::function<void(SecondStart)> on_second_start);

    /// Second start: hands `start` to the first one and waits for its acknowledgement (retrying
    /// for a short while when the first one is still starting). Blocks.
    Result<void> hand_over(const SecondStart& start);

private:
    InstanceGuard() = default;
    void accept_loop();

    std::filesystem::path socket_path_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::function<void(SecondStart)> on_second_start_;
    struct Thread;
    std::unique_ptr<Thread> thread_;
};

/// The folder the guard uses, ready for it: XDG_RUNTIME_DIR when set, else the subfolder
/// "instance" of `fallback`, created (or tightened) 0700 whatever the user's umask, so the guard
/// holds. Blocks on the file system; fails as `ensure_private_folder` does.
Result<std::filesystem::path> ensure_instance_guard_folder(const std::filesystem::path& fallback);

}  // namespace zub::platform

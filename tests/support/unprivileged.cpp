/*
 * Runs a callback in a forked child that has given up root, and carries its text back to the
 * parent through a pipe. As root, the tree is handed over before the fork, so a failure there
 * returns without starting a child. The parent drains the pipe to its end before it waits for the
 * child, and a bad exit status replaces whatever text had arrived.
 */
#include "support/unprivileged.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <vector>

namespace zub::test {
namespace {

struct Account {
    uid_t uid = 65534;
    gid_t gid = 65534;
};

Account nobody() {
    Account out;
    // Backs the strings that entry points to; just the two numeric ids leave this function, so the
    // buffer may die with it.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r("nobody", &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
        out.uid = found->pw_uid;
        out.gid = found->pw_gid;
    }
    return out;
}

// Gives `root` and everything below it (links themselves, never their targets) to `account`.
std::string hand_over(const std::filesystem::path& root, Account account) {
    auto give = [&](const std::filesystem::path& p) -> std::string {
        if (lchown(p.c_str(), account.uid, account.gid) != 0) return "cannot hand over " + p.string();
        return "";
    };
    if (auto failed = give(root); !failed.empty()) return failed;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (auto failed = give(it->path()); !failed.empty()) return failed;
    }
    // A failed increment also ends the loop, so a listing that breaks off midway is reported here.
    if (ec) return "cannot list " + root.string() + ": " + ec.message();
    return "";
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

std::string run_unprivileged(const std::filesystem::path& handed_over, const std::function<std::string()>& body) {
    bool root = geteuid() == 0;
    Account account = nobody();
    if (root) {
        if (auto failed = hand_over(handed_over, account); !failed.empty()) return failed;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return "pipe failed";
    pid_t child = fork();
    if (child < 0) return "fork failed";
    if (child == 0) {
        ::close(pipe_fds[0]);
        std::string answer;
        // The groups go first: after setuid the process no longer has the right to change them.
        if (root && (setgroups(0, nullptr) != 0 || setgid(account.gid) != 0 || setuid(account.uid) != 0)) {
            answer = "cannot drop privileges";
        } else if (root && setuid(0) == 0) {
            answer = "privileges came back";
        } else {
            answer = body();
        }
        // _exit skips the exit handlers and stdio buffers copied from the parent; 3 means the
        // answer could not be written whole.
        _exit(write_all(pipe_fds[1], answer) ? 0 : 3);
    }
    ::close(pipe_fds[1]);
    // With the parent's write end closed, read returns 0 once the child is gone; a copy left open
    // would block this loop.
    std::string answer;
    std::array<char, 4096> chunk{};
    for (;;) {
        auto n = ::read(pipe_fds[0], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        answer.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return "the child ended by signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "the child exited with " + std::to_string(WEXITSTATUS(status));
    return answer;
}

}  // namespace zub::test

// The single-instance guard on Linux: flock + a Unix stream socket, owners checked.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "lib/json/instances.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "platform/instance_guard.hpp"
#include "platform/private_files.hpp"

namespace zub::platform {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::platform::instance_guard";
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr auto kPeerTimeout = std::chrono::seconds(5);

std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// The folder must be ours and closed to others, or another user could stand in for us.
Result<void> check_folder(const std::filesystem::path& folder) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return fail(errno_text("pasta da instância única"));
    if (!S_ISDIR(st.st_mode)) return fail("a pasta da instância única não é uma pasta");
    if (st.st_uid != ::geteuid()) return fail("a pasta da instância única é de outro usuário");
    // Only write access matters: 0755 passes, 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fail("a pasta da instância única está aberta a outros usuários");
    return {};
}

Result<sockaddr_un> address_of(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // sun_path must also hold the closing NUL; on Linux it has 108 bytes, so 107 is the longest
    // path.
    if (p.size() >= sizeof addr.sun_path) return fail("caminho do soquete longo demais");
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    return addr;
}

// Asks the kernel which user is at the other end instead of relying on the message; a failed query
// counts as a stranger.
bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::geteuid();
}

// Without these a silent peer would hold up the accept thread, and with it the destructor that
// joins it.
void set_timeouts(int fd) {
    timeval tv{};
    tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kPeerTimeout).count();
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error here; otherwise SIGPIPE could end the
        // process.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads up to the first new line (not included); none on a closed, silent or oversized peer.
std::optional<std::string> read_line(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
        // A line may arrive in several pieces, so the search runs over all text so far. Bytes
        // after the new line are dropped, as each side sends one line per connection.
        if (auto nl = out.find('\n'); nl != std::string::npos) return out.substr(0, nl);
        if (out.size() > kMaxMessage) return std::nullopt;
    }
}

}  // namespace

struct InstanceGuard::Thread {
    std::thread thread;
};

Result<std::filesystem::path> ensure_instance_guard_folder(const std::filesystem::path& fallback) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0')
        return std::filesystem::path(runtime);
    // The fall-back base follows the user's umask (a group-writable data folder would be refused
    // by `create`): the guard gets a subfolder of its own, closed to others.
    auto folder = fallback / "instance";
    ZUB_TRY_VOID(ensure_private_folder(folder));
    return folder;
}

// Three outcomes: an error, a guard holding the lock, or a guard without it when another start was
// first. The last one is there for `hand_over`; `listen` refuses a guard that isn't primary.
Result<std::unique_ptr<InstanceGuard>> InstanceGuard::create(const std::filesystem::path& folder,
                                                             const std::string& name) {
    ZUB_TRY_VOID(check_folder(folder));
    std::unique_ptr<InstanceGuard> guard(new InstanceGuard());
    guard->socket_path_ = folder / (name + ".sock");
    std::filesystem::path lock_path = folder / (name + ".lock");
    // O_CLOEXEC matters for the lock: a child that kept the descriptor across exec would keep it
    // held after this process ends.
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(errno_text("arquivo de trava da instância única"));
    // The kernel drops a flock once its descriptor is closed, even by a crash, so a leftover lock
    // file doesn't block the next start.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return guard;  // another start holds it
    }
    guard->lock_fd_ = fd;
    return guard;
}

// The order matters: wake and join the thread before closing the descriptors it polls, and remove
// the socket while the lock is still held, or the socket of a following start could be deleted.
// This must not run on the accept thread, which can't join itself, so the callback must not
// destroy the guard.
InstanceGuard::~InstanceGuard() {
    if (thread_) {
        std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
        if (thread_->thread.joinable()) thread_->thread.join();
    }
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

Result<void> InstanceGuard::listen(std::function<void(SecondStart)> on_second_start) {
    if (!primary()) return fail("a trava da instância única é de outro processo");
    auto addr = ZUB_TRY(address_of(socket_path_));
    // Only the lock holder gets here, so a socket file left behind by a crashed run is stale.
    ::unlink(socket_path_.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(errno_text("soquete da instância única"));
    // The mask makes the socket file owner-only from its creation. It belongs to the whole
    // process, so it is put back at once.
    mode_t old = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
    if (rc != 0 || ::listen(fd, 8) != 0) {
        auto error = errno_text("soquete da instância única");
        ::close(fd);
        return fail(error);
    }
    listen_fd_ = fd;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (wake_fd_ < 0) return fail(errno_text("eventfd"));
    // Set before the thread starts, because `accept_loop` reads it without a lock.
    on_second_start_ = std::move(on_second_start);
    thread_ = std::make_unique<Thread>();
    thread_->thread = std::thread([this] { accept_loop(); });
    return {};
}

// Serves one connection at a time and runs the callback on this thread. While a callback runs,
// later starts can connect through the backlog but get no answer, and their `hand_over` fails if
// that outlasts the 5 second receive limit.
void InstanceGuard::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int rc = ::poll(fds, 2, -1);
        if (rc < 0 && errno == EINTR) continue;
        // The wake event is never read, so it stays set; testing it first ends the loop even with
        // connections pending.
        if (rc < 0 || (fds[1].revents & POLLIN) != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        int conn = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        set_timeouts(conn);
        if (!peer_is_us(conn)) {
            log::warn(kTarget, "conexão de outro usuário recusada");
            ::close(conn);
            continue;
        }
        auto line = read_line(conn);
        std::optional<SecondStart> start;
        if (line) {
            auto message = zub::json::parse_lenient(*line);
            // `value` throws on anything but an object, hence the order. Arguments that aren't
            // strings are skipped: ["a", 3, "b"] gives "a" and "b". Without an args array nothing
            // is confirmed and the sender reports failure.
            if (message.is_object() && message.value("args", nlohmann::json()).is_array()) {
                start.emplace();
                for (const auto& a : message["args"])
                    if (a.is_string()) start->args.push_back(a.get<std::string>());
                if (message.value("cwd", nlohmann::json()).is_string()) start->working_folder = message["cwd"];
            }
        }
        // Confirms that the message was read, before the callback runs, so the other process
        // needn't wait for it.
        if (start) write_all(conn, "ok\n");
        ::close(conn);
        if (start && on_second_start_) on_second_start_(std::move(*start));
    }
}

Result<void> InstanceGuard::hand_over(const SecondStart& start) {
    auto addr = ZUB_TRY(address_of(socket_path_));
    nlohmann::json message = {{"args", start.args}, {"cwd", start.working_folder}};
    // dump escapes new lines inside strings, so the added one is the only one and marks the end
    // for `read_line`. The replace handler puts U+FFFD for invalid UTF-8, where the default would
    // throw.
    std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
    std::string last_error = "a primeira instância não respondeu";
    while (std::chrono::steady_clock::now() < deadline) {
        struct stat st {};
        if (::lstat(socket_path_.c_str(), &st) == 0 && (!S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()))
            return fail("o soquete da instância única não é deste usuário");
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return fail(errno_text("soquete da instância única"));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            set_timeouts(fd);
            if (!peer_is_us(fd)) {
                ::close(fd);
                return fail("a instância que escuta é de outro usuário");
            }
            // Once connected there is no second try, so an unconfirmed message isn't delivered
            // twice.
            bool ok = write_all(fd, text) && read_line(fd) == std::optional<std::string>("ok");
            ::close(fd);
            if (ok) return {};
            return fail("a primeira instância não confirmou");
        }
        last_error = errno_text("conexão com a primeira instância");
        ::close(fd);
        // The first start may hold the lock but not listen yet.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return fail(last_error);
}

}  // namespace zub::platform

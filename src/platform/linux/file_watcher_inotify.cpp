// The file watcher on inotify. Each watch has its own inotify instance, an eventfd that asks its
// thread to end, and one thread that polls both and hands every event to the callback.
//
// inotify is used directly rather than through GLib's file monitor: that one delivers on a GLib
// main context (which tests and the headless driver do not run) and coalesces and rate-limits
// changes, and a save it holds back is a save the editor thinks was sent.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "platform/file_watcher.hpp"

namespace zub::platform {
namespace {

// Every event inotify reports for the files of a folder, and for the folder itself; a path that
// is not a folder is refused (IN_ONLYDIR).
constexpr std::uint32_t kMask = IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_OPEN |
                                IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

std::string errno_text(int error) {
    return std::strerror(error);
}

// What one inotify event means for the callback.
FileEvent event_of(std::uint32_t mask) {
    FileEvent event;
    if (mask & IN_Q_OVERFLOW) {
        // Events were dropped: any file may have changed, and a save must not go unnoticed.
        event.kind = FileEventKind::any;
    } else if (mask & IN_CREATE) {
        event.kind = FileEventKind::create;
    } else if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) {
        // An in-place write ends with its close, so the last event of a save comes after it.
        event.kind = FileEventKind::modify;
        event.change = FileChange::data;
    } else if (mask & IN_ATTRIB) {
        event.kind = FileEventKind::modify;
        event.change = FileChange::metadata;
    } else if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) {
        event.kind = FileEventKind::modify;
        event.change = FileChange::name;
    } else if (mask & IN_DELETE) {
        event.kind = FileEventKind::remove;
    } else if (mask & (IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE)) {
        event.kind = FileEventKind::access;
    } else {
        event.kind = FileEventKind::other;
    }
    return event;
}

// The descriptors and the callback, shared by the handle and the thread: a watch dropped from
// inside its own callback lets the thread finish alone.
struct WatchState {
    int inotify = -1;
    int wake = -1;
    std::filesystem::path folder;
    FileWatcher::Callback callback;

    ~WatchState() {
        if (inotify >= 0) ::close(inotify);
        if (wake >= 0) ::close(wake);
    }

    void deliver(const FileEvent& event) {
        try {
            callback(event);
        } catch (...) {
            // A callback that throws loses its one notification, not the watch.
        }
    }

    // Hands every event of one read to the callback; false when the inotify instance failed.
    bool read_events() {
        alignas(inotify_event) std::array<char, 16 * 1024> buffer;
        ssize_t got = ::read(inotify, buffer.data(), buffer.size());
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) return true;
            FileEvent failed;
            failed.error = errno_text(errno);
            deliver(failed);
            return false;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* raw = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + raw->len);
            FileEvent event = event_of(raw->mask);
            if (!(raw->mask & IN_Q_OVERFLOW)) {
                if (raw->len > 0) {
                    event.paths.push_back(folder / std::string(raw->name));
                } else {
                    event.paths.push_back(folder);
                }
            }
            deliver(event);
        }
        return true;
    }

    void run() {
        std::array<pollfd, 2> fds{pollfd{inotify, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
        for (;;) {
            int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            if (fds[0].revents & POLLIN) {
                if (!read_events()) return;
            } else if (fds[0].revents != 0) {
                return;
            }
        }
    }
};

class InotifyWatch final : public FileWatch {
public:
    explicit InotifyWatch(std::shared_ptr<WatchState> state) : state_(std::move(state)) {
        thread_ = std::thread([state = state_] { state->run(); });
    }
    ~InotifyWatch() override {
        std::uint64_t one = 1;
        [[maybe_unused]] auto wrote = ::write(state_->wake, &one, sizeof one);
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // dropped from its own callback: the thread ends after it returns
        } else {
            thread_.join();
        }
    }

private:
    std::shared_ptr<WatchState> state_;
    std::thread thread_;
};

class InotifyWatcher final : public FileWatcher {
public:
    Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& folder, Callback callback) override {
        auto state = std::make_shared<WatchState>();
        state->folder = folder;
        state->callback = std::move(callback);
        state->inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (state->inotify < 0) return fail(errno_text(errno));
        state->wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (state->wake < 0) return fail(errno_text(errno));
        if (::inotify_add_watch(state->inotify, folder.c_str(), kMask) < 0) return fail(errno_text(errno));
        return std::unique_ptr<FileWatch>(std::make_unique<InotifyWatch>(std::move(state)));
    }
};

}  // namespace

std::shared_ptr<FileWatcher> make_system_file_watcher() {
    return std::make_shared<InotifyWatcher>();
}

}  // namespace zub::platform

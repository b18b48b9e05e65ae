/*
 * Delivers file notifications by direct call. watch registers an Entry and returns a Handle that
 * owns the registration; fire walks a copy of the list and calls each callback. The Entry is
 * shared by the list, the Handle and any fire in progress, so it survives until the last of them
 * lets go. The watcher must outlive its Handles, whose destructor uses its mutex and list.
 */
#include "support/manual_file_watcher.hpp"

#include <algorithm>
#include <utility>

namespace zub::platform {

struct ManualFileWatcher::Entry {
    std::filesystem::path folder;
    Callback callback;
    std::mutex running;  // held while the callback runs, so dropping the watch waits for it
    bool alive = true;
};

class ManualFileWatcher::Handle final : public FileWatch {
public:
    Handle(ManualFileWatcher& owner, std::shared_ptr<Entry> entry) : owner_(owner), entry_(std::move(entry)) {}
    ~Handle() override {
        {
            // Waits for a running callback, after which none starts. A callback must not drop its
            // own watch, since this mutex is not recursive.
            std::lock_guard running(entry_->running);
            entry_->alive = false;
        }
        std::lock_guard lock(owner_.mutex_);
        std::erase(owner_.entries_, entry_);
    }

private:
    ManualFileWatcher& owner_;
    std::shared_ptr<Entry> entry_;
};

Result<std::unique_ptr<FileWatch>> ManualFileWatcher::watch(const std::filesystem::path& folder, Callback callback) {
    std::lock_guard lock(mutex_);
    if (!error_.empty()) return fail(error_);
    auto entry = std::make_shared<Entry>();
    entry->folder = folder;
    entry->callback = std::move(callback);
    entries_.push_back(entry);
    return std::unique_ptr<FileWatch>(std::make_unique<Handle>(*this, std::move(entry)));
}

std::size_t ManualFileWatcher::fire(FileEventKind kind, std::vector<std::filesystem::path> paths,
                                    std::optional<std::string> error, FileChange change) {
    std::vector<std::shared_ptr<Entry>> entries;
    {
        std::lock_guard lock(mutex_);
        // Callbacks run from this copy without mutex_, so they may call watch; an entry added
        // meanwhile misses this event.
        entries = entries_;
    }
    FileEvent event{kind, change, std::move(paths), std::move(error)};
    std::size_t delivered = 0;
    for (const auto& entry : entries) {
        std::lock_guard running(entry->running);
        // The copy can hold a watch dropped since: if the first callback drops the second watch,
        // that one is skipped and the count is 1.
        if (!entry->alive) continue;
        entry->callback(event);
        ++delivered;
    }
    return delivered;
}

std::vector<std::filesystem::path> ManualFileWatcher::watched() const {
    std::lock_guard lock(mutex_);
    std::vector<std::filesystem::path> out;
    for (const auto& entry : entries_) out.push_back(entry->folder);
    return out;
}

void ManualFileWatcher::fail_with(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

}  // namespace zub::platform

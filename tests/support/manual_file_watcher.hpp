#pragma once
// A file watcher that a test drives by hand: it records the folders watched and hands the
// notifications the test fires to every watch still alive, on the test's thread.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_watcher.hpp"

namespace zub::platform {

class ManualFileWatcher final : public FileWatcher {
public:
    Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& folder, Callback callback) override;

    /// Hands one notification to every live watch (whatever its folder); answers how many got it.
    std::size_t fire(FileEventKind kind, std::vector<std::filesystem::path> paths,
                     std::optional<std::string> error = std::nullopt, FileChange change = FileChange::unknown);
    /// The folders of the watches still alive.
    std::vector<std::filesystem::path> watched() const;
    /// Every later `watch` fails with `error` (empty: succeeds again).
    void fail_with(std::string error);

private:
    struct Entry;
    class Handle;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
    std::string error_;
};

}  // namespace zub::platform

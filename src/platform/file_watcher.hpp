#pragma once
// Watching one folder of the file system (not recursively) for changes of the files in it.
// Linux: inotify (src/platform/linux/file_watcher_inotify.cpp); tests: ManualFileWatcher.
//
//   auto watch = app.file_watcher().watch(folder, [](const FileEvent& e) { ... });
//   if (!watch) ...;                 // the folder cannot be watched
//   watch->reset();                  // dropping the handle stops the notifications
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace zub::platform {

/// What a notification says happened.
enum class FileEventKind {
    any,     ///< something changed, what is unknown (events were dropped)
    access,  ///< a file was read, opened or closed without writing
    create,  ///< a file appeared
    modify,  ///< a file's data, metadata or name changed
    remove,  ///< a file went away
    other,   ///< anything else (the watch itself ended)
};

/// The part of a file a `modify` notification concerns.
enum class FileChange { data, metadata, name, unknown };

/// One notification: its kind, the full paths it concerns (none for `any` after dropped
/// events: every file of the folder may have changed) and the watcher's error, when it failed
/// to read what happened.
struct FileEvent {
    FileEventKind kind = FileEventKind::any;
    FileChange change = FileChange::unknown;
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> error;
};

/// A running watch; destroying it stops the notifications and waits for a callback that is
/// running to return (so it must not be destroyed from inside its own callback).
class FileWatch {
public:
    virtual ~FileWatch() = default;
};

class FileWatcher {
public:
    using Callback = std::function<void(const FileEvent&)>;
    virtual ~FileWatcher() = default;
    /// Starts watching `folder` (not its subfolders). `callback` runs on the watch's own thread,
    /// one notification at a time; it must not block. Fails with the system's error text when
    /// the folder cannot be watched. Any thread.
    virtual Result<std::unique_ptr<FileWatch>> watch(const std::filesystem::path& folder, Callback callback) = 0;
};

/// The system's file watcher (inotify).
std::shared_ptr<FileWatcher> make_system_file_watcher();

}  // namespace zub::platform

// The inotify watcher on a real temp folder: writes, renames, removals, metadata changes, other
// files, and a watch dropped while events keep arriving.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/file_watcher.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

namespace fs = std::filesystem;

// Collects events for a test to query while the watcher may be adding more from its own thread,
// hence the mutex around each access. The callback holds a pointer to this object, so it must
// outlive the watch; the tests declare it first, which destroys it last.
struct Seen {
    std::mutex mutex;
    std::vector<FileEvent> events;

    FileWatcher::Callback callback() {
        return [this](const FileEvent& e) {
            std::lock_guard lock(mutex);
            events.push_back(e);
        };
    }
    // Whether an event of `kind` (and `change`, for modify) named `path`.
    bool has(FileEventKind kind, const fs::path& path, FileChange change = FileChange::unknown) {
        std::lock_guard lock(mutex);
        for (const auto& e : events) {
            if (e.kind != kind || e.error) continue;
            // FileChange::unknown works as a wildcard here: the change is compared only for modify
            // events and only when the caller asked for a particular one.
            if (kind == FileEventKind::modify && change != FileChange::unknown && e.change != change) continue;
            for (const auto& p : e.paths) {
                if (p == path) return true;
            }
        }
        return false;
    }
    // Unlike has, this ignores kind, change and error, so a false answer means that no recorded
    // event mentions the path.
    bool any_names(const fs::path& path) {
        std::lock_guard lock(mutex);
        for (const auto& e : events) {
            for (const auto& p : e.paths) {
                if (p == path) return true;
            }
        }
        return false;
    }
    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }
};

// The stream closes on return, so the content has reached the file before the caller starts
// waiting for events.
void write(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

TEST(InotifyWatcher, reports_the_changes_of_the_folder_files) {
    test::TempDir dir;
    auto watcher = make_system_file_watcher();
    Seen seen;
    auto watch = watcher->watch(dir.path(), seen.callback());
    ASSERT_TRUE(watch) << watch.error().code;
    const auto file = dir / "Ata.docx";

    write(file, "um");
    EXPECT_TRUE(test::eventually([&] { return seen.has(FileEventKind::create, file); }));
    EXPECT_TRUE(test::eventually([&] { return seen.has(FileEventKind::modify, file, FileChange::data); }));

    seen.clear();
    // Saving through a temporary file renamed over the document must show up as a name change on
    // the document, not only on the temporary file.
    const auto temporary = dir / "~$Ata.tmp";
    write(temporary, "dois");
    fs::rename(temporary, file);
    EXPECT_TRUE(test::eventually([&] { return seen.has(FileEventKind::modify, file, FileChange::name); }));
    // No wait is needed: inotify queues the moved-from side of a rename before the moved-to side,
    // which has already been seen.
    EXPECT_TRUE(seen.has(FileEventKind::modify, temporary, FileChange::name));

    seen.clear();
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    EXPECT_TRUE(test::eventually([&] { return seen.has(FileEventKind::modify, file, FileChange::metadata); }));

    seen.clear();
    const auto other = dir / "outro.txt";
    write(other, "x");
    EXPECT_TRUE(test::eventually([&] { return seen.has(FileEventKind::modify, other, FileChange::data); }));
    // Checked only after the other file's data event has arrived, so a wrongly named event from
    // its creation would already be recorded.
    EXPECT_FALSE(seen.any_names(file));

    seen.clear();
    fs::remove(file);
    EXPECT_TRUE(test::eventually([&] { return seen.has(FileEventKind::remove, file); }));
}

TEST(InotifyWatcher, refuses_what_is_not_a_folder) {
    test::TempDir dir;
    auto watcher = make_system_file_watcher();
    Seen seen;
    EXPECT_FALSE(watcher->watch(dir / "nada", seen.callback()));
    test::write_file(dir / "arquivo", "x");
    EXPECT_FALSE(watcher->watch(dir / "arquivo", seen.callback()));
}

TEST(InotifyWatcher, a_dropped_watch_calls_back_no_more_while_writes_go_on) {
    test::TempDir dir;
    auto watcher = make_system_file_watcher();
    // The counters are atomic because the callback may run on the watcher's thread while the test
    // reads them.
    std::atomic<bool> dropped{false};
    std::atomic<int> after_drop{0};
    std::atomic<int> calls{0};
    auto watch = watcher->watch(dir.path(), [&](const FileEvent&) {
        ++calls;
        if (dropped) ++after_drop;
        std::this_thread::sleep_for(std::chrono::microseconds(200));  // a callback caught mid-way
    });
    ASSERT_TRUE(watch);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        // The names cycle through f0 to f7, so the writer keeps producing events without filling
        // the folder.
        int n = 0;
        while (writing) write(dir / ("f" + std::to_string(n++ % 8)), "x");
    });
    // More than 20 calls show that events are flowing, so the watch is dropped under load rather
    // than while idle.
    ASSERT_TRUE(test::eventually([&] { return calls > 20; }));
    watch->reset();  // waits for a running callback
    // Set only after reset has returned, so a callback that was still finishing during the reset
    // is not counted as late.
    dropped = true;
    // The writer keeps going during this pause, giving a watch that was not really dropped the
    // chance to call back.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    writing = false;
    writer.join();
    EXPECT_EQ(after_drop, 0);
}

}  // namespace
}  // namespace zub::platform

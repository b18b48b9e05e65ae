#pragma once
// Checkpointer: moves the write-ahead log's pages into the database file on a connection of its
// own, on a thread of its own, so a commit never waits for a checkpoint. The store's connection
// turns SQLite's own checkpoint-after-commit off and tells the checkpointer, from its commit hook,
// how long the log has grown; past kCheckpointPages the checkpointer wakes and runs a passive
// checkpoint (it never takes the writer's lock and never waits for a reader). Only a commit that
// finds the log already past ten times that before its own pages copies the log itself. The durability of a commit is
// unchanged: the log itself is still synced on every commit.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct sqlite3;

namespace zub {

/// Log pages (frames) after which a checkpoint is asked for; SQLite's own default threshold.
inline constexpr int kCheckpointPages = 1000;

class Checkpointer {
public:
    /// Starts the thread; its connection to `path` opens on the first checkpoint.
    explicit Checkpointer(std::string path);
    /// Wakes the thread, lets a running checkpoint finish and joins.
    ~Checkpointer();
    Checkpointer(const Checkpointer&) = delete;
    Checkpointer& operator=(const Checkpointer&) = delete;

    /// Hooks `db`: SQLite's checkpoint-after-commit goes off and every commit reports the log's
    /// length here. `db` must be a connection to the same file and must be closed (or unhooked
    /// with `unhook`) before this object goes.
    void hook(sqlite3* db);
    static void unhook(sqlite3* db);

    /// What the hook of the connection does after each commit, with the log's length in pages
    /// (under the store's lock).
    void committed(sqlite3* db, const char* name, int pages);

    /// Asks for a checkpoint now (any thread; never blocks on the checkpoint).
    void request();
    /// Checkpoints finished so far (passive ones, whether or not they copied every page).
    std::uint64_t completed() const;
    /// True from a commit that found the log past kCheckpointPages until the checkpoint it asked
    /// for is done. The log starts over only at a write that begins once every page is copied
    /// back; a writer that never pauses long enough for that lets it grow until a commit copies it
    /// itself (past ten times the threshold before its own pages, under the store's lock). Work that can wait (the
    /// search index fill) holds off while this is true.
    bool behind() const;

private:
    void run();

    std::string path_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool requested_ = false;
    bool running_ = false;
    bool stopping_ = false;
    std::uint64_t completed_ = 0;
    std::thread thread_;
};

}  // namespace zub

#include "storage/checkpointer.hpp"

#include <sqlite3.h>

#include <utility>

#include "lib/log.hpp"

namespace zub {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::storage";
constexpr int kLogPagesLimit = 10 * kCheckpointPages;

int on_commit(void* self, sqlite3* db, const char* name, int pages) {
    static_cast<Checkpointer*>(self)->committed(db, name, pages);
    return SQLITE_OK;
}

}  // namespace

Checkpointer::Checkpointer(std::string path) : path_(std::move(path)), thread_([this] { run(); }) {}

Checkpointer::~Checkpointer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void Checkpointer::hook(sqlite3* db) {
    // Installing a log hook replaces SQLite's own checkpoint-after-commit (which is one too).
    sqlite3_wal_hook(db, on_commit, this);
}

void Checkpointer::unhook(sqlite3* db) {
    sqlite3_wal_hook(db, nullptr, nullptr);
}

void Checkpointer::committed(sqlite3* db, const char* name, int pages) {
    // The log starts over only at a commit that finds it wholly copied; a writer that never
    // pauses outruns the background copy, so a commit that finds the log already past
    // kLogPagesLimit before its own pages copies it itself. One large transaction that takes it
    // past (a message's images) leaves the copy to the background like any other: the log grows
    // to the limit plus about one commit's pages at most. The pages the connection wrote since the
    // last commit tell how long the log was before.
    int written = 0;
    int highest = 0;
    sqlite3_db_status(db, SQLITE_DBSTATUS_CACHE_WRITE, &written, &highest, 1);
    if (pages >= kLogPagesLimit && pages - written >= kLogPagesLimit) {
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (pages >= kCheckpointPages) {
        request();
    }
}

void Checkpointer::request() {
    {
        std::lock_guard lock(mutex_);
        requested_ = true;
    }
    wake_.notify_one();
}

std::uint64_t Checkpointer::completed() const {
    std::lock_guard lock(mutex_);
    return completed_;
}

bool Checkpointer::behind() const {
    std::lock_guard lock(mutex_);
    return requested_ || running_;
}

void Checkpointer::run() {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return requested_ || stopping_; });
            if (stopping_) break;
            requested_ = false;
            running_ = true;
        }
        // The connection lives for one checkpoint only (one every few megabytes of log): between
        // checkpoints the store's connection is the file's only one, as before.
        sqlite3* db = nullptr;
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
        if (sqlite3_open_v2(path_.c_str(), &db, flags, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 1000);
            // A connection finds the log on its first read; before that a checkpoint does nothing.
            sqlite3_exec(db, "SELECT 1 FROM sqlite_master LIMIT 1", nullptr, nullptr, nullptr);
            int rc = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
            if (rc != SQLITE_OK && rc != SQLITE_BUSY)
                log::debug(kTarget, "checkpoint falhou", {{"error", sqlite3_errmsg(db)}});
        } else {
            log::debug(kTarget, "o checkpoint não abriu o banco", {{"path", path_}});
        }
        sqlite3_close(db);
        std::lock_guard lock(mutex_);
        running_ = false;
        ++completed_;
    }
}

}  // namespace zub

#pragma once
// Store: the one SQLite connection of the process behind one mutex. Every storage operation takes
// the lock for one call and never across an await. Storage operations are free functions taking
// `Store&` (src/storage/<area>.hpp) that run their statements inside `store.with(...)`; see
// storage/sqlite.hpp for the statement and transaction layer.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "lib/guarded.hpp"
#include "storage/checkpointer.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage_error.hpp"

namespace zub {

/// The longest make_way waits for the calls waiting for the lock.
inline constexpr std::chrono::milliseconds kMakeWayAtMost{200};

class Store {
public:
    static constexpr std::string_view kTypeName = "Store";
    static constexpr std::string_view kField = "store";

    explicit Store(db::Connection connection) : db_(std::in_place, std::move(connection)) {}
    /// A store whose write-ahead log is checkpointed by a background connection to `path` (the
    /// connection's own file): a commit never waits for a checkpoint.
    Store(db::Connection connection, const std::string& path);
    ~Store();
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    /// Takes the connection's lock (blocks while another call holds it); check `poisoned()` on
    /// the guard and answer StorageError::query when it is set.
    Guarded<db::Connection>::Lock lock() {
        Waiting waiting(waiting_);
        return db_.lock();
    }

    /// Runs `fn(db::Connection&)` under the lock and answers its result. A poisoned lock answers
    /// StorageError::query without calling `fn`. `fn` must answer a StorageResult<T>. Blocks;
    /// any thread.
    template <class F>
    auto with(F&& fn) -> std::invoke_result_t<F, db::Connection&> {
        auto guard = lock();
        if (guard.poisoned()) return std::unexpected(StorageError::query);
        return std::forward<F>(fn)(*guard);
    }

    /// Lets the calls now waiting for the lock have it before the caller takes it again (returns
    /// once none is waiting, or after `at_most`): work done in many short holds calls it between
    /// them, so that the app's other calls wait for one hold at most. The mutex itself does not
    /// see to that: a thread that releases it and takes it again at once usually gets it back
    /// before a waiting one wakes. Blocks (briefly); any thread, not holding the lock.
    void make_way(std::chrono::milliseconds at_most = kMakeWayAtMost);

    /// The background checkpointer, when this store has one (tests wait on it).
    Checkpointer* checkpointer() { return checkpointer_.get(); }

private:
    // Counts a thread from the moment it asks for the lock until it has it.
    struct Waiting {
        explicit Waiting(std::atomic<int>& count) : count_(count) { count_.fetch_add(1, std::memory_order_relaxed); }
        ~Waiting() { count_.fetch_sub(1, std::memory_order_release); }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
        std::atomic<int>& count_;
    };

    Guarded<db::Connection> db_;
    std::atomic<int> waiting_ = 0;
    std::unique_ptr<Checkpointer> checkpointer_;  // destroyed first: unhooked in ~Store
};

/// Creates `folder` when missing, opens (or creates) "zub.db" in it and brings the schema up to
/// date (tables, indexes, columns, triggers, search index, one-time clean-ups). Blocks. Fails with
/// StorageError::open for every failure, logged at ERROR "falha ao abrir o banco local" with the
/// path and SQLite's reason; a failed opening leaves the file as it was.
StorageResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& folder);

/// Why the store did not open, as a user needs it to act: the file (or the folder, when that is
/// what failed) and the reason in SQLite's words ("file is not a database", "unable to open
/// database file: Permission denied") or the file system's.
struct StoreOpenFailure {
    std::string path;
    std::string reason;
    /// "falha ao abrir o banco local: <reason> (<path>)".
    std::string text() const;
};
using StoreOpening = std::expected<std::shared_ptr<Store>, StoreOpenFailure>;

/// `open_store` with the failure's reason kept for the caller to show (the app prints it when it
/// cannot start); logs the same line.
StoreOpening open_store_explained(const std::filesystem::path& folder);

/// The database file's name inside the application data folder.
inline constexpr std::string_view kDatabaseFile = "zub.db";

}  // namespace zub

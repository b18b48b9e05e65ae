#pragma once
// Store: the one SQLite connection of the process behind one mutex. Every storage operation takes
// the lock for one call and never across an await.
#include <filesystem>
#include <memory>
#include <string_view>

#include "lib/guarded.hpp"
#include "storage/storage_error.hpp"

struct sqlite3;

namespace zub {

/// The open connection; closed when the last owner goes.
class Connection {
public:
    explicit Connection(sqlite3* db) : db_(db) {}
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    sqlite3* get() const { return db_; }

private:
    sqlite3* db_;
};

class Store {
public:
    static constexpr std::string_view kTypeName = "Store";
    static constexpr std::string_view kField = "store";

    explicit Store(std::unique_ptr<Connection> connection)
        : db_(std::in_place, std::move(connection)) {}

    /// Takes the connection's lock; check `poisoned()` on the guard (answer "storage_query").
    Guarded<std::unique_ptr<Connection>>::Lock lock() { return db_.lock(); }

private:
    Guarded<std::unique_ptr<Connection>> db_;
};

/// Creates `folder` when missing, opens (or creates) "zub.db" in it and brings the schema up to
/// date. Blocks. Fails with StorageError::open for every failure.
StorageResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& folder);

/// The database file's name inside the application data folder.
inline constexpr std::string_view kDatabaseFile = "zub.db";

}  // namespace zub

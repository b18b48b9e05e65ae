#include "storage/store.hpp"

#include <sqlite3.h>

#include <system_error>

#include "lib/log.hpp"

namespace zub {
namespace {
constexpr std::string_view kTarget = "zub_desktop_lib::storage";
}

Connection::~Connection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

StorageResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) return std::unexpected(StorageError::open);
    auto path = folder / std::string(kDatabaseFile);
    sqlite3* raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI, nullptr);
    auto conn = std::make_unique<Connection>(raw);
    if (rc != SQLITE_OK) {
        log::warn(kTarget, "falha ao abrir o banco local", {{"error", raw ? sqlite3_errmsg(raw) : "sem memória"}});
        return std::unexpected(StorageError::open);
    }
    sqlite3_busy_timeout(raw, 5000);
    char* err = nullptr;
    rc = sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON;", nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        log::warn(kTarget, "falha ao abrir o banco local", {{"error", err ? err : "?"}});
        sqlite3_free(err);
        return std::unexpected(StorageError::open);
    }
    return std::make_shared<Store>(std::move(conn));
}

}  // namespace zub

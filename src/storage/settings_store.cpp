/*
 * Reads and writes rows of the settings table by key, each call running one SQL statement inside
 * store.with, so no explicit transaction is opened.
 */
#include "storage/settings_store.hpp"

#include "storage/store.hpp"

namespace zub {

StorageResult<std::optional<std::string>> get_setting(Store& store, std::string_view key) {
    return store.with([&](db::Connection& db) {
        return db.query_value<std::string>("SELECT value FROM settings WHERE key = ?1", key);
    });
}

StorageResult<void> set_setting(Store& store, std::string_view key, std::string_view value) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // The upsert updates the existing row's value in place, so repeated saves of a key leave
        // one row.
        ZUB_TRY_VOID(
            db.run("INSERT INTO settings (key, value) VALUES (?1, ?2) "
                   "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                   key, value));
        return {};
    });
}

}  // namespace zub

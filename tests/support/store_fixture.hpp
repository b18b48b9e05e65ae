#pragma once
// Helpers for storage tests: a real database in a temp folder, raw SQL on it, and fingerprints of
// its schema and rows to compare two states of one file.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {

/// A Store opened on "zub.db" in its own temp folder (fails the test when it does not open).
struct StoreFixture {
    TempDir dir;
    std::shared_ptr<Store> store;

    StoreFixture();
    /// Runs a script on the open store (fails the test on error).
    void exec(std::string_view sql);
    /// The first column of the first row as text ("" when NULL, "<none>" when no row).
    std::string value(std::string_view sql);
    /// The number of rows the query answers.
    std::int64_t count(std::string_view sql);
    std::filesystem::path db_path() const { return dir.path() / "zub.db"; }
};

/// The first column of the first row `sql` answers on `store`, as StoreFixture::value does.
std::string value(Store& store, std::string_view sql);

/// Runs `script` on a database file with the plain SQLite library (no Store): builds fixtures of
/// older schemas. Fails the test on error.
void run_raw_sql(const std::filesystem::path& file, std::string_view script);

/// Every row of sqlite_master (type, name, tbl_name, sql) sorted, one line each.
std::string schema_fingerprint(const std::filesystem::path& file);
/// A hash of every row of every ordinary table (sorted by table name and rowid/primary key order).
std::string rows_fingerprint(const std::filesystem::path& file);
/// PRAGMA user_version of the file.
std::int64_t user_version(const std::filesystem::path& file);

}  // namespace zub::test

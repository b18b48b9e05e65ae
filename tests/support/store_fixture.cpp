/*
 * Runs test SQL along two paths: through the open Store, where an error fails the test and yields
 * a marker value, and through RawDb, a plain SQLite connection that lasts for one call. The
 * fingerprints build on RawDb::rows, which renders each cell as its type code, a colon and its
 * bytes. Two states of a file are compared by comparing the resulting strings.
 */
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>

#include "storage/sem_acento.hpp"

namespace zub::test {

StoreFixture::StoreFixture() {
    // EXPECT_TRUE does not end the test and store stays null after a failed open, so exec, value
    // and count need an open that succeeded.
    auto s = open_store(dir.path());
    EXPECT_TRUE(s.has_value()) << "open_store failed";
    if (s) store = *s;
}

void StoreFixture::exec(std::string_view sql) {
    auto r = store->with([&](db::Connection& db) { return db.exec_batch(sql); });
    EXPECT_TRUE(r.has_value()) << "failed: " << sql;
}

std::string StoreFixture::value(std::string_view sql) {
    return test::value(*store, sql);
}

std::string value(Store& store, std::string_view sql) {
    auto r = store.with([&](db::Connection& db) -> StorageResult<std::string> {
        auto st = ZUB_TRY(db.prepare(sql));
        if (!ZUB_TRY(st.step())) return std::string("<none>");
        return st.text(0);
    });
    EXPECT_TRUE(r.has_value()) << "failed: " << sql;
    return r ? *r : std::string("<error>");
}

std::int64_t StoreFixture::count(std::string_view sql) {
    auto r = store->with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        auto st = ZUB_TRY(db.prepare(sql));
        std::int64_t n = 0;
        while (ZUB_TRY(st.step())) ++n;
        return n;
    });
    EXPECT_TRUE(r.has_value()) << "failed: " << sql;
    // No real row count is negative, so -1 can only mean an error.
    return r ? *r : -1;
}

namespace {

struct RawDb {
    sqlite3* db = nullptr;
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << file;
        }
    }
    // SQLite can hand out a handle even when opening fails, so it is closed either way; closing
    // null does nothing.
    ~RawDb() { sqlite3_close_v2(db); }
    std::vector<std::vector<std::string>> rows(const std::string& sql) {
        std::vector<std::vector<std::string>> out;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
            return out;
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(st); ++i) {
                // The type is read before the blob call, which may convert the value. The prefix
                // keeps equal bytes apart: integer 5 gives "1:5", text "5" gives "3:5" and NULL
                // gives "5:".
                int type = sqlite3_column_type(st, i);
                const auto* p = static_cast<const char*>(sqlite3_column_blob(st, i));
                int n = sqlite3_column_bytes(st, i);
                std::string cell = std::to_string(type) + ":";
                // The pointer is null for NULL and for an empty blob, which leaves just the
                // prefix. The explicit length keeps zero bytes inside a value.
                if (p != nullptr) cell.append(p, static_cast<std::size_t>(n));
                row.push_back(std::move(cell));
            }
            out.push_back(std::move(row));
        }
        sqlite3_finalize(st);
        return out;
    }
};

}  // namespace

void run_raw_sql(const std::filesystem::path& file, std::string_view script) {
    RawDb raw(file);
    // The meeting search triggers fold text with the store's own function.
    register_text_functions(raw.db);
    char* err = nullptr;
    // Turning synchronous off skips the waits for the disk, for this connection only.
    std::string text = "PRAGMA synchronous = OFF;" + std::string(script);
    if (sqlite3_exec(raw.db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
        ADD_FAILURE() << "fixture script failed: " << (err != nullptr ? err : "?");
    }
    sqlite3_free(err);
}

std::string schema_fingerprint(const std::filesystem::path& file) {
    RawDb raw(file);
    auto rows = raw.rows("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
    std::string out;
    for (const auto& row : rows) {
        for (const auto& cell : row) out += cell + " | ";
        out += "\n";
    }
    return out;
}

std::string rows_fingerprint(const std::filesystem::path& file) {
    RawDb raw(file);
    auto tables = raw.rows(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND sql NOT LIKE 'CREATE VIRTUAL%' ORDER BY name");
    std::string out;
    for (const auto& t : tables) {
        // Drops the type prefix: "3:notes" becomes "notes". Only the first colon counts, so a name
        // containing colons stays whole.
        std::string name = t[0].substr(t[0].find(':') + 1);
        auto rows = raw.rows("SELECT * FROM \"" + name + "\"");
        std::vector<std::string> lines;
        for (const auto& row : rows) {
            std::string line;
            for (const auto& cell : row) line += cell + "\x1f";
            lines.push_back(std::move(line));
        }
        // The SELECT has no ORDER BY, so rows are sorted by their rendered text; the same rows
        // inserted in another order give the same hash.
        std::sort(lines.begin(), lines.end());
        std::size_t h = 0;
        // The multiplication is done before the xor, so each line's position affects the result.
        // std::hash is only stable within one run of the program, so these fingerprints must not
        // be stored for a later run.
        for (const auto& l : lines) h = h * 1000003u ^ std::hash<std::string>{}(l);
        out += name + " " + std::to_string(lines.size()) + " " + std::to_string(h) + "\n";
    }
    return out;
}

std::int64_t user_version(const std::filesystem::path& file) {
    RawDb raw(file);
    auto rows = raw.rows("PRAGMA user_version");
    if (rows.empty()) return -1;
    // A version of 7 arrives as "1:7", and the part after the colon is parsed.
    return std::stoll(rows[0][0].substr(rows[0][0].find(':') + 1));
}

}  // namespace zub::test

#pragma once
// A thin RAII façade over SQLite: one Connection, prepared Statements with bound positional
// values, and Transactions that roll back unless committed. Every failure is a StorageError
// (Query); the opening sequence turns its failures into Open.
//
// Threading: a Connection is opened in multi-thread mode (no SQLite mutex). It is only ever used
// under the Store lock, so one thread at a time; statements and transactions never outlive the
// lock they were made under.
//
// Usage (a storage operation is a free function taking Store&):
//
//     StorageResult<std::int64_t> count_segments(Store& store, std::string_view meeting_id) {
//         return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
//             auto n = ZUB_TRY(db.query_value<std::int64_t>(
//                 "SELECT COUNT(*) FROM transcript_segments WHERE meeting_id = ?1", meeting_id));
//             return n.value_or(0);
//         });
//     }
//
//     // Several rows in one transaction; any early return rolls back.
//     store.with([&](db::Connection& db) -> StorageResult<void> {
//         auto tx = ZUB_TRY(db.begin());
//         ZUB_TRY_VOID(db.run("DELETE FROM settings WHERE key = ?1", key));
//         ZUB_TRY_VOID(db.run("INSERT INTO settings(key, value) VALUES (?1, ?2)", key, value));
//         return tx.commit();
//     });
//
//     // Rows one by one, with strict typed reads (a NULL or a wrong type is storage_query):
//     auto st = ZUB_TRY(db.prepare("SELECT id, title, project_id FROM meetings WHERE id > ?1"));
//     st.bind_all(cursor);
//     while (ZUB_TRY(st.step())) {
//         auto [id, title, project] = ZUB_TRY((st.row<std::string, std::string, std::optional<std::string>>()));
//     }
//     // or in one call: db.query_rows<std::string, std::int64_t>("SELECT ...", args...)
//     //                  db.query_row<...>(...)  -> optional<tuple>, none when no row
//
//     // Hot paths keep their statements prepared on the connection between calls:
//     auto st = ZUB_TRY(db.cached("SELECT ... WHERE id = ?1"));   // or db.run(db::cached("..."), args...)
//
// Cached statements: the connection keeps up to kStatementCacheSize prepared statements by their
// text. `cached(sql)` lends one out (preparing it on first use); when the Statement goes, the
// statement is reset and its bindings cleared and it goes back to the cache, so nothing of one
// call (bound values, an open read) reaches the next. A text already lent out (the same statement
// used again while the first is still stepping) gets a fresh statement that is not cached. SQLite
// prepares a statement again by itself when the schema changed since (prepare_v2). The cache goes
// with the connection; a statement still lent out when the connection closes is finalized when it
// goes.
//
// Binding: std::string/std::string_view/const char* bind as text copies, integers as 64-bit,
// double as real, bool as 0/1, std::nullopt/nullptr as NULL, std::optional<T> as T or NULL,
// db::Blob{bytes} as a blob copy, db::BorrowedBlob{bytes} as a blob read in place. Indexes are
// 1-based like "?1".
// Reading: `get<T>(i)` is strict (rusqlite-like): std::string needs TEXT, std::int64_t needs
// INTEGER, double takes INTEGER or REAL, bool takes INTEGER, db::Bytes takes BLOB (or TEXT),
// std::optional<T> also takes NULL. The unchecked `text(i)`, `int64(i)`... follow SQLite's own
// conversions. Column indexes are 0-based.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "storage/storage_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace zub::db {

/// A byte string read from a BLOB column.
using Bytes = std::vector<std::uint8_t>;

/// Marks bytes to bind as a BLOB (copied at bind time).
struct Blob {
    std::span<const std::uint8_t> bytes;
};

/// Marks bytes to bind as a BLOB without a copy: they must stay as they are until the statement
/// is reset, bound again or goes (for large values written once).
struct BorrowedBlob {
    std::span<const std::uint8_t> bytes;
};

class Connection;

/// A statement kept by the connection's cache. `lent` while a Statement uses it; `orphaned` when
/// the connection closed meanwhile (the Statement then finalizes it).
struct CachedSlot {
    sqlite3_stmt* stmt = nullptr;
    bool lent = false;
    bool orphaned = false;
    std::uint64_t last_use = 0;
};

/// The text of a statement for the query helpers of Connection (run, query_value, ...); made
/// from any string, or by `cached(text)` to take the statement from the connection's cache.
struct Sql {
    Sql(const char* text) : text(text) {}
    Sql(std::string_view text) : text(text) {}
    Sql(const std::string& text) : text(text) {}
    std::string_view text;
    bool reuse = false;
};

/// Marks a statement text as one kept prepared on the connection (see "Cached statements").
inline Sql cached(std::string_view text) {
    Sql sql(text);
    sql.reuse = true;
    return sql;
}

/// How many statements a connection keeps prepared; the least recently used idle one goes first.
inline constexpr std::size_t kStatementCacheSize = 64;

/// One prepared statement. Movable; finalized when it goes, or handed back to the connection's
/// cache (reset, bindings cleared) when it came from there.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    /// Binds one value at 1-based `index`. A failure is kept and reported by the next step().
    template <std::integral T>
    requires(!std::same_as<T, bool>) Statement& bind(int index, T value) {
        return bind_int64(index, static_cast<std::int64_t>(value));
    }
    Statement& bind(int index, bool value) { return bind_int64(index, value ? 1 : 0); }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const char* value);
    Statement& bind(int index, Blob value);
    Statement& bind(int index, BorrowedBlob value);
    Statement& bind(int index, std::nullptr_t);
    Statement& bind(int index, std::nullopt_t) { return bind(index, nullptr); }
    template <class T>
    Statement& bind(int index, const std::optional<T>& value) {
        if (!value) return bind(index, nullptr);
        return bind(index, *value);
    }

    /// Binds the values to ?1, ?2, ... in order.
    template <class... Args>
    Statement& bind_all(const Args&... args) {
        int index = 0;
        (bind(++index, args), ...);
        return *this;
    }

    /// Clears the bindings and rewinds, so the statement can run again with new values.
    void reset();

    /// Runs one step: true when a row is ready, false when done; Query on any error.
    StorageResult<bool> step();
    /// Steps until done (rows are ignored); Query on any error.
    StorageResult<void> run();

    // Unchecked reads of the current row (SQLite's own conversions; NULL reads as 0 / "").
    bool is_null(int column) const;
    std::int64_t int64(int column) const;
    double real(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optional_text(int column) const;
    Bytes bytes(int column) const;
    int column_count() const;

    /// Strict read of one column (see the header comment); Query on a type mismatch.
    template <class T>
    StorageResult<T> get(int column) const;

    /// Strict read of the whole row, columns 0..n-1.
    template <class... Ts>
    StorageResult<std::tuple<Ts...>> row() const {
        return row_impl<Ts...>(std::index_sequence_for<Ts...>{});
    }

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, CachedSlot* slot = nullptr) : db_(db), stmt_(stmt), slot_(slot) {}
    void release();

    template <class... Ts, std::size_t... I>
    StorageResult<std::tuple<Ts...>> row_impl(std::index_sequence<I...>) const {
        std::tuple<StorageResult<Ts>...> parts{get<Ts>(static_cast<int>(I))...};
        bool ok = (std::get<I>(parts).has_value() && ...);
        if (!ok) return std::unexpected(StorageError::query);
        return std::tuple<Ts...>{std::move(*std::get<I>(parts))...};
    }

    Statement& bind_int64(int index, std::int64_t value);
    void note_bind(int rc, int index);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    CachedSlot* slot_ = nullptr;  // the cache entry lent out, or null for a statement of its own
    bool bind_failed_ = false;
};

template <>
StorageResult<std::string> Statement::get<std::string>(int column) const;
template <>
StorageResult<std::int64_t> Statement::get<std::int64_t>(int column) const;
template <>
StorageResult<double> Statement::get<double>(int column) const;
template <>
StorageResult<bool> Statement::get<bool>(int column) const;
template <>
StorageResult<Bytes> Statement::get<Bytes>(int column) const;
template <>
StorageResult<std::optional<std::string>> Statement::get<std::optional<std::string>>(int column) const;
template <>
StorageResult<std::optional<std::int64_t>> Statement::get<std::optional<std::int64_t>>(int column) const;
template <>
StorageResult<std::optional<double>> Statement::get<std::optional<double>>(int column) const;
template <>
StorageResult<std::optional<bool>> Statement::get<std::optional<bool>>(int column) const;
template <>
StorageResult<std::optional<Bytes>> Statement::get<std::optional<Bytes>>(int column) const;

/// A transaction: BEGIN IMMEDIATE at the outermost level unless asked to defer (another process's
/// write makes it wait up to the busy time-out), a SAVEPOINT when the connection is already inside
/// one. Rolled back when it goes without commit().
/// When a transaction takes the file's write lock: at its first write, or when it begins.
enum class TxLock { deferred, immediate };

class Transaction {
public:
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    /// Commits (or releases the savepoint). Query on failure; the transaction is then rolled back.
    StorageResult<void> commit();
    /// Rolls back now (also what the destructor does when nothing was committed).
    void rollback();

private:
    friend class Connection;
    Transaction(Connection* connection, bool savepoint) : connection_(connection), savepoint_(savepoint) {}
    Connection* connection_;
    bool savepoint_;
};

/// While it lives, the connection's commits do not wait for the disk to hold them (synchronous =
/// NORMAL: in WAL mode a commit stays whole, and a power cut can take back only the last such
/// commits). For work that writes only what the stored data gives again (a search index and the
/// mark of its fill), so that a busy disk does not lengthen its hold of the file; the next commit
/// under the connection's own setting makes these lasting too. That setting comes back when this
/// goes. Made outside a transaction (the setting takes effect at the next one).
class UnsyncedCommits {
public:
    explicit UnsyncedCommits(Connection& db);
    UnsyncedCommits(const UnsyncedCommits&) = delete;
    UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
    ~UnsyncedCommits();

private:
    Connection& db_;
    std::optional<std::int64_t> before_;  // the setting this changed, none when it changed nothing
};

/// How long a statement waits for another process's lock on the file before it fails.
inline constexpr int kBusyTimeoutMs = 5000;

/// SQLite's words for the latest failure of a statement, batch, commit or opening on this
/// thread ("file is not a database"), kept for a report that needs the reason after the
/// connection's own message has moved on (a roll-back replaces it); empty before any failure,
/// and emptied when a connection begins to open (a report of the opening never tells an older one).
const std::string& last_failure();

/// The one database connection. Made by open_store; used only under the Store lock.
class Connection {
public:
    /// Opens (or creates) the file read-write with URI names allowed, in multi-thread mode, with
    /// a busy time-out of kBusyTimeoutMs. Open on failure, also when the file could only be
    /// opened for reading.
    static StorageResult<Connection> open(const std::string& path);

    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    /// Prepares exactly one statement. Query on failure (also when `sql` holds a second statement).
    StorageResult<Statement> prepare(std::string_view sql);

    /// Lends out the cached statement of `sql`, preparing and caching it on first use (see
    /// "Cached statements"); a fresh uncached statement while that text is already lent out.
    /// Query on failure, as prepare.
    StorageResult<Statement> cached(std::string_view sql);

    /// How many statements the cache holds now (tests).
    std::size_t cached_count() const;

    /// Prepares, binds ?1.. to `args` and runs to completion; answers the changed row count.
    template <class... Args>
    StorageResult<std::int64_t> run(Sql sql, const Args&... args) {
        auto st = statement(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(args...);
        if (auto r = st->run(); !r) return std::unexpected(r.error());
        return changes();
    }

    /// The first row, strictly read; none when the query finds no row.
    template <class... Ts, class... Args>
    StorageResult<std::optional<std::tuple<Ts...>>> query_row(Sql sql, const Args&... args) {
        auto st = statement(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(args...);
        auto has = st->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) return std::optional<std::tuple<Ts...>>{};
        auto r = st->template row<Ts...>();
        if (!r) return std::unexpected(r.error());
        return std::optional<std::tuple<Ts...>>{std::move(*r)};
    }

    /// The first column of the first row, strictly read; none when there is no row.
    template <class T, class... Args>
    StorageResult<std::optional<T>> query_value(Sql sql, const Args&... args) {
        auto st = statement(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(args...);
        auto has = st->step();
        if (!has) return std::unexpected(has.error());
        if (!*has) return std::optional<T>{};
        auto v = st->template get<T>(0);
        if (!v) return std::unexpected(v.error());
        return std::optional<T>{std::move(*v)};
    }

    /// Every row, strictly read.
    template <class... Ts, class... Args>
    StorageResult<std::vector<std::tuple<Ts...>>> query_rows(Sql sql, const Args&... args) {
        auto st = statement(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(args...);
        std::vector<std::tuple<Ts...>> rows;
        for (;;) {
            auto has = st->step();
            if (!has) return std::unexpected(has.error());
            if (!*has) break;
            auto r = st->template row<Ts...>();
            if (!r) return std::unexpected(r.error());
            rows.push_back(std::move(*r));
        }
        return rows;
    }

    /// The first column of every row, strictly read.
    template <class T, class... Args>
    StorageResult<std::vector<T>> query_column(Sql sql, const Args&... args) {
        auto st = statement(sql);
        if (!st) return std::unexpected(st.error());
        st->bind_all(args...);
        std::vector<T> out;
        for (;;) {
            auto has = st->step();
            if (!has) return std::unexpected(has.error());
            if (!*has) break;
            auto v = st->template get<T>(0);
            if (!v) return std::unexpected(v.error());
            out.push_back(std::move(*v));
        }
        return out;
    }

    /// Runs a script of several statements (no bound values: fixed texts only).
    StorageResult<void> exec_batch(std::string_view script);

    /// Begins a transaction (see Transaction). `immediate` takes the file's write lock at once, so
    /// another process's writer makes it wait out the busy time-out instead of failing at its
    /// first write, and a read-then-write sees no other writer in between. Inside a transaction
    /// it is a savepoint either way.
    StorageResult<Transaction> begin(TxLock lock = TxLock::immediate);

    /// Rows changed by the last finished INSERT/UPDATE/DELETE.
    std::int64_t changes() const;
    /// Row id of the last successful INSERT.
    std::int64_t last_insert_rowid() const;
    /// The library's text of the last error (for logs).
    std::string last_error() const;

    sqlite3* handle() const { return db_; }

private:
    friend class Transaction;
    explicit Connection(sqlite3* db) : db_(db) {}
    StorageResult<Statement> statement(Sql sql) { return sql.reuse ? cached(sql.text) : prepare(sql.text); }
    void clear_cache();

    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    sqlite3* db_ = nullptr;
    int savepoint_depth_ = 0;
    std::unordered_map<std::string, std::unique_ptr<CachedSlot>, TextHash, std::equal_to<>> cache_;
    std::uint64_t cache_clock_ = 0;
};

}  // namespace zub::db

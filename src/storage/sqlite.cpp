#include "storage/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "lib/log.hpp"
#include "storage/text_columns.hpp"

namespace zub::db {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::storage";

thread_local std::string t_last_failure;

// Keeps SQLite's words for the caller that reports them (see last_failure) and returns them.
const std::string& remember_failure(std::string text) {
    t_last_failure = std::move(text);
    return t_last_failure;
}

std::unexpected<StorageError> query_failed(sqlite3* db, std::string_view what) {
    log::debug(kTarget, "comando do banco falhou",
               {{"op", std::string(what)}, {"error", remember_failure(db != nullptr ? sqlite3_errmsg(db) : "?")}});
    return std::unexpected<StorageError>(StorageError::query);
}

// The system's reason a file did not open. SQLite keeps the error of its last try, a read-only
// open after the read-write one was refused: for a file it could not create in a folder closed to
// writing that reads "No such file or directory". Asking the file system what this process may
// do with the file (or, when there is none, with its folder) names the real cause.
int system_error_of_open(sqlite3* db, const std::string& path) {
    if (!path.starts_with("file:")) {
        std::error_code ec;
        const std::filesystem::path file(path);
        const bool exists = std::filesystem::exists(file, ec);
        const std::filesystem::path& target = exists ? file : file.parent_path();
        const int wanted = exists ? R_OK | W_OK : W_OK | X_OK;
        if (!target.empty() && faccessat(AT_FDCWD, target.c_str(), wanted, AT_EACCESS) != 0) return errno;
    }
    return db != nullptr ? sqlite3_system_errno(db) : 0;
}

// Why a file did not open: SQLite's message, and the system's when the file system refused it
// ("unable to open database file: Permission denied").
std::string open_failure_text(sqlite3* db, int rc, const std::string& path) {
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    const int system_error = system_error_of_open(db, path);
    if (system_error != 0) text += ": " + std::error_code(system_error, std::generic_category()).message();
    return text;
}

std::unexpected<StorageError> type_mismatch(int column, int type) {
    log::debug(kTarget, "tipo de coluna inesperado",
               {{"column", std::to_string(column)}, {"type", std::to_string(type)}});
    return std::unexpected<StorageError>(StorageError::query);
}

}  // namespace

const std::string& last_failure() {
    return t_last_failure;
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      bind_failed_(other.bind_failed_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        slot_ = std::exchange(other.slot_, nullptr);
        bind_failed_ = other.bind_failed_;
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() {
    if (stmt_ == nullptr) return;
    auto* stmt = std::exchange(stmt_, nullptr);
    auto* slot = std::exchange(slot_, nullptr);
    if (slot == nullptr) {
        sqlite3_finalize(stmt);
        return;
    }
    if (slot->orphaned) {
        sqlite3_finalize(stmt);
        delete slot;
        return;
    }
    // Back to the cache with nothing of this use left: an unfinished statement would keep its
    // read open, and a bound text or blob would be kept alive until the next use.
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    slot->lent = false;
}

void Statement::note_bind(int rc, int index) {
    if (rc == SQLITE_OK) return;
    bind_failed_ = true;
    log::debug(kTarget, "falha ao ligar parâmetro", {{"index", std::to_string(index)}, {"error", sqlite3_errstr(rc)}});
}

Statement& Statement::bind_int64(int index, std::int64_t value) {
    note_bind(sqlite3_bind_int64(stmt_, index, value), index);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    note_bind(sqlite3_bind_double(stmt_, index, value), index);
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    note_bind(sqlite3_bind_text64(stmt_, index, value.data() != nullptr ? value.data() : "", value.size(),
                                  SQLITE_TRANSIENT, SQLITE_UTF8),
              index);
    return *this;
}

Statement& Statement::bind(int index, const char* value) {
    if (value == nullptr) return bind(index, nullptr);
    return bind(index, std::string_view(value));
}

Statement& Statement::bind(int index, Blob value) {
    static const std::uint8_t kEmpty = 0;
    const void* data = value.bytes.empty() ? &kEmpty : value.bytes.data();
    note_bind(sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_TRANSIENT), index);
    return *this;
}

Statement& Statement::bind(int index, BorrowedBlob value) {
    static const std::uint8_t kEmpty = 0;
    const void* data = value.bytes.empty() ? &kEmpty : value.bytes.data();
    note_bind(sqlite3_bind_blob64(stmt_, index, data, value.bytes.size(), SQLITE_STATIC), index);
    return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
    note_bind(sqlite3_bind_null(stmt_, index), index);
    return *this;
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_failed_ = false;
}

StorageResult<bool> Statement::step() {
    if (bind_failed_) return std::unexpected(StorageError::query);
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return query_failed(db_, sqlite3_sql(stmt_) != nullptr ? sqlite3_sql(stmt_) : "step");
}

StorageResult<void> Statement::run() {
    for (;;) {
        auto r = step();
        if (!r) return std::unexpected(r.error());
        if (!*r) return {};
    }
}

bool Statement::is_null(int column) const {
    return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}
std::int64_t Statement::int64(int column) const {
    return sqlite3_column_int64(stmt_, column);
}
double Statement::real(int column) const {
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::text(int column) const {
    const auto* p = sqlite3_column_text(stmt_, column);
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::optional<std::string> Statement::optional_text(int column) const {
    if (is_null(column)) return std::nullopt;
    return text(column);
}

Bytes Statement::bytes(int column) const {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int n = sqlite3_column_bytes(stmt_, column);
    if (p == nullptr || n <= 0) return {};
    return Bytes(p, p + n);
}

int Statement::column_count() const {
    return sqlite3_column_count(stmt_);
}

template <>
StorageResult<std::string> Statement::get<std::string>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_TEXT) return type_mismatch(column, type);
    return text(column);
}

StorageResult<std::string_view> text_view(const Statement& st, int column) {
    int type = sqlite3_column_type(st.handle(), column);
    if (type != SQLITE_TEXT) return type_mismatch(column, type);
    const auto* p = sqlite3_column_text(st.handle(), column);
    int n = sqlite3_column_bytes(st.handle(), column);
    if (p == nullptr) return std::string_view();
    return std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

StorageResult<std::optional<std::string_view>> optional_text_view(const Statement& st, int column) {
    if (st.is_null(column)) return std::optional<std::string_view>();
    auto text = text_view(st, column);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string_view>(*text);
}

template <>
StorageResult<std::int64_t> Statement::get<std::int64_t>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) return type_mismatch(column, type);
    return int64(column);
}

template <>
StorageResult<double> Statement::get<double>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return type_mismatch(column, type);
    return real(column);
}

template <>
StorageResult<bool> Statement::get<bool>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_INTEGER) return type_mismatch(column, type);
    return int64(column) != 0;
}

template <>
StorageResult<Bytes> Statement::get<Bytes>(int column) const {
    int type = sqlite3_column_type(stmt_, column);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT) return type_mismatch(column, type);
    return bytes(column);
}

namespace {
template <class T>
StorageResult<std::optional<T>> optional_get(const Statement& st, int column) {
    StorageResult<std::optional<T>> out{std::in_place};
    if (st.is_null(column)) return out;
    auto v = st.get<T>(column);
    if (!v) return std::unexpected(v.error());
    out->emplace(std::move(*v));
    return out;
}
}  // namespace

template <>
StorageResult<std::optional<std::string>> Statement::get<std::optional<std::string>>(int column) const {
    return optional_get<std::string>(*this, column);
}
template <>
StorageResult<std::optional<std::int64_t>> Statement::get<std::optional<std::int64_t>>(int column) const {
    return optional_get<std::int64_t>(*this, column);
}
template <>
StorageResult<std::optional<double>> Statement::get<std::optional<double>>(int column) const {
    return optional_get<double>(*this, column);
}
template <>
StorageResult<std::optional<bool>> Statement::get<std::optional<bool>>(int column) const {
    return optional_get<bool>(*this, column);
}
template <>
StorageResult<std::optional<Bytes>> Statement::get<std::optional<Bytes>>(int column) const {
    return optional_get<Bytes>(*this, column);
}

// ---- Transaction ----

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)), savepoint_(other.savepoint_) {}

Transaction::~Transaction() {
    rollback();
}

// The levels of PRAGMA synchronous: NORMAL syncs a WAL file only at checkpoints.
constexpr std::int64_t kSynchronousNormal = 1;

UnsyncedCommits::UnsyncedCommits(Connection& db) : db_(db) {
    // Should either statement fail, the commits simply go on waiting for the disk.
    auto level = db_.query_value<std::int64_t>("PRAGMA synchronous");
    if (!level || !*level || **level <= kSynchronousNormal) return;
    if (db_.exec_batch("PRAGMA synchronous = NORMAL")) before_ = **level;
}

UnsyncedCommits::~UnsyncedCommits() {
    if (before_) (void)db_.exec_batch("PRAGMA synchronous = " + std::to_string(*before_));
}

StorageResult<void> Transaction::commit() {
    if (connection_ == nullptr) return std::unexpected(StorageError::query);
    Connection* c = connection_;
    std::string sql = savepoint_ ? fmt::format("RELEASE SAVEPOINT zub_sp{}", c->savepoint_depth_) : "COMMIT";
    char* err = nullptr;
    int rc = sqlite3_exec(c->db_, sql.c_str(), nullptr, nullptr, &err);
    sqlite3_free(err);
    if (rc != SQLITE_OK) {
        log::debug(kTarget, "falha ao confirmar transação", {{"error", remember_failure(sqlite3_errmsg(c->db_))}});
        rollback();
        return std::unexpected(StorageError::query);
    }
    if (savepoint_) --c->savepoint_depth_;
    connection_ = nullptr;
    return {};
}

void Transaction::rollback() {
    if (connection_ == nullptr) return;
    Connection* c = std::exchange(connection_, nullptr);
    if (savepoint_) {
        std::string sql =
            fmt::format("ROLLBACK TO SAVEPOINT zub_sp{0}; RELEASE SAVEPOINT zub_sp{0}", c->savepoint_depth_);
        sqlite3_exec(c->db_, sql.c_str(), nullptr, nullptr, nullptr);
        --c->savepoint_depth_;
        return;
    }
    // A failed statement may already have ended the transaction (SQLite rolls back by itself on
    // some errors); only roll back what is still open.
    if (sqlite3_get_autocommit(c->db_) == 0) sqlite3_exec(c->db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- Connection ----

StorageResult<Connection> Connection::open(const std::string& path) {
    // What last_failure tells is what failed since this file began to open, never an older
    // failure of the same thread.
    t_last_failure.clear();
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    Connection conn(raw);
    if (rc != SQLITE_OK) {
        log::debug(kTarget, "falha ao abrir o arquivo do banco",
                   {{"error", remember_failure(open_failure_text(raw, rc, path))}});
        return std::unexpected(StorageError::open);
    }
    // SQLite falls back to reading only when the file cannot be written; every later write would
    // then fail (a live transcript would be lost), so such a file does not open at all.
    if (sqlite3_db_readonly(raw, "main") != 0) {
        remember_failure("o arquivo só abre para leitura");
        log::debug(kTarget, "o arquivo do banco só abre para leitura", {{"path", path}});
        return std::unexpected(StorageError::open);
    }
    // Another process (a second copy of the app, a backup tool) may hold the file's lock for a
    // moment: wait for it instead of failing the write at once.
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    sqlite3_extended_result_codes(raw, 1);
    return conn;
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      savepoint_depth_(std::exchange(other.savepoint_depth_, 0)),
      cache_(std::move(other.cache_)),
      cache_clock_(other.cache_clock_) {
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        clear_cache();
        if (db_ != nullptr) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        savepoint_depth_ = std::exchange(other.savepoint_depth_, 0);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
        cache_clock_ = other.cache_clock_;
    }
    return *this;
}

Connection::~Connection() {
    clear_cache();
    if (db_ != nullptr) sqlite3_close_v2(db_);
}

void Connection::clear_cache() {
    for (auto& [text, slot] : cache_) {
        if (slot->lent) {
            // Still in use (which the threading contract rules out): the Statement finalizes it,
            // and sqlite3_close_v2 keeps the connection's memory until then.
            slot->orphaned = true;
            slot.release();
            continue;
        }
        sqlite3_finalize(slot->stmt);
    }
    cache_.clear();
}

StorageResult<Statement> Connection::cached(std::string_view sql) {
    if (auto found = cache_.find(sql); found != cache_.end()) {
        auto& slot = *found->second;
        if (slot.lent) return prepare(sql);
        slot.lent = true;
        slot.last_use = ++cache_clock_;
        return Statement(db_, slot.stmt, &slot);
    }
    auto fresh = prepare(sql);
    if (!fresh) return fresh;
    if (cache_.size() >= kStatementCacheSize) {
        auto oldest = cache_.end();
        for (auto it = cache_.begin(); it != cache_.end(); ++it) {
            if (it->second->lent) continue;
            if (oldest == cache_.end() || it->second->last_use < oldest->second->last_use) oldest = it;
        }
        // Every cached statement lent out at once: this one stays uncached.
        if (oldest == cache_.end()) return fresh;
        sqlite3_finalize(oldest->second->stmt);
        cache_.erase(oldest);
    }
    auto slot = std::make_unique<CachedSlot>();
    slot->stmt = std::exchange(fresh->stmt_, nullptr);
    slot->lent = true;
    slot->last_use = ++cache_clock_;
    auto* raw = slot.get();
    cache_.emplace(std::string(sql), std::move(slot));
    return Statement(db_, raw->stmt, raw);
}

std::size_t Connection::cached_count() const {
    return cache_.size();
}

StorageResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return query_failed(db_, sql);
    Statement st(db_, stmt);
    if (stmt == nullptr) {
        log::debug(kTarget, "comando vazio", {{"op", std::string(sql)}});
        return std::unexpected(StorageError::query);
    }
    // One statement per text: anything but white space or comments after it is refused.
    if (tail != nullptr) {
        std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
        if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
            sqlite3_stmt* extra = nullptr;
            const char* tail2 = nullptr;
            int rc2 = sqlite3_prepare_v2(db_, rest.data(), static_cast<int>(rest.size()), &extra, &tail2);
            bool more = rc2 != SQLITE_OK || extra != nullptr;
            sqlite3_finalize(extra);
            if (more) {
                log::debug(kTarget, "texto com mais de um comando", {{"op", std::string(sql)}});
                return std::unexpected(StorageError::query);
            }
        }
    }
    return st;
}

StorageResult<void> Connection::exec_batch(std::string_view script) {
    std::string text(script);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        log::debug(kTarget, "lote de comandos falhou",
                   {{"error", remember_failure(err != nullptr ? err : sqlite3_errstr(rc))}});
        sqlite3_free(err);
        return std::unexpected(StorageError::query);
    }
    return {};
}

StorageResult<Transaction> Connection::begin(TxLock lock) {
    if (sqlite3_get_autocommit(db_) != 0) {
        // IMMEDIATE: the write lock is taken at the start, where the busy time-out waits for
        // another process to finish. A deferred transaction that reads first and then writes
        // cannot wait there: SQLite fails its upgrade at once.
        if (auto r = exec_batch(lock == TxLock::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !r)
            return std::unexpected(r.error());
        return Transaction(this, false);
    }
    ++savepoint_depth_;
    if (auto r = exec_batch(fmt::format("SAVEPOINT zub_sp{}", savepoint_depth_)); !r) {
        --savepoint_depth_;
        return std::unexpected(r.error());
    }
    return Transaction(this, true);
}

std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}
std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
std::string Connection::last_error() const {
    return db_ != nullptr ? sqlite3_errmsg(db_) : "";
}

}  // namespace zub::db

#pragma once
// The backup document: the sixteen local-only tables (notebook, boards, chats, board folders,
// plugin data) as one JSON object {"formato": "zub-backup", "versao": 1, "criadoEmMs", "colunas",
// "tabelas"}. This header holds the table list and the pure conversions between stored values
// and the document's JSON values; export and import on the database are Store operations.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub {

/// What a backup column holds, as its readers read it: an integer, a text or a blob, each either
/// required or also NULL.
enum class BackupColumnType { integer, text, blob, optional_text, optional_blob };

/// One backup table: its name and its columns in their fixed order, with each column's type at
/// the same position.
struct BackupTable {
    std::string_view name;
    std::span<const std::string_view> columns;
    std::span<const BackupColumnType> types;
};

inline constexpr std::size_t kBackupTableCount = 16;

/// The backup tables in their fixed order (deletion runs in reverse).
const std::array<BackupTable, kBackupTableCount>& backup_tables();

inline constexpr std::string_view kBackupFormat = "zub-backup";
inline constexpr std::uint64_t kBackupVersion = 1;

/// One stored value as the backup carries it.
struct SqlNull {
    bool operator==(const SqlNull&) const = default;
};
using SqlBlob = std::vector<std::uint8_t>;
using SqlValue = std::variant<SqlNull, std::int64_t, double, std::string, SqlBlob>;
using SqlRow = std::vector<SqlValue>;
/// Whether `value` may be stored in a column of `type` (an integer column takes only integers, a
/// text column only text, a blob column only bytes; NULL only where the column is optional).
bool backup_value_fits(const SqlValue& value, BackupColumnType type);
/// The rows of every backup table, in the fixed table order; each row holds one value per
/// column of the table's fixed list.
using BackupRows = std::array<std::vector<SqlRow>, kBackupTableCount>;

/// A stored text as the document writes it: invalid UTF-8 replaced by U+FFFD.
nlohmann::json backup_text_json(std::string_view bytes);
/// A stored blob as the document writes it: {"$b64": standard Base64 with padding}.
nlohmann::json backup_blob_json(std::span<const std::uint8_t> bytes);
/// A stored real as the document writes it: a number, or null when not finite.
nlohmann::json backup_real_json(double value);
/// Any stored value as the document writes it.
nlohmann::json backup_value_json(const SqlValue& value);

/// A document value as it is stored; none for a value the document may not hold (an array, an
/// object without a "$b64" text, a "$b64" that is not canonical Base64). May move a string or
/// release the Base64 text out of `value` (the caller no longer needs it).
std::optional<SqlValue> backup_value_from_json(nlohmann::json& value);

/// Checks a whole document and converts it into rows; StorageError::invalid for a document
/// that is not valid (wrong "formato" or "versao"; "colunas" or "tabelas" not an object, or
/// without an array for one of the sixteen tables; a row that is not an array; a value that
/// cannot be stored or does not fit its column's type). Takes the document by value and empties its strings as it goes,
/// so that large images are not held twice.
StorageResult<BackupRows> backup_rows_from_document(nlohmann::json document);

/// The backup document of the sixteen tables, read under one hold of the Store lock (rows in
/// each table's own order; "criadoEmMs" is now). Query on any failure. Blocks; any thread.
StorageResult<nlohmann::json> export_local_tables(Store& store);

/// The document as compact JSON text, written into a buffer sized exactly beforehand, so the text
/// never exists twice while it grows (a 70 MB document would briefly need 200 MB otherwise).
std::string backup_document_text(const nlohmann::json& document);
/// The same, or none when the text would be longer than `max_bytes`: the size is counted first,
/// and the count stops as soon as it passes the limit, so a text that is too long is never built.
std::optional<std::string> backup_document_text(const nlohmann::json& document, std::size_t max_bytes);

/// Checks and converts the whole document first (Invalid, nothing changed), then replaces the
/// sixteen tables with its rows in one transaction (Query and a full rollback on any failure,
/// e.g. a duplicate key or a NULL in a NOT NULL column). Blocks; any thread.
StorageResult<void> import_local_tables(Store& store, nlohmann::json document);

/// The import's transaction: empties the sixteen tables (in reverse order) and inserts `rows`
/// (each table's insert prepared once). Consumes the rows as it goes. Query on any failure,
/// after a full rollback.
StorageResult<void> replace_local_tables(Store& store, BackupRows rows);

}  // namespace zub

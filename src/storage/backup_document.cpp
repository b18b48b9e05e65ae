/*
 * Moves a fixed set of tables between the SQLite database and one JSON document. One table list
 * drives it all: it gives the SQL its names, the document its keys, the converted rows their index
 * and the import its type checks. Export selects the listed columns and encodes SQLite's values
 * directly as JSON. Import goes the other way in two stages: the whole document is checked and
 * converted in memory first, and only then does a single transaction empty and refill the tables.
 * Large values are released as soon as their next form exists, so the order of moves, binds and
 * resets matters.
 */
#include "storage/backup_document.hpp"

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <optional>

#include "lib/base64.hpp"
#include "lib/text.hpp"
#include "storage/wall_clock.hpp"

namespace zub {
namespace {

using nlohmann::json;

// These names go into the SELECT and INSERT text as they stand and are also written to the
// document's "colunas". Their order sets the order of values in an exported row and in a converted
// SqlRow.
constexpr std::string_view kFolderColumns[] = {"id", "parent_id", "name", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kNotebookNotes[] = {"id", "folder_id", "title", "body", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kWhiteboards[] = {"id", "elements", "updated_at_ms"};
constexpr std::string_view kKanbans[] = {"id", "state", "updated_at_ms"};
constexpr std::string_view kWhiteboardFiles[] = {"whiteboard_id", "file_id", "mime", "bytes", "created_at_ms"};
constexpr std::string_view kWhiteboardSnapshots[] = {"id",    "owner_kind", "owner_id",
                                                     "texto", "imagem",     "updated_at_ms"};
constexpr std::string_view kChats[] = {"id", "folder_id", "title", "created_at_ms", "updated_at_ms"};
constexpr std::string_view kChatMessages[] = {"id", "chat_id", "role", "text", "at_ms", "sources"};
constexpr std::string_view kChatImages[] = {"id", "message_id", "name", "mime", "bytes"};
constexpr std::string_view kChatFiles[] = {"id", "message_id", "name", "kind", "mime", "size", "text", "cut"};
constexpr std::string_view kBoardPlaces[] = {"id", "folder_id"};
constexpr std::string_view kPluginDados[] = {"plugin", "chave", "valor", "updated_at_ms"};
constexpr std::string_view kPluginNotas[] = {"plugin", "nota_id", "created_at_ms"};

using Col = BackupColumnType;
// Paired with the column lists by position: the eighth column of chat_files, "cut", takes the
// eighth type, integer. Import indexes the types with the column's position and no bounds check,
// so a column added above needs its type added here at the same place.
constexpr BackupColumnType kFolderTypes[] = {Col::text, Col::optional_text, Col::text, Col::integer, Col::integer};
constexpr BackupColumnType kNotebookNotesTypes[] = {Col::text, Col::optional_text, Col::text,
                                                    Col::text, Col::integer,       Col::integer};
constexpr BackupColumnType kWhiteboardsTypes[] = {Col::text, Col::text, Col::integer};
constexpr BackupColumnType kKanbansTypes[] = {Col::text, Col::blob, Col::integer};
constexpr BackupColumnType kWhiteboardFilesTypes[] = {Col::text, Col::text, Col::text, Col::blob, Col::integer};
constexpr BackupColumnType kWhiteboardSnapshotsTypes[] = {Col::text, Col::text,          Col::text,
                                                          Col::text, Col::optional_blob, Col::integer};
constexpr BackupColumnType kChatsTypes[] = {Col::text, Col::optional_text, Col::text, Col::integer, Col::integer};
constexpr BackupColumnType kChatMessagesTypes[] = {Col::integer, Col::text,    Col::text,
                                                   Col::text,    Col::integer, Col::optional_text};
constexpr BackupColumnType kChatImagesTypes[] = {Col::integer, Col::integer, Col::text, Col::text, Col::blob};
constexpr BackupColumnType kChatFilesTypes[] = {Col::integer, Col::integer, Col::text, Col::text,
                                                Col::text,    Col::integer, Col::text, Col::integer};
constexpr BackupColumnType kBoardPlacesTypes[] = {Col::text, Col::optional_text};
constexpr BackupColumnType kPluginDadosTypes[] = {Col::text, Col::text, Col::text, Col::integer};
constexpr BackupColumnType kPluginNotasTypes[] = {Col::text, Col::text, Col::integer};

// A table's index here is also the index of its rows in BackupRows. Inserts run in this order and
// deletes in reverse, so chats are filled before chat_messages and emptied after them. With fewer
// entries than kBackupTableCount the code would still compile, but the array would end in nameless
// tables whose SQL cannot be prepared.
const std::array<BackupTable, kBackupTableCount> kTables = {{
    {"notebook_folders", kFolderColumns, kFolderTypes},
    {"notebook_notes", kNotebookNotes, kNotebookNotesTypes},
    {"whiteboards", kWhiteboards, kWhiteboardsTypes},
    {"kanbans", kKanbans, kKanbansTypes},
    {"whiteboard_files", kWhiteboardFiles, kWhiteboardFilesTypes},
    {"whiteboard_snapshots", kWhiteboardSnapshots, kWhiteboardSnapshotsTypes},
    {"chat_folders", kFolderColumns, kFolderTypes},
    {"chats", kChats, kChatsTypes},
    {"chat_messages", kChatMessages, kChatMessagesTypes},
    {"chat_images", kChatImages, kChatImagesTypes},
    {"chat_files", kChatFiles, kChatFilesTypes},
    {"board_folders", kFolderColumns, kFolderTypes},
    {"board_places", kBoardPlaces, kBoardPlacesTypes},
    {"plugin_dados", kPluginDados, kPluginDadosTypes},
    {"plugin_notas", kPluginNotas, kPluginNotasTypes},
    {"plugin_notas_lidas", kPluginNotas, kPluginNotasTypes},
}};

// JSON has no byte type, so a blob is wrapped in an object with this key, which keeps it apart
// from a text on the way back.
constexpr std::string_view kBlobKey = "$b64";

// Null means a missing key or a value that is not an object; a key that holds JSON null still
// gives a pointer. The pointer leads into `object` itself and is good only while that member stays
// in place.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The writable twin, which lets the import move strings out of the document instead of copying
// them.
json* member(json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

bool format_is_ours(const json& document) {
    const json* format = member(document, "formato");
    // The type is tested before get_ref, which throws when the value is not a string.
    return format != nullptr && format->is_string() && format->get_ref<const std::string&>() == kBackupFormat;
}

bool version_is_ours(const json& document) {
    const json* version = member(document, "versao");
    // Whole numbers only: 1.0 and "1" are not the version. A value built in memory may hold a
    // positive number as signed; in the text both are the same integer.
    if (version == nullptr) return false;
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // numbers.
    if (version->is_number_unsigned()) return version->get<std::uint64_t>() == kBackupVersion;
    // Compared as signed numbers, so that -1 stays -1 and is not turned into a huge unsigned
    // value.
    if (version->is_number_integer()) return version->get<std::int64_t>() == static_cast<std::int64_t>(kBackupVersion);
    return false;
}

// The document's column names for one table: its string entries in order (others skipped).
std::vector<std::string> document_columns(const json& document, std::string_view table) {
    std::vector<std::string> names;
    const json* columns = member(document, "colunas");
    const json* list = columns != nullptr ? member(*columns, table) : nullptr;
    if (list == nullptr || !list->is_array()) return names;
    for (const auto& entry : *list) {
        if (entry.is_string()) names.push_back(entry.get<std::string>());
    }
    return names;
}

}  // namespace

const std::array<BackupTable, kBackupTableCount>& backup_tables() {
    return kTables;
}

json backup_text_json(std::string_view bytes) {
    return json(utf8_lossy(bytes));
}

json backup_blob_json(std::span<const std::uint8_t> bytes) {
    json object = json::object();
    object[std::string(kBlobKey)] = base64::encode(bytes);
    return object;
}

json backup_real_json(double value) {
    // JSON has no form for infinity or NaN, so these become null, while 0.5 stays 0.5.
    return std::isfinite(value) ? json(value) : json(nullptr);
}

// The held alternative picks the form, so text and bytes never mix: the text "ab" becomes "ab",
// while the blob 0x61 0x62 becomes {"$b64": "YWI="}.
json backup_value_json(const SqlValue& value) {
    struct Visitor {
        json operator()(SqlNull) const { return nullptr; }
        json operator()(std::int64_t v) const { return v; }
        json operator()(double v) const { return backup_real_json(v); }
        json operator()(const std::string& v) const { return backup_text_json(v); }
        json operator()(const SqlBlob& v) const { return backup_blob_json(v); }
    };
    return std::visit(Visitor{}, value);
}

// Two kinds of nothing come out of here: SqlNull is a valid stored value, whereas an empty
// optional refuses the value and makes the import fail.
std::optional<SqlValue> backup_value_from_json(json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return SqlValue{SqlNull{}};
        case json::value_t::boolean:
            // SQLite has no boolean storage class, so true becomes the integer 1 and false 0, and
            // both fit an integer column.
            return SqlValue{std::int64_t{value.get<bool>() ? 1 : 0}};
        case json::value_t::number_integer:
            return SqlValue{value.get<std::int64_t>()};
        case json::value_t::number_unsigned: {
            auto v = value.get<std::uint64_t>();
            // SQLite integers are signed 64-bit. 9223372036854775807 still passes as an integer;
            // 9223372036854775808 becomes a double, which no column type accepts, so the import
            // refuses it instead of storing a wrapped negative number.
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return SqlValue{static_cast<std::int64_t>(v)};
            }
            return SqlValue{static_cast<double>(v)};
        }
        case json::value_t::number_float:
            return SqlValue{value.get<double>()};
        case json::value_t::string:
            // Moves the text out through a mutable reference, which leaves the document's string
            // in a moved-from state.
            return SqlValue{std::move(value.get_ref<std::string&>())};
        case json::value_t::object: {
            json* encoded = member(value, kBlobKey);
            // Other keys beside "$b64" are not looked at; an object without it has no stored form.
            if (encoded == nullptr || !encoded->is_string()) return std::nullopt;
            auto bytes = base64::decode(encoded->get_ref<const std::string&>());
            if (!bytes) return std::nullopt;
            // Release the Base64 text now: the decoded bytes replace it.
            std::string().swap(encoded->get_ref<std::string&>());
            return SqlValue{std::move(*bytes)};
        }
        default:
            return std::nullopt;
    }
}

// Compares the held alternative without converting: the text "5" does not fit an integer column. A
// double fits none of the types, so a document's 1.0 is refused even where 1 would be accepted.
bool backup_value_fits(const SqlValue& value, BackupColumnType type) {
    switch (type) {
        case BackupColumnType::integer:
            return std::holds_alternative<std::int64_t>(value);
        case BackupColumnType::text:
            return std::holds_alternative<std::string>(value);
        case BackupColumnType::blob:
            return std::holds_alternative<SqlBlob>(value);
        case BackupColumnType::optional_text:
            return std::holds_alternative<std::string>(value) || std::holds_alternative<SqlNull>(value);
        case BackupColumnType::optional_blob:
            return std::holds_alternative<SqlBlob>(value) || std::holds_alternative<SqlNull>(value);
    }
    // Reached only by a value outside the enumerators; each named type returns inside the switch.
    return false;
}

namespace {

// "colunas" and "tabelas" must each be an object with a list for every table: a document whose
// table object is missing or misspelt would otherwise empty every local table.
bool holds_every_table(const json& document, std::string_view key) {
    const json* object = member(document, key);
    if (object == nullptr || !object->is_object()) return false;
    for (const auto& table : kTables) {
        const json* list = member(*object, table.name);
        // An empty list passes, since that is how a document says that a table has no rows; a
        // missing list is an error instead.
        if (list == nullptr || !list->is_array()) return false;
    }
    return true;
}

}  // namespace

// Columns are matched by name, so the document may list them in another order. If board_places has
// the columns ["folder_id", "id"] and the row ["f1", "b1"], the positions for id and folder_id are
// 1 and 0, and the stored row is ("b1", "f1"). If folder_id is not listed, it becomes NULL, which
// its optional type allows; without id, any row of that table fails the type check.
StorageResult<BackupRows> backup_rows_from_document(json document) {
    if (!format_is_ours(document) || !version_is_ours(document)) return std::unexpected(StorageError::invalid);
    if (!holds_every_table(document, "colunas") || !holds_every_table(document, "tabelas")) {
        return std::unexpected(StorageError::invalid);
    }
    BackupRows out;
    json* tables = member(document, "tabelas");
    for (std::size_t t = 0; t < kTables.size(); ++t) {
        const auto& table = kTables[t];
        auto names = document_columns(document, table.name);
        // Where each of the table's columns sits in the document's rows (none: stored as NULL).
        std::vector<std::optional<std::size_t>> positions;
        for (auto column : table.columns) {
            std::optional<std::size_t> at;
            for (std::size_t k = 0; k < names.size(); ++k) {
                // The first match wins when a name is listed twice. As the fixed column names of a
                // table differ, no two of its columns share a position, so a cell is moved from at
                // most once.
                if (names[k] == column) {
                    at = k;
                    break;
                }
            }
            positions.push_back(at);
        }
        json* rows = tables != nullptr ? member(*tables, table.name) : nullptr;
        // holds_every_table has already proved that the list exists, so this only guards the
        // pointers.
        if (rows == nullptr || !rows->is_array()) continue;
        out[t].reserve(rows->size());
        for (auto& row : *rows) {
            if (!row.is_array()) return std::unexpected(StorageError::invalid);
            SqlRow values;
            values.reserve(positions.size());
            for (std::size_t c = 0; c < positions.size(); ++c) {
                const auto& at = positions[c];
                // Starts as NULL and stays so when the column is not listed or the row is too
                // short. The type check then decides: an optional column keeps the NULL, a
                // required one fails the document. Cells beyond the listed columns are ignored.
                std::optional<SqlValue> value = SqlValue{SqlNull{}};
                if (at && *at < row.size()) value = backup_value_from_json(row[*at]);
                // Checked here, before the transaction: the tables take any value, and one of the
                // wrong type would be stored and then fail every later read of its area.
                if (!value || !backup_value_fits(*value, table.types[c])) return std::unexpected(StorageError::invalid);
                values.push_back(std::move(*value));
            }
            out[t].push_back(std::move(values));
            row = nullptr;  // the converted row is no longer needed in the document
        }
    }
    return out;
}

namespace {

// Used for both SELECT and INSERT, so the two always agree on the column order that the row
// positions rely on.
std::string joined_columns(const BackupTable& table) {
    std::string out;
    for (auto column : table.columns) {
        if (!out.empty()) out += ", ";
        out += column;
    }
    return out;
}

// One column of the current row as the document writes it. Reads the library's buffers
// directly, so a large blob is not copied before it is encoded.
json column_json(sqlite3_stmt* st, int column) {
    // The switch follows the type of the value in this row, not the column's declared type, since
    // SQLite may hold different types in one column. It must be asked before the value is fetched,
    // because fetching can convert it.
    switch (sqlite3_column_type(st, column)) {
        case SQLITE_INTEGER:
            return sqlite3_column_int64(st, column);
        case SQLITE_FLOAT:
            return backup_real_json(sqlite3_column_double(st, column));
        case SQLITE_TEXT: {
            // The pointer is fetched before the byte count, so that the count belongs to the UTF-8
            // form just produced. The length is passed along, so a text with a zero byte inside is
            // not cut there. The buffer belongs to the statement and must be encoded before the
            // next step.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, column));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, column));
            return backup_text_json(text == nullptr ? std::string_view() : std::string_view(text, size));
        }
        case SQLITE_BLOB: {
            const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, column));
            auto size = static_cast<std::size_t>(sqlite3_column_bytes(st, column));
            // SQLite returns a null pointer for a blob of length zero. It is written as an empty
            // blob object, which keeps it apart from NULL.
            if (data == nullptr) return backup_blob_json({});
            return backup_blob_json(std::span<const std::uint8_t>(data, size));
        }
        default:
            return nullptr;
    }
}

// Binds one value without copying it: the row outlives the statement's step.
int bind_value(sqlite3_stmt* st, int index, const SqlValue& value) {
    struct Binder {
        sqlite3_stmt* st;
        int index;
        int operator()(SqlNull) const { return sqlite3_bind_null(st, index); }
        int operator()(std::int64_t v) const { return sqlite3_bind_int64(st, index, v); }
        int operator()(double v) const { return sqlite3_bind_double(st, index, v); }
        int operator()(const std::string& v) const {
            // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so the string must
            // neither change nor be freed until the step is over.
            return sqlite3_bind_text64(st, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
        }
        int operator()(const SqlBlob& v) const {
            // Static, because SQLite keeps this address after the call returns; a local variable
            // would be gone by the time of the step.
            static const std::uint8_t kEmpty = 0;
            // A null pointer would bind NULL: an empty blob must stay an empty blob.
            const void* data = v.empty() ? &kEmpty : v.data();
            return sqlite3_bind_blob64(st, index, data, v.size(), SQLITE_STATIC);
        }
    };
    return std::visit(Binder{st, index}, value);
}

// Thrown by the counter below to stop the serializer once the text passes its limit.
struct PastTheLimit {};

// Counts the characters the serializer writes, without keeping them, and stops it as soon as
// they pass `limit`.
class CountingOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    explicit CountingOutput(std::size_t limit) : limit_(limit) {}
    void write_character(char) override { add(1); }
    void write_characters(const char*, std::size_t length) override { add(length); }
    std::size_t count() const { return count_; }

private:
    void add(std::size_t length) {
        // Added first and compared afterwards, so a text of exactly the limit passes: with a limit
        // of 10, pieces of 4 and 6 are accepted and one more character throws.
        count_ += length;
        if (count_ > limit_) throw PastTheLimit{};
    }
    std::size_t limit_;
    std::size_t count_ = 0;
};

// Appends to a string whose capacity was reserved beforehand.
class StringOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    // Holds only a reference, so the string must outlive this object.
    explicit StringOutput(std::string& out) : out_(out) {}
    void write_character(char c) override { out_.push_back(c); }
    void write_characters(const char* s, std::size_t length) override { out_.append(s, length); }

private:
    std::string& out_;
};

// Both the counting and the writing pass go through here with the same settings, which is what
// makes the counted size equal the written one. The output is compact and leaves non-ASCII
// characters unescaped; invalid UTF-8 is replaced rather than thrown on.
void serialize(const json& document, std::shared_ptr<nlohmann::detail::output_adapter_protocol<char>> output) {
    nlohmann::detail::serializer<json> writer(std::move(output), ' ', json::error_handler_t::replace);
    writer.dump(document, false, false, 0);
}

}  // namespace

std::string backup_document_text(const json& document) {
    // No count can be greater than SIZE_MAX, so the limit never triggers and the optional always
    // holds a text to dereference.
    return *backup_document_text(document, SIZE_MAX);
}

// Serializes twice, trading time for memory: the first pass only counts and may give up early, the
// second fills a buffer that no longer has to grow.
std::optional<std::string> backup_document_text(const json& document, std::size_t max_bytes) {
    auto counter = std::make_shared<CountingOutput>(max_bytes);
    try {
        serialize(document, counter);
    } catch (const PastTheLimit&) {
        return std::nullopt;
    }
    std::string text;
    text.reserve(counter->count());
    serialize(document, std::make_shared<StringOutput>(text));
    return text;
}

StorageResult<json> export_local_tables(Store& store) {
    // Taken before the Store is entered, so the stamp can be slightly earlier than the moment the
    // rows are read, but not later.
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) -> StorageResult<json> {
        json columns = json::object();
        json tables = json::object();
        for (const auto& table : kTables) {
            // The columns are named one by one rather than with "*", so that result column c is
            // the table's column c whatever the layout in the database. A failure in any table
            // returns from the lambda, and no partial document comes out.
            auto st = ZUB_TRY(db.prepare("SELECT " + joined_columns(table) + " FROM " + std::string(table.name)));
            json rows = json::array();
            const int width = static_cast<int>(table.columns.size());
            while (ZUB_TRY(st.step())) {
                json row = json::array();
                for (int c = 0; c < width; ++c) row.push_back(column_json(st.handle(), c));
                rows.push_back(std::move(row));
            }
            // The names travel with the rows, because import finds a value by its column's name
            // and not by the position used here.
            json names = json::array();
            for (auto column : table.columns) names.push_back(std::string(column));
            columns[std::string(table.name)] = std::move(names);
            tables[std::string(table.name)] = std::move(rows);
        }
        json document = json::object();
        document["formato"] = std::string(kBackupFormat);
        document["versao"] = kBackupVersion;
        document["criadoEmMs"] = now;
        document["colunas"] = std::move(columns);
        document["tabelas"] = std::move(tables);
        return document;
    });
}

// The conversion is finished before the Store is touched, so an invalid document returns here with
// the tables as they were.
StorageResult<void> import_local_tables(Store& store, json document) {
    auto rows = backup_rows_from_document(std::move(document));
    if (!rows) return std::unexpected(rows.error());
    return replace_local_tables(store, std::move(*rows));
}

// Expects rows as backup_rows_from_document builds them: in table order, with one value per
// column. A shorter row would leave some of its parameters unbound by the loop below.
StorageResult<void> replace_local_tables(Store& store, BackupRows rows) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // The early returns below leave without reaching commit, so neither the deletes nor the
        // inserts made up to then take effect.
        auto tx = ZUB_TRY(db.begin());
        for (auto it = kTables.rbegin(); it != kTables.rend(); ++it) {
            ZUB_TRY_VOID(db.run("DELETE FROM " + std::string(it->name)));
        }
        for (std::size_t t = 0; t < kTables.size(); ++t) {
            const auto& table = kTables[t];
            std::string placeholders;
            // One placeholder per column, with the separator before all but the first: three
            // columns give "?, ?, ?".
            for (std::size_t c = 0; c < table.columns.size(); ++c) placeholders += c == 0 ? "?" : ", ?";
            auto st = ZUB_TRY(db.prepare("INSERT INTO " + std::string(table.name) + " (" + joined_columns(table) +
                                         ") VALUES (" + placeholders + ")"));
            for (auto& row : rows[t]) {
                // SQLite refuses to bind to a statement that has been stepped and not reset.
                st.reset();
                for (std::size_t c = 0; c < row.size(); ++c) {
                    // SQLite counts parameters from 1, so row[0] goes to parameter 1.
                    if (bind_value(st.handle(), static_cast<int>(c) + 1, row[c]) != SQLITE_OK) {
                        return std::unexpected(StorageError::query);
                    }
                }
                ZUB_TRY_VOID(st.run());
                // The values were bound without a copy; release them once they are stored.
                st.reset();
                // Swapping with an empty row frees the memory at once, whereas clear() would keep
                // the vector's capacity. It has to follow the run and the reset, since the
                // statement reads the row's own buffers.
                SqlRow().swap(row);
            }
        }
        // The commit's own result is returned, so a failure at this last step reaches the caller
        // too.
        return tx.commit();
    });
}

}  // namespace zub

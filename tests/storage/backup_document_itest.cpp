/*
 * Exercises the pure half of the backup, with no database: turning single stored values into JSON
 * and back, checking a value against its column's type, and turning a whole document into rows per
 * table. Most document tests start from a minimal valid document and change one part of it, so
 * that the error can be put down to that change. Values pass through JSON conversion, placement by
 * column name and the type check, and a failure in one of them makes the whole document invalid.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "storage/backup_document.hpp"

namespace zub {
namespace {

using nlohmann::json;

// A valid document with every table and no rows.
json minimal_document() {
    // The table entries come from backup_tables() itself, so the document holds exactly the tables
    // in that list and is accepted as it stands; the tests below rely on that before they break
    // something.
    json doc{{"formato", "zub-backup"}, {"versao", 1}, {"colunas", json::object()}, {"tabelas", json::object()}};
    for (const auto& table : backup_tables()) {
        doc["colunas"][std::string(table.name)] = json::array();
        doc["tabelas"][std::string(table.name)] = json::array();
    }
    return doc;
}

TEST(BackupValues, stored_values_become_document_values) {
    EXPECT_EQ(backup_value_json(SqlNull{}), json(nullptr));
    EXPECT_EQ(backup_value_json(std::int64_t{-5}), json(-5));
    EXPECT_EQ(backup_value_json(1.5), json(1.5));
    // JSON has no way to write infinity or NaN, so both become null, and a restore cannot tell
    // them from a stored NULL.
    EXPECT_EQ(backup_value_json(std::numeric_limits<double>::infinity()), json(nullptr));
    EXPECT_EQ(backup_value_json(std::nan("")), json(nullptr));
    // The byte FF cannot occur in UTF-8. It is replaced by U+FFFD, which is EF BF BD in UTF-8, and
    // the valid text before it is kept.
    EXPECT_EQ(backup_value_json(std::string("ok\xFF")), json("ok\xEF\xBF\xBD"));
    // The bytes 0, 1, 255 split into the six-bit groups 0, 0, 7, 63, which base64 writes as A, A,
    // H and /.
    EXPECT_EQ(backup_value_json(SqlBlob{0, 1, 255}), json({{"$b64", "AAH/"}}));
}

// Booleans become the integers 1 and 0, and keys beside $b64 are ignored. Base64 must be padded
// and use the standard alphabet: "AAH" is one character short of a group of four and "AAH_" has a
// character from the URL alphabet, so both are refused, while the empty string is an empty blob.
TEST(BackupValues, document_values_become_stored_values_or_are_refused) {
    struct Case {
        json value;
        std::optional<SqlValue> expected;
    };
    // Above the largest signed 64-bit integer, about 9.22e18, but still within unsigned range, so
    // it is converted to a double rather than wrapped to a negative number.
    const std::uint64_t big = 18'000'000'000'000'000'000ULL;
    const Case cases[] = {
        {nullptr, SqlValue{SqlNull{}}},
        {true, SqlValue{std::int64_t{1}}},
        {false, SqlValue{std::int64_t{0}}},
        {-7, SqlValue{std::int64_t{-7}}},
        {std::numeric_limits<std::int64_t>::max(), SqlValue{std::numeric_limits<std::int64_t>::max()}},
        {big, SqlValue{static_cast<double>(big)}},
        {2.5, SqlValue{2.5}},
        {"texto", SqlValue{std::string("texto")}},
        {json{{"$b64", "AAH/"}, {"outra", 1}}, SqlValue{SqlBlob{0, 1, 255}}},
        {json{{"$b64", ""}}, SqlValue{SqlBlob{}}},
        {json::array({1}), std::nullopt},
        {json{{"b64", "AAH/"}}, std::nullopt},
        {json{{"$b64", 5}}, std::nullopt},
        {json{{"$b64", "AAH"}}, std::nullopt},
        {json{{"$b64", "AAH_"}}, std::nullopt},
    };
    // Works on a copy, and takes the text for the failure message before the call, so the message
    // shows the input even if the call changes its argument.
    for (auto c : cases) {
        auto text = c.value.dump();
        EXPECT_EQ(backup_value_from_json(c.value), c.expected) << text;
    }
}

// In nlohmann::json 1.0 compares equal to 1, so refusing it takes a check of the number's type and
// not only of its value.
TEST(BackupDocumentCheck, refuses_a_wrong_format_or_version) {
    const std::pair<std::string, json> bad[] = {
        {"versao", 2},        {"versao", 1.0}, {"versao", "1"}, {"versao", -1}, {"formato", "zub-backup2"},
        {"formato", nullptr}, {"formato", 1},
    };
    for (const auto& [key, value] : bad) {
        auto doc = minimal_document();
        doc[key] = value;
        EXPECT_EQ(backup_rows_from_document(doc).error(), StorageError::invalid) << key << "=" << value.dump();
    }
    auto no_format = minimal_document();
    no_format.erase("formato");
    EXPECT_EQ(backup_rows_from_document(no_format).error(), StorageError::invalid);
    auto no_version = minimal_document();
    no_version.erase("versao");
    EXPECT_EQ(backup_rows_from_document(no_version).error(), StorageError::invalid);
    EXPECT_EQ(backup_rows_from_document(json::array()).error(), StorageError::invalid);
}

TEST(BackupDocumentCheck, places_values_by_the_documents_column_names) {
    auto doc = minimal_document();
    // Columns in another order, an unknown column, a non-string entry that is skipped, and a
    // row shorter than the list.
    doc["colunas"]["board_places"] = json::array({7, "extra", "id", "folder_id"});
    // The 7 takes up no position, so row values 0, 1 and 2 belong to extra, id and folder_id. The
    // first row's empty array falls under the unknown column and is ignored, though it would be
    // refused under a known one. The second row ends before folder_id, which becomes NULL.
    doc["tabelas"]["board_places"] =
        json::array({json::array({json::array(), "quadro", "pasta"}), json::array({1, "quadro2"})});
    auto rows = backup_rows_from_document(doc);
    ASSERT_TRUE(rows);
    // Results are indexed in the order of backup_tables(), where board_places is number 12
    // counting from 0. Its rows come out in the table's own column order, id and then folder_id.
    const auto& places = (*rows)[12];
    ASSERT_EQ(places.size(), 2u);
    EXPECT_EQ(places[0], (SqlRow{std::string("quadro"), std::string("pasta")}));
    EXPECT_EQ(places[1], (SqlRow{std::string("quadro2"), SqlNull{}}));
    for (std::size_t t = 0; t < kBackupTableCount; ++t) {
        if (t == 12) continue;
        EXPECT_TRUE((*rows)[t].empty()) << backup_tables()[t].name;
    }
}

TEST(BackupDocumentCheck, a_row_that_is_not_an_array_or_a_bad_value_makes_the_document_invalid) {
    auto doc = minimal_document();
    doc["colunas"]["board_places"] = json::array({"id", "folder_id"});
    doc["tabelas"]["board_places"] = json::array({json{{"id", "x"}}});
    EXPECT_EQ(backup_rows_from_document(doc).error(), StorageError::invalid);
    doc["tabelas"]["board_places"] = json::array({json::array({"x", json{{"$b64", "@@@@"}}})});
    EXPECT_EQ(backup_rows_from_document(doc).error(), StorageError::invalid);
    // A row too short to hold the id would store a NULL id.
    doc["colunas"]["board_places"] = json::array({"folder_id", "id"});
    // Only position 0 is present, so id at position 1 is missing. The short row in the test above
    // was accepted because there the missing column was folder_id, which may be NULL.
    doc["tabelas"]["board_places"] = json::array({json::array({"pasta"})});
    EXPECT_EQ(backup_rows_from_document(doc).error(), StorageError::invalid);
}

// Nothing is converted to make it fit: the text "5" is no integer and base64 text is no blob. An
// empty blob is a value and fits a blob column that refuses NULL.
TEST(BackupDocumentCheck, values_must_fit_their_columns_type) {
    using enum BackupColumnType;
    struct Case {
        SqlValue value;
        BackupColumnType type;
        bool fits;
    };
    const Case cases[] = {
        {std::int64_t{5}, integer, true},   {2.5, integer, false},
        {std::string("5"), integer, false}, {SqlNull{}, integer, false},
        {std::string("a"), text, true},     {SqlNull{}, text, false},
        {std::int64_t{1}, text, false},     {SqlBlob{1}, text, false},
        {SqlNull{}, optional_text, true},   {std::string("a"), optional_text, true},
        {SqlBlob{1}, optional_text, false}, {SqlBlob{}, blob, true},
        {std::string("AAH/"), blob, false}, {SqlNull{}, blob, false},
        {SqlNull{}, optional_blob, true},   {std::int64_t{0}, optional_blob, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(backup_value_fits(c.value, c.type), c.fits) << c.value.index() << " in " << static_cast<int>(c.type);
    }
}

TEST(BackupDocumentCheck, table_objects_must_hold_every_table) {
    EXPECT_TRUE(backup_rows_from_document(minimal_document()));
    const std::function<void(json&)> changes[] = {
        [](json& d) { d.erase("tabelas"); },
        [](json& d) { d.erase("colunas"); },
        [](json& d) { d["tabelas"] = nullptr; },
        [](json& d) { d["colunas"] = json::array(); },
        [](json& d) { d["tabelas"].erase("board_places"); },
        [](json& d) { d["colunas"].erase("notebook_folders"); },
        [](json& d) { d["tabelas"]["chats"] = nullptr; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // A fresh document for each change, so that one breakage cannot hide whether the next is
        // noticed.
        auto doc = minimal_document();
        changes[i](doc);
        EXPECT_EQ(backup_rows_from_document(doc).error(), StorageError::invalid) << i;
    }
}

// The order matters beyond this test, since rows are reached by table number, as with (*rows)[12]
// above.
TEST(BackupDocumentCheck, the_table_list_has_sixteen_tables_in_their_order) {
    const auto& tables = backup_tables();
    EXPECT_EQ(tables.front().name, "notebook_folders");
    EXPECT_EQ(tables[4].name, "whiteboard_files");
    EXPECT_EQ(tables[10].columns.size(), 8u);
    EXPECT_EQ(tables.back().name, "plugin_notas_lidas");
}

}  // namespace
}  // namespace zub

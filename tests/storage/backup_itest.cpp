/*
 * Runs export and import of the local tables against real SQLite stores. A store is filled with
 * awkward values, exported to a JSON document and imported into another store or the same one, and
 * typed dumps taken before and after are compared. Beside the rows themselves, the tests look at
 * what a restore touches indirectly: the full-text index, the ids given to later messages,
 * temporary files and tables outside the backup. A refused document must leave the store exactly
 * as it was, whether the refusal comes from checking the document or from the database.
 */
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "lib/json/strict.hpp"
#include "storage/backup_document.hpp"
#include "storage/board_places.hpp"
#include "storage/chats.hpp"
#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "storage/notebook.hpp"
#include "storage/plugin_data.hpp"
#include "storage/whiteboards.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using json = nlohmann::json;
using test::StoreFixture;

// Every row of every backup table, each value written with its type (quote() keeps integers,
// reals, texts and blobs apart, blobs in hex), rows sorted: equal dumps mean byte-equal tables.
std::string dump_tables(StoreFixture& db) {
    // Runs one query per table and joins the results in the order of backup_tables(). For the two
    // board_places rows made by fill_every_table the part reads 'b1'|'bf' and then 'b2'|NULL, on
    // separate lines under the table's name.
    std::string out;
    for (const auto& table : backup_tables()) {
        std::string row_sql;
        for (auto column : table.columns) {
            if (!row_sql.empty()) row_sql += " || '|' || ";
            // quote() also turns NULL into the text NULL. A bare NULL column would make the whole
            // || chain NULL, and group_concat would then leave that row out of the dump unnoticed.
            row_sql += "quote(" + std::string(column) + ")";
        }
        // group_concat over no rows gives NULL, so coalesce makes an empty table show as an empty
        // line under its name.
        out += std::string(table.name) + ":\n" +
               db.value("SELECT coalesce(group_concat(r, char(10)), '') FROM (SELECT " + row_sql + " AS r FROM " +
                        std::string(table.name) + " ORDER BY 1)") +
               "\n";
    }
    return out;
}

// A few rows in every one of the sixteen tables, with the awkward values: empty and binary
// blobs, NULLs, large integers, multi-byte and control text.
void fill_every_table(StoreFixture& db) {
    // The message ids 41 and 97 have a gap, so a restore that numbered the rows afresh would
    // change the dump. 9223372036854775807 is the largest 64-bit integer and would lose its last
    // digits if it passed through a double. The long single words in the note and in the first
    // message are what the round-trip test searches for, and one message holds a real tab and line
    // feed.
    db.exec(R"sql(
INSERT INTO notebook_folders VALUES ('f1', NULL, 'Raiz', 1, 2), ('f2', 'f1', 'Sub ção', 3, 4);
INSERT INTO notebook_notes VALUES ('n1', 'f2', 'Título', 'corpo com palavrarestaurada', 5, 6), ('n2', NULL, '', '', 7, 8);
INSERT INTO whiteboards VALUES ('w1', '[{"type":"rect"}]', 9);
INSERT INTO kanbans VALUES ('k1', x'00FF10', 10), ('k2', x'', 11);
INSERT INTO whiteboard_files VALUES ('nota:notebook:n1', 'hash1', 'image/png', x'89504E470D0A1A0A00', 12);
INSERT INTO whiteboard_snapshots VALUES ('w1', 'notebook', 'n1', 'texto da lousa', NULL, 13),
                                        ('w2', 'notes', 'm1', 'outra', x'0102', 14);
INSERT INTO chat_folders VALUES ('cf', NULL, 'Chats', 15, 16);
INSERT INTO chats VALUES ('c1', 'cf', 'Conversa', 17, 18), ('c2', NULL, '', 19, 20);
INSERT INTO chat_messages VALUES (41, 'c1', 'user', 'mensagemrestaurada tab	e linha
nova', 21, NULL), (97, 'c1', 'assistant', 'resposta', 22, '[{"n":1,"kind":"notes","refId":"m","title":"t","atMs":1}]');
INSERT INTO chat_images VALUES (5, 41, 'a.png', 'image/png', x'FFD8FF');
INSERT INTO chat_files VALUES (8, 41, 'd.pdf', 'pdf', 'application/pdf', 2048, 'texto extraído', 1);
INSERT INTO board_folders VALUES ('bf', NULL, 'Quadros', 23, 24);
INSERT INTO board_places VALUES ('b1', 'bf'), ('b2', NULL);
INSERT INTO plugin_dados VALUES ('p', 'k', '{"v":9223372036854775807}', 9223372036854775807);
INSERT INTO plugin_notas VALUES ('p', 'n1', 25);
INSERT INTO plugin_notas_lidas VALUES ('p', 'n2', 26);
)sql");
}

// The restored data read back through the storage operations of each area (whose reads are
// strict about types): a restore that stored a value of the wrong type fails here.
void expect_readable(StoreFixture& db) {
    // A failed ASSERT in a helper leaves only the helper: the test is marked as failed, but its
    // remaining lines still run.
    auto notebook = notebook_listing(*db.store);
    ASSERT_TRUE(notebook) << "notebook";
    auto note = notebook_note(*db.store, "n1");
    ASSERT_TRUE(note) << "note";
    EXPECT_EQ(note->title, "Título");
    auto chats = chat_listing(*db.store);
    ASSERT_TRUE(chats) << "chats";
    auto messages = load_chat_messages(*db.store, "c1");
    ASSERT_TRUE(messages) << "messages";
    EXPECT_EQ(messages->size(), 2u);
    ASSERT_TRUE(chat_file_texts(*db.store, "c1")) << "chat files";
    auto image = chat_image(*db.store, 5);
    ASSERT_TRUE(image) << "chat image";
    // There are two layers here: value() takes the outcome of the read, and the assertion then
    // asks whether the row was found.
    ASSERT_TRUE(whiteboard_elements(*db.store, "w1").value()) << "whiteboard";
    EXPECT_EQ(kanban_state(*db.store, "k1").value(), (db::Bytes{0x00, 0xFF, 0x10}));
    ASSERT_TRUE(whiteboard_file(*db.store, "nota:notebook:n1", "hash1").value()) << "whiteboard file";
    ASSERT_TRUE(whiteboard_snapshot(*db.store, "w2").value()) << "snapshot";
    ASSERT_TRUE(list_board_places(*db.store)) << "board places";
    // The large number sits inside a JSON text that is stored as text, so it must come back digit
    // for digit and not be parsed and written again.
    EXPECT_EQ(ler_dado(*db.store, "p", "k").value(), std::optional<std::string>("{\"v\":9223372036854775807}"));
}

TEST(BackupDocument, an_empty_database_exports_every_table_with_its_columns) {
    StoreFixture db;
    auto doc = export_local_tables(*db.store).value();
    EXPECT_EQ(doc["formato"], "zub-backup");
    // The kind of number matters, because the import refuses a version written as 1.0.
    EXPECT_TRUE(doc["versao"].is_number_unsigned());
    EXPECT_EQ(doc["versao"], 1);
    EXPECT_TRUE(doc["criadoEmMs"].is_number_integer());
    ASSERT_EQ(doc["colunas"].size(), kBackupTableCount);
    ASSERT_EQ(doc["tabelas"].size(), kBackupTableCount);
    for (const auto& table : backup_tables()) {
        const auto& cols = doc["colunas"][std::string(table.name)];
        ASSERT_EQ(cols.size(), table.columns.size()) << table.name;
        // Names are compared position by position, since an exported row holds its values in this
        // same order.
        for (std::size_t i = 0; i < cols.size(); ++i) EXPECT_EQ(cols[i], std::string(table.columns[i]));
        EXPECT_EQ(doc["tabelas"][std::string(table.name)], json::array()) << table.name;
    }
    auto text = doc.dump();
    // nlohmann::json keeps object keys sorted, so the text has colunas, criadoEmMs, formato,
    // tabelas and versao in that order, whatever order they were set in.
    EXPECT_LT(text.find("\"colunas\""), text.find("\"criadoEmMs\""));
    EXPECT_LT(text.find("\"formato\""), text.find("\"tabelas\""));
    EXPECT_LT(text.find("\"tabelas\""), text.find("\"versao\""));
}

TEST(BackupDocument, a_round_trip_through_text_restores_every_table_byte_for_byte) {
    StoreFixture source;
    fill_every_table(source);
    // Taken before the export, so the comparison further down is with what was stored and not with
    // what the export made of it.
    const auto before = dump_tables(source);
    auto document = export_local_tables(*source.store).value();
    auto text = backup_document_text(document);
    EXPECT_EQ(text, document.dump());

    StoreFixture target;
    // The target is not empty: the old note has to disappear with the restore, from the table and
    // from the search index, while the meeting has to survive it.
    target.exec(
        "INSERT INTO notebook_notes VALUES ('velha', NULL, 'some', 'palavravelha', 1, 1);"
        "INSERT INTO meetings (id, title, started_at_ms) VALUES ('m1', 'fica', 1);");
    // Goes through text and the strict parser, as a document read from a file would, so a value
    // that changed while being written or parsed would show in the dump.
    auto parsed = zub::json::parse_strict(text);
    ASSERT_TRUE(parsed);
    ASSERT_TRUE(import_local_tables(*target.store, std::move(*parsed)));
    EXPECT_EQ(dump_tables(target), before);
    expect_readable(target);
    EXPECT_EQ(target.count("SELECT * FROM meetings"), 1);  // not part of the backup

    // The search index followed the restored rows.
    auto note_hits = search_notes(*target.store, fts_query("palavrarestaurada").value(), 10).value();
    ASSERT_EQ(note_hits.size(), 1u);
    EXPECT_EQ(note_hits[0].note_ref, "n1");
    // The old note was indexed when it was inserted. A hit here would mean that its row was
    // replaced but its index entry stayed behind.
    EXPECT_TRUE(search_notes(*target.store, fts_query("palavravelha").value(), 10).value().empty());
    auto chat_hits = search_chat_messages(*target.store, fts_query("mensagemrestaurada").value(), 10).value();
    ASSERT_EQ(chat_hits.size(), 1u);
    EXPECT_EQ(chat_hits[0].chat_id, "c1");

    // A message appended after the restore gets an id above the restored ones.
    target.exec("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES ('c1', 'user', 'x', 1)");
    // The insert gives no id, so SQLite picks one. The highest restored id is 97, which makes the
    // new message 98.
    EXPECT_EQ(target.value("SELECT max(id) FROM chat_messages"), "98");
}

// Restoring the same backup again succeeds and leaves the same data, also when a snapshot names
// an owner kind this program does not write (the search entry made for it must go with it).
TEST(BackupDocument, importing_the_same_document_twice_leaves_the_same_data) {
    StoreFixture source;
    fill_every_table(source);
    auto document = export_local_tables(*source.store).value();
    auto foreign = document;
    // Position 1 of a snapshot row is the owner kind, "notebook" or "notes" in the filled store.
    // Both rows get a kind that the export did not produce.
    for (auto& row : foreign["tabelas"]["whiteboard_snapshots"]) row[1] = "quadro";

    for (const auto& [name, doc] : {std::pair{"every table", document}, std::pair{"unknown owner kind", foreign}}) {
        StoreFixture target;
        ASSERT_TRUE(import_local_tables(*target.store, doc)) << name;
        const auto first = dump_tables(target);
        // busca_ids is not one of the backup tables, so dump_tables does not cover it. The row
        // count is compared separately to catch entries that the second import added without
        // removing the old ones.
        const auto entries = target.count("SELECT * FROM busca_ids");
        auto again = import_local_tables(*target.store, doc);
        ASSERT_TRUE(again) << name << ": " << again.error().code();
        EXPECT_EQ(dump_tables(target), first) << name;
        EXPECT_EQ(target.count("SELECT * FROM busca_ids"), entries) << name << ": no stale search entries";
    }
}

// A restore replaces many rows in one transaction, and SQLite puts what does not fit its memory
// (statement journals, sorts) in temporary files, which go to the system's temporary folder
// (/var/tmp) unless kept in memory. SQLite's temporary folder is pointed at a watched one here:
// no file may appear there while a restore runs (SQLite unlinks each at once, the watch still
// sees it made).
TEST(BackupDocument, a_restore_writes_no_temporary_file_outside_the_data_folder) {
    StoreFixture source;
    // Makes 400 notes of 300 words, 120,000 words or roughly 0.8 MB of text, to give the restore
    // and its index real work. The arithmetic spreads the words over 50,000 values: i = 1 and j =
    // 1 give 112648, which leaves p12648.
    source.exec(R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400),
  w(j) AS (SELECT 1 UNION ALL SELECT j + 1 FROM w WHERE j < 300)
INSERT INTO notebook_notes
SELECT 'n' || i, NULL, 'nota ' || i, (SELECT group_concat('p' || (i * 7919 + j * 104729) % 50000, ' ') FROM w), i, i
FROM n;
)sql");
    const auto document = export_local_tables(*source.store).value();
    StoreFixture target;
    test::TempDir watched;
    // Non-blocking, so that the read further down returns at once when no file was made instead of
    // waiting for one.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, watched.path().c_str(), IN_CREATE), 0);
    // This is a global of the SQLite library, shared by every connection in the process, so the
    // old value is kept and put back.
    char* const before = sqlite3_temp_directory;
    // The text is allocated with SQLite's own allocator because SQLite may free this pointer
    // itself; it is released below with the matching sqlite3_free.
    sqlite3_temp_directory = sqlite3_mprintf("%s", watched.path().c_str());
    // Both outcomes are only stored here and asserted after the cleanup. An ASSERT at this point
    // could leave the test early, with the global still pointing at a folder that is about to be
    // removed and the watch still open.
    auto first = import_local_tables(*target.store, document);
    auto again = import_local_tables(*target.store, document);  // replacing what the first stored
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = before;
    // The kernel writes inotify_event records into this buffer, hence the alignment.
    alignas(inotify_event) char events[4096];
    const auto made = read(watch, events, sizeof events);
    close(watch);
    ASSERT_TRUE(first) << first.error().code();
    ASSERT_TRUE(again) << again.error().code();
    EXPECT_EQ(target.count("SELECT * FROM notebook_notes"), 400);
    // With no event waiting, the non-blocking read returns -1. A positive number is the size of
    // the events read, which means that at least one file was created.
    EXPECT_LE(made, 0) << "a temporary file was made in SQLite's temporary folder";
}

TEST(BackupDocument, text_that_is_not_utf8_and_non_finite_reals_come_back_replaced) {
    StoreFixture db;
    // The cast stores the bytes 61 FF 62 as text without checking them, which is how a text column
    // can come to hold something that is not UTF-8.
    db.exec(
        "INSERT INTO whiteboards VALUES ('w', CAST(x'61FF62' AS TEXT), 1);"
        "INSERT INTO whiteboard_snapshots VALUES ('s', 'notes', 'm', 't', NULL, 1);");
    // The picture column takes any value; an infinite real stands for a non-finite stored value.
    ASSERT_TRUE(db.store->with([&](db::Connection& c) {
        // SQLite turns a bound NaN into NULL, so infinity is the non-finite real that can actually
        // be stored.
        return c.run("UPDATE whiteboard_snapshots SET imagem = ?1", std::numeric_limits<double>::infinity());
    }));
    auto doc = export_local_tables(*db.store).value();
    // The expected text is split in two because a hexadecimal escape takes as many hex digits as
    // follow: \xBDb would be read as one escape and not as the byte BD and the letter b.
    EXPECT_EQ(doc["tabelas"]["whiteboards"][0][1],
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(doc["tabelas"]["whiteboard_snapshots"][0][4], nullptr);
    ASSERT_TRUE(import_local_tables(*db.store, doc));
    // The replacement is permanent: after the import the table holds 61, EFBFBD, 62, and the
    // original FF byte is gone.
    EXPECT_EQ(db.value("SELECT hex(elements) FROM whiteboards"), "61EFBFBD62");
    EXPECT_EQ(db.value("SELECT imagem IS NULL FROM whiteboard_snapshots"), "1");
}

TEST(BackupDocument, a_bad_document_changes_nothing) {
    StoreFixture db;
    fill_every_table(db);
    const auto before = dump_tables(db);
    // Every bad document below is a copy of this one with a single change, so apart from that
    // change it would be accepted.
    const auto good = export_local_tables(*db.store).value();
    struct Case {
        const char* what;
        json doc;
        StorageError expected;
    };
    std::vector<Case> cases;
    // Copies the good document, applies the change to the copy and queues it with the expected
    // error. Nothing is imported until the loop at the end.
    auto with = [&](const char* what, auto change, StorageError expected) {
        json doc = good;
        change(doc);
        cases.push_back({what, std::move(doc), expected});
    };
    with(
        "version 2", [](json& d) { d["versao"] = 2; }, StorageError::invalid);
    with(
        "version 1.0", [](json& d) { d["versao"] = 1.0; }, StorageError::invalid);
    with(
        "version text", [](json& d) { d["versao"] = "1"; }, StorageError::invalid);
    with(
        "other format", [](json& d) { d["formato"] = "zub"; }, StorageError::invalid);
    with(
        "no format", [](json& d) { d.erase("formato"); }, StorageError::invalid);
    with(
        "bad base64 in the last table's neighbour",
        [](json& d) {
            // Position 4 of a chat_images row holds the picture bytes. "AAH" lacks the fourth
            // character of its base64 group.
            d["tabelas"]["chat_images"][0][4] = json{{"$b64", "AAH"}};
        },
        StorageError::invalid);
    with(
        "row not an array", [](json& d) { d["tabelas"]["plugin_notas_lidas"].push_back(json::object()); },
        StorageError::invalid);
    with(
        "array value", [](json& d) { d["tabelas"]["plugin_notas_lidas"][0][0] = json::array(); },
        StorageError::invalid);
    // The row gives only its first column. The others would be NULL, which their types do not
    // allow.
    with(
        "short row into NOT NULL", [](json& d) { d["tabelas"]["plugin_notas_lidas"].push_back(json::array({"p"})); },
        StorageError::invalid);
    // Values of the wrong type for their column: each would be stored and then fail every read.
    const std::pair<const char*, json> wrong_types[] = {
        {"/tabelas/notebook_notes/0/4", "2024-01-01"},     // a text date
        {"/tabelas/chat_images/0/2", {{"$b64", "AAH/"}}},  // a blob name
        {"/tabelas/chats/0/0", nullptr},                   // a NULL id
        {"/tabelas/chat_messages/0/0", nullptr},           // a NULL integer id
        {"/tabelas/chat_files/0/5", 2.5},                  // a fraction in a size
        {"/tabelas/chat_files/0/5", 18'000'000'000'000'000'000ULL},
        {"/tabelas/board_places/0/1", 7},
        {"/tabelas/board_places/0/0", true},
        {"/tabelas/kanbans/0/1", "AAH/"},
        {"/tabelas/whiteboard_files/0/3", nullptr},
    };
    // The paths are JSON pointers made of table, row and column, so /tabelas/chats/0/0 is the
    // first column of the first exported chat. The value 18e18 is too large for a signed integer
    // and is read as a double, so the integer column refuses it just as it refuses 2.5.
    for (const auto& [where, value] : wrong_types) {
        json doc = good;
        doc[json::json_pointer(where)] = value;
        cases.push_back({where, std::move(doc), StorageError::invalid});
    }
    // A document whose table objects are missing, misspelt or incomplete would empty the tables.
    const std::pair<const char*, std::function<void(json&)>> bad_shapes[] = {
        {"no tables", [](json& d) { d.erase("tabelas"); }},
        {"misspelt tables",
         [](json& d) {
             // The rows are all still in the document, under a name the import does not look for.
             // Taking the missing key for an empty backup would wipe the store.
             d["tabela"] = d["tabelas"];
             d.erase("tabelas");
         }},
        {"tables not an object", [](json& d) { d["tabelas"] = json::array(); }},
        {"no columns", [](json& d) { d.erase("colunas"); }},
        {"columns not an object", [](json& d) { d["colunas"] = "x"; }},
        {"a table missing", [](json& d) { d["tabelas"].erase("plugin_dados"); }},
        {"a table's columns missing", [](json& d) { d["colunas"].erase("kanbans"); }},
        {"a table not a list", [](json& d) { d["tabelas"]["chats"] = json::object(); }},
    };
    for (const auto& [what, change] : bad_shapes) with(what, change, StorageError::invalid);
    // The copied row has the right shape and types, so it passes the document checks and fails
    // only in the database, on the repeated id. That is why the error is query here, and why this
    // case shows that rows already replaced are rolled back.
    with(
        "duplicate key", [](json& d) { d["tabelas"]["chats"].push_back(d["tabelas"]["chats"][0]); },
        StorageError::query);
    // The cases share one store. That works because a refused import leaves it unchanged, so the
    // same dump serves for all of them.
    for (auto& c : cases) {
        EXPECT_EQ(import_local_tables(*db.store, std::move(c.doc)).error(), c.expected) << c.what;
        EXPECT_EQ(dump_tables(db), before) << c.what;
    }
}

TEST(BackupDocument, columns_are_matched_by_name_and_empty_tables_are_emptied) {
    StoreFixture db;
    fill_every_table(db);
    // criadoEmMs is left out, and the import has to succeed without it.
    json doc = {{"formato", "zub-backup"}, {"versao", 1}};
    for (const auto& table : backup_tables()) {
        json names = json::array();
        for (auto column : table.columns) names.push_back(std::string(column));
        doc["colunas"][std::string(table.name)] = std::move(names);
        doc["tabelas"][std::string(table.name)] = json::array();
    }
    doc["colunas"]["board_folders"] = {"updated_at_ms", "name", "id", "created_at_ms", "parent_id"};
    // Read by the shuffled names, the row is updated 9, name Nome, id x, created 8 and no parent,
    // which gives x|Nome|8|9 in the query below.
    doc["tabelas"]["board_folders"] = json::array({json::array({9, "Nome", "x", 8, nullptr})});
    doc["colunas"]["board_places"] = {"folder_id", "id", "extra"};
    // The first row stops before the unknown column and the second fills it; neither affects what
    // is stored.
    doc["tabelas"]["board_places"] = json::array({json::array({"x", "a"}), json::array({nullptr, "b", "ignorado"})});
    ASSERT_TRUE(import_local_tables(*db.store, doc));
    EXPECT_EQ(db.value("SELECT id || '|' || name || '|' || created_at_ms || '|' || updated_at_ms FROM board_folders"),
              "x|Nome|8|9");
    // quote() keeps a real NULL apart from the text NULL, and the inner ORDER BY makes the result
    // independent of the order in which the rows were stored.
    EXPECT_EQ(db.value("SELECT group_concat(r, ',') FROM (SELECT quote(id) || '=' || quote(folder_id) AS r "
                       "FROM board_places ORDER BY r)"),
              "'a'='x','b'=NULL");
    ASSERT_TRUE(list_board_places(*db.store));
    // The store was filled at the start, so zero shows that an empty list in the document empties
    // its table and does not leave it alone.
    EXPECT_EQ(db.count("SELECT * FROM notebook_notes"), 0);
    EXPECT_EQ(db.count("SELECT * FROM chat_messages"), 0);
    // Search entries must go together with the notes and messages they were made for.
    EXPECT_EQ(db.count("SELECT * FROM busca_ids WHERE tipo IN ('notebook', 'chat_msg')"), 0);
}

}  // namespace
}  // namespace zub

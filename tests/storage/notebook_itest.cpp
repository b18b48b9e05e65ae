/*
 * Exercises the notebook store: creating, changing, moving and deleting notes and folders, and the
 * listings built from notebook and meeting rows. Most cases set up rows through the fixture's
 * helpers, call one storage function and read the result back through another or through plain
 * SQL. Pasted images are kept as whiteboard files under a group name derived from the note id,
 * which ties note deletion to the whiteboard tables. Failures are forced with temporary triggers
 * that abort a delete, to show that a deletion made of several statements is undone as a whole.
 * Rows that the storage functions would refuse are inserted with SQL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "lib/json/strict.hpp"
#include "storage/notebook.hpp"
#include "storage/whiteboards.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

// Just a small payload: the tests look at which files exist, not at their bytes.
const std::vector<std::uint8_t> kPng = {0x89, 'P', 'N', 'G'};

class NotebookTest : public ::testing::Test {
protected:
    StoreFixture db;
    Store& store() { return *db.store; }

    // A folder of std::nullopt puts the note at the top level. An unknown folder id fails here, so
    // orphaned notes have to be inserted with SQL instead.
    void note(std::string_view id, std::optional<std::string_view> folder, std::string_view title = "nota") {
        ASSERT_TRUE(create_notebook_note(store(), id, folder, title));
    }
    void folder(std::string_view id, std::optional<std::string_view> parent) {
        ASSERT_TRUE(create_notebook_folder(store(), id, parent, "pasta"));
    }
    // The group name keeps the images of different notes apart, so two notes may use the same file
    // id. For the note "fora" the group is "nota:notebook:fora".
    void image(std::string_view note_id, std::string_view file_id) {
        ASSERT_TRUE(put_whiteboard_file(store(), notebook_image_group(note_id), file_id, "image/png", kPng));
    }
    // Writes the row with bound values, so spaces and line breaks reach the notes columns exactly
    // as given, which the tests on blank notes and fences depend on.
    void meeting(std::string_view id, std::int64_t started, std::string_view notes, std::string_view shared) {
        auto st = db.store->with([&](db::Connection& c) {
            return c.run(
                "INSERT INTO meetings (id, title, started_at_ms, notes, shared_notes) VALUES (?1, ?2, ?3, ?4, ?5)", id,
                "Reunião " + std::string(id), started, notes, shared);
        });
        ASSERT_TRUE(st);
    }
};

TEST_F(NotebookTest, an_empty_notebook_lists_nothing_and_a_note_in_an_unknown_folder_is_still_listed) {
    auto empty = notebook_listing(store());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->folders.empty());
    EXPECT_TRUE(empty->notes.empty());
    EXPECT_EQ(empty->to_json().dump(), R"({"folders":[],"notes":[]})");
    // The folder "sumiu" has no row. create_notebook_note would answer not_found for it, so only
    // direct SQL can produce this state.
    db.exec("INSERT INTO notebook_notes VALUES ('n', 'sumiu', 'T', 'corpo', 1, 2);");
    auto listing = notebook_listing(store()).value();
    ASSERT_EQ(listing.notes.size(), 1u);
    // The entry carries id, folder, title and the two times; the body "corpo" is not part of the
    // listing.
    EXPECT_EQ(listing.notes[0], (NotebookEntry{"n", "sumiu", "T", 1, 2}));
}

// The listing written as text straight from the rows is, byte for byte, the text of the records
// built as a tree: nested folders, notes at the top, in folders and in a folder that is gone,
// names that need escapes or are not UTF-8, extreme times; and a row of the wrong type fails both.
TEST_F(NotebookTest, the_listing_text_is_the_text_of_the_listing_records) {
    // Runs both ways of producing the listing and requires them to agree, first on success or
    // failure and then on the text. It hands back the text version so that callers can check its
    // content or its error.
    auto both = [&] {
        auto listing = notebook_listing(store());
        auto text = notebook_listing_text(store());
        EXPECT_EQ(listing.has_value(), text.has_value());
        if (listing && text) {
            EXPECT_EQ(*text, json::compact(listing->to_json()));
        }
        return text;
    };
    EXPECT_EQ(both().value(), R"({"folders":[],"notes":[]})");

    // The string with the embedded NUL needs its length of 11 spelled out, because construction
    // from a plain literal would stop after "nul ". "\xc3l" opens a two-byte UTF-8 sequence that
    // is never completed, and \xff cannot occur in UTF-8 at all.
    const std::string odd[] = {
        "Pasta número 1", "aspas \" barra \\ /", "\b\f\n\r\t", std::string("nul \0 \x01 \x1f \x7f", 11),
        "€ 😀 ação",       "inv\xc3lido \xff",    "",
    };
    // Values are bound rather than pasted into the SQL, since the names contain quotes, control
    // characters and a NUL.
    auto add = [&](const char* sql, auto... args) {
        ASSERT_TRUE(db.store->with([&](db::Connection& c) { return c.run(sql, args...); }));
    };
    // Starts out empty, so pasta0 lies at the top, and each later folder goes inside the one
    // before it: seven folders, seven levels deep.
    std::optional<std::string> parent;
    for (std::size_t i = 0; i < std::size(odd); ++i) {
        const std::string id = "pasta" + std::to_string(i);
        add("INSERT INTO notebook_folders (id, parent_id, name, created_at_ms, updated_at_ms) VALUES (?1, ?2, ?3, "
            "?4, ?5)",
            id, parent, odd[i], std::int64_t(i), std::numeric_limits<std::int64_t>::max());
        // Titles are taken from the back of the list, so the note in pasta0 gets the empty string
        // while its folder gets the first name. The quote in the note id forces escaping in ids as
        // well as in titles.
        add("INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, updated_at_ms) VALUES (?1, ?2, "
            "?3, 'corpo', ?4, 0)",
            "nota\"" + id, id, odd[std::size(odd) - 1 - i], std::numeric_limits<std::int64_t>::min());
        parent = id;
    }
    add("INSERT INTO notebook_notes VALUES ('no topo', NULL, 'T', '', -1, 1777000000000)");
    add("INSERT INTO notebook_notes VALUES ('órfã', 'sumiu', 'sem pasta', '', 1, 2)");
    auto text = both();
    ASSERT_TRUE(text);
    // Agreement alone could hide a shared mistake. The parser also rejects malformed UTF-8, so the
    // bad bytes cannot have been copied through as they are.
    EXPECT_TRUE(nlohmann::json::accept(*text)) << *text;

    // SQLite keeps a blob or a non-numeric text even where the column is meant for something else.
    // X'41' is a blob although its byte is the letter A, and 'ontem' cannot be turned into a
    // number, so it stays text.
    const char* bad_rows[] = {
        "UPDATE notebook_notes SET title = X'41' WHERE id = 'no topo'",
        "UPDATE notebook_notes SET created_at_ms = 'ontem' WHERE id = 'no topo'",
        "UPDATE notebook_folders SET parent_id = X'00' WHERE id = 'pasta3'",
        "UPDATE notebook_folders SET updated_at_ms = 'x' WHERE id = 'pasta0'",
    };
    for (const char* sql : bad_rows) {
        // The savepoint confines one bad row to one round; otherwise the first would make all
        // later rounds fail too. ROLLBACK TO undoes the change but leaves the savepoint open,
        // hence the RELEASE after it.
        db.exec("SAVEPOINT antes;");
        db.exec(sql);
        auto failed = both();
        ASSERT_FALSE(failed) << sql;
        EXPECT_EQ(failed.error(), StorageError::query) << sql;
        db.exec("ROLLBACK TO antes; RELEASE antes;");
    }
    EXPECT_EQ(both().value(), *text);
}

TEST_F(NotebookTest, a_note_is_created_trimmed_and_updated_exactly) {
    // The refused creation uses the id "n", and the next line creates a note with that same id, so
    // the refusal cannot have left a row behind.
    EXPECT_EQ(create_notebook_note(store(), "n", "nenhuma", "x").error(), StorageError::not_found);
    note("n", std::nullopt, "  Título \n");
    auto n = notebook_note(store(), "n").value();
    EXPECT_EQ(n.title, "Título");
    EXPECT_EQ(n.body, "");
    EXPECT_EQ(n.folder_id, std::nullopt);
    EXPECT_EQ(n.created_at_ms, n.updated_at_ms);
    // Only creation trims. An update stores spaces and line breaks untouched, in the title as in
    // the body.
    ASSERT_TRUE(update_notebook_note(store(), "n", NoteColumn::title, "  com espaços \n"));
    ASSERT_TRUE(update_notebook_note(store(), "n", NoteColumn::body, "\n corpo \n"));
    n = notebook_note(store(), "n").value();
    EXPECT_EQ(n.title, "  com espaços \n");
    EXPECT_EQ(n.body, "\n corpo \n");
    EXPECT_EQ(update_notebook_note(store(), "nenhuma", NoteColumn::body, "x").error(), StorageError::not_found);
    EXPECT_EQ(notebook_note(store(), "nenhuma").error(), StorageError::not_found);
    // A duplicate id shows up as a plain query error, not as a case of its own.
    EXPECT_EQ(create_notebook_note(store(), "n", std::nullopt, "de novo").error(), StorageError::query);
}

TEST_F(NotebookTest, deleting_a_note_removes_it_with_its_images_and_nothing_else) {
    note("n", std::nullopt);
    note("outra", std::nullopt);
    image("n", "f1");
    image("n", "f2");
    // Same file id as one of n's images but in another group, so a deletion that matched on the
    // file id alone would take it too.
    image("outra", "f1");
    // No note body names this board. Boards embedded in a deleted note do go with it, as the
    // NoteBoards cases check.
    ASSERT_TRUE(save_whiteboard_elements(store(), "lousa0001", "[]"));
    ASSERT_TRUE(delete_notebook_note(store(), "n"));
    EXPECT_EQ(notebook_note(store(), "n").error(), StorageError::not_found);
    EXPECT_TRUE(list_whiteboard_files(store(), notebook_image_group("n")).value().empty());
    EXPECT_EQ(list_whiteboard_files(store(), notebook_image_group("outra")).value(), std::vector<std::string>{"f1"});
    EXPECT_EQ(whiteboard_elements(store(), "lousa0001").value(), "[]");  // boards stay
}

TEST_F(NotebookTest, deleting_a_missing_note_is_not_found_and_removes_no_images) {
    // Images filed under a note id that has no row (left by an interrupted paste, or a restore)
    // stay: the note is checked before anything is deleted.
    image("fantasma", "f1");
    EXPECT_EQ(delete_notebook_note(store(), "fantasma").error(), StorageError::not_found);
    EXPECT_EQ(list_whiteboard_files(store(), notebook_image_group("fantasma")).value(), std::vector<std::string>{"f1"});
}

TEST_F(NotebookTest, a_failed_note_deletion_keeps_the_note_and_its_images) {
    note("n", std::nullopt);
    image("n", "f1");
    // A trigger that refuses the note's deletion makes the second statement fail after the
    // images were deleted: the transaction must bring them back.
    db.exec("CREATE TEMP TRIGGER recusa BEFORE DELETE ON notebook_notes BEGIN SELECT RAISE(ABORT, 'recusado'); END;");
    EXPECT_EQ(delete_notebook_note(store(), "n").error(), StorageError::query);
    EXPECT_TRUE(notebook_note(store(), "n"));
    EXPECT_EQ(list_whiteboard_files(store(), notebook_image_group("n")).value(), std::vector<std::string>{"f1"});
}

TEST_F(NotebookTest, deleting_a_folder_removes_its_whole_subtree_and_nothing_outside) {
    folder("raiz", std::nullopt);
    folder("n1", "raiz");
    folder("n2", "n1");
    // n2 holds no note of its own, so the walk down the tree must pass through an empty folder to
    // reach n3 and its note "c".
    folder("n3", "n2");
    folder("vizinha", std::nullopt);
    note("a", "raiz");
    note("b", "n1");
    note("c", "n3");
    note("fora", "vizinha");
    note("topo", std::nullopt);
    for (auto id : {"a", "b", "c", "fora", "topo"}) image(id, "img");
    ASSERT_TRUE(delete_notebook_folder(store(), "raiz"));
    auto listing = notebook_listing(store()).value();
    std::vector<std::string> folders, notes;
    for (const auto& f : listing.folders) folders.push_back(f.id);
    for (const auto& n : listing.notes) notes.push_back(n.id);
    // Sorted because the order of the notes is not what is being tested.
    std::sort(notes.begin(), notes.end());
    EXPECT_EQ(folders, std::vector<std::string>{"vizinha"});
    EXPECT_EQ(notes, (std::vector<std::string>{"fora", "topo"}));
    // The inner query puts the rows in order before group_concat joins them. Only the images of
    // the two surviving notes are left.
    EXPECT_EQ(db.value("SELECT group_concat(whiteboard_id, ',') FROM (SELECT whiteboard_id FROM whiteboard_files "
                       "ORDER BY whiteboard_id)"),
              "nota:notebook:fora,nota:notebook:topo");
    EXPECT_EQ(delete_notebook_folder(store(), "raiz").error(), StorageError::not_found);
}

TEST_F(NotebookTest, a_failed_folder_deletion_changes_nothing) {
    folder("raiz", std::nullopt);
    folder("filha", "raiz");
    note("a", "raiz");
    note("b", "filha");
    image("b", "img");
    // The trigger refuses only the child folder, so the deletion can fail after other rows are
    // already gone. All counts must come back to their starting values: two folders, two notes,
    // one image.
    db.exec(
        "CREATE TEMP TRIGGER recusa BEFORE DELETE ON notebook_folders WHEN OLD.id = 'filha' "
        "BEGIN SELECT RAISE(ABORT, 'recusado'); END;");
    EXPECT_EQ(delete_notebook_folder(store(), "raiz").error(), StorageError::query);
    EXPECT_EQ(db.count("SELECT * FROM notebook_folders"), 2);
    EXPECT_EQ(db.count("SELECT * FROM notebook_notes"), 2);
    EXPECT_EQ(db.count("SELECT * FROM whiteboard_files"), 1);
}

TEST_F(NotebookTest, notes_move_between_folders) {
    folder("p", std::nullopt);
    note("n", std::nullopt);
    EXPECT_EQ(move_notebook_note(store(), "n", "nenhuma").error(), StorageError::not_found);
    ASSERT_TRUE(move_notebook_note(store(), "n", "p"));
    EXPECT_EQ(notebook_note(store(), "n").value().folder_id, "p");
    // A folder placed inside itself would form a loop in the tree, so this is refused as invalid,
    // not as missing.
    EXPECT_EQ(move_notebook_folder(store(), "p", "p").error(), StorageError::invalid);
    // Renaming trims the name, as note creation does with titles.
    ASSERT_TRUE(rename_notebook_folder(store(), "p", " Nova "));
    EXPECT_EQ(notebook_listing(store()).value().folders[0].name, "Nova");
}

TEST_F(NotebookTest, meetings_with_notes_counts_only_spaces_as_blank) {
    // One or more spaces count as blank, a line break does not: "espaco" and "vazia" drop out,
    // "quebra" stays. A meeting is listed as soon as one of its two notes has content.
    meeting("espaco", 1, " ", "");
    meeting("quebra", 2, "\n", "");
    meeting("compartilhada", 3, "", "texto");
    meeting("vazia", 4, "", "  ");
    auto list = meetings_with_notes(store()).value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].meeting_id, "compartilhada");  // newest first
    EXPECT_FALSE(list[0].has_private);
    EXPECT_TRUE(list[0].has_shared);
    EXPECT_EQ(list[1].meeting_id, "quebra");
    EXPECT_TRUE(list[1].has_private);
    EXPECT_EQ(list[1].to_json().dump(),
              R"({"meetingId":"quebra","title":"Reunião quebra","startedAtMs":2,"private":true,"shared":false})");
}

TEST_F(NotebookTest, meetings_with_boards_reads_private_then_shared_notes_newest_meeting_first) {
    meeting("antiga", 1, "```kanban\nid: kanban0001\n```", "");
    // The private notes name lousa0001 twice, once with a label, and the board is listed once for
    // them. The shared notes name it again and get an entry of their own, so repeats are dropped
    // per note and not per meeting.
    meeting("nova", 2, "```lousa\nlousa0001 x\n```\n```lousa\nlousa0001\n```",
            "```lousa\nlousa0001\n```\n```kanban\nid: kanban0002\n```");
    // The newest of the three meetings, yet absent from the result, because a python block is not
    // a board.
    meeting("sem", 3, "```python\nprint()\n```", "");
    auto list = meetings_with_boards(store()).value();
    const std::vector<MeetingBoardEntry> expected = {
        {"nova", "Reunião nova", 2, "privada", "lousa", "lousa0001"},
        {"nova", "Reunião nova", 2, "compartilhada", "lousa", "lousa0001"},
        {"nova", "Reunião nova", 2, "compartilhada", "kanban", "kanban0002"},
        {"antiga", "Reunião antiga", 1, "privada", "kanban", "kanban0001"},
    };
    EXPECT_EQ(list, expected);
}

}  // namespace
}  // namespace zub

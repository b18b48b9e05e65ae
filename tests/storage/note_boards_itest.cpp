/*
 * Runs deletions and re-keying against a database and looks at what becomes of the boards.
 * Meetings and notebook notes are written with fenced blocks in their text that name board ids,
 * while the boards are saved separately with an owner kind and an owner id. After an owner is
 * removed or re-keyed, the outcome is read back through full-text search, through row counts in
 * the board tables and through the index table busca_ids. The words used as snapshot text differ
 * within a test, so a search hit points to one board.
 */
#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "storage/fulltext.hpp"
#include "storage/meetings.hpp"
#include "storage/notebook.hpp"
#include "storage/whiteboards.hpp"

namespace zub {
namespace {

// Boards live in their own tables and are named by the notes that embed them; these cases check
// that deleting or re-keying a note's owner takes its boards along and leaves no search entry.
class NoteBoards : public ::testing::Test {
protected:
    test::StoreFixture db;
    Store& store() { return *db.store; }

    // The first word of the line inside the block is the board id and the text after the space is
    // only a label: "privada01" gives the line "privada01 desenho".
    static std::string whiteboard_fence(std::string_view id) {
        return "```lousa\n" + std::string(id) + " desenho\n```\n";
    }
    static std::string kanban_fence(std::string_view id) { return "```kanban\nid: " + std::string(id) + "\n```\n"; }

    // A failed ASSERT in this helper leaves the helper only, so the calling test would still run
    // on. All meetings made here share a title and a start time and are told apart by id alone.
    void meeting(std::string_view id, std::string_view notes, std::string_view shared) {
        Meeting m;
        m.id = std::string(id);
        m.startedAtMs = 1;
        m.title = "Reunião";
        m.notes = std::string(notes);
        m.sharedNotes = std::string(shared);
        ASSERT_TRUE(insert_meeting(store(), m));
    }
    // Creation takes a title but no body, so the text that embeds the boards has to go in through
    // a second call.
    void notebook_note(std::string_view id, std::optional<std::string_view> folder, std::string_view body) {
        ASSERT_TRUE(create_notebook_note(store(), id, folder, "nota"));
        ASSERT_TRUE(update_notebook_note(store(), id, NoteColumn::body, body));
    }
    // A whiteboard with its drawing and its snapshot, whose text is `word`.
    void whiteboard(std::string_view id, std::string_view kind, std::string_view owner, std::string_view word) {
        ASSERT_TRUE(save_whiteboard_elements(store(), id, "[]"));
        ASSERT_TRUE(save_whiteboard_snapshot(store(), id, kind, owner, word, std::nullopt));
    }
    void kanban(std::string_view id) { ASSERT_TRUE(save_kanban_state(store(), id, std::vector<std::uint8_t>{1})); }

    // A failed search is recorded as a test failure before 0 is returned; without that, a test
    // expecting no hits would pass on an error.
    std::size_t found(std::string_view word) {
        auto hits = search_notes(store(), word, 50);
        EXPECT_TRUE(hits.has_value());
        return hits ? hits->size() : 0;
    }
    // A table name cannot be a bound parameter, so the query is put together as text. The ids
    // passed in must therefore hold no single quote.
    std::int64_t rows(std::string_view table, std::string_view id) {
        return test::number(db, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE id = '" + std::string(id) + "'");
    }
    // Reads the index table directly, so an entry left behind is noticed even if a search no
    // longer returns it.
    std::int64_t search_entries(std::string_view ref_id) {
        return test::number(db, "SELECT COUNT(*) FROM busca_ids WHERE ref_id = '" + std::string(ref_id) + "'");
    }
};

TEST_F(NoteBoards, removing_a_meeting_removes_the_boards_of_both_its_notes_and_their_search_entries) {
    meeting("m1", whiteboard_fence("privada01") + kanban_fence("kanban0001"), whiteboard_fence("comparti01"));
    whiteboard("privada01", "notes", "m1", "girafa");
    whiteboard("comparti01", "shared", "m1", "elefante");
    kanban("kanban0001");
    // A board that another meeting embeds as well (a copied block) stays, and so does the other
    // meeting's own board.
    meeting("keep", whiteboard_fence("copiado01") + whiteboard_fence("propria01"), "");
    // This reference comes from a notebook note, not a meeting, and it too must keep the shared
    // kanban alive when m1 goes.
    notebook_note("n1", std::nullopt, kanban_fence("kanbancomum"));
    // After this update m1 names five boards: privada01, comparti01 and kanban0001, which nobody
    // else embeds, and copiado01 and kanbancomum, which are also embedded elsewhere. Only the
    // first three may go.
    db.exec("UPDATE meetings SET notes = notes || '" + whiteboard_fence("copiado01") + kanban_fence("kanbancomum") +
            "' WHERE id = 'm1'");
    whiteboard("copiado01", "notes", "keep", "zebra");
    whiteboard("propria01", "notes", "keep", "leão");
    kanban("kanbancomum");
    // Both words must be found before the removal, or the zero counts afterwards would prove
    // nothing.
    ASSERT_EQ(found("girafa"), 1u);
    ASSERT_EQ(found("elefante"), 1u);

    // The count returned covers meetings, not the boards removed along with them.
    EXPECT_EQ(remove_meetings(store(), {"m1"}).value(), 1u);

    EXPECT_EQ(found("girafa"), 0u);
    EXPECT_EQ(found("elefante"), 0u);
    for (const char* id : {"privada01", "comparti01"}) {
        EXPECT_EQ(rows("whiteboards", id), 0) << id;
        EXPECT_EQ(rows("whiteboard_snapshots", id), 0) << id;
        EXPECT_EQ(search_entries(id), 0) << id;
    }
    EXPECT_EQ(rows("kanbans", "kanban0001"), 0);
    EXPECT_EQ(rows("kanbans", "kanbancomum"), 1);
    EXPECT_EQ(rows("whiteboards", "copiado01"), 1);
    EXPECT_EQ(rows("whiteboard_snapshots", "copiado01"), 1);
    EXPECT_EQ(rows("whiteboards", "propria01"), 1);
    EXPECT_EQ(found("zebra"), 1u);
    EXPECT_EQ(found("leão"), 1u);
}

TEST_F(NoteBoards, a_failed_removal_keeps_the_boards) {
    meeting("m1", whiteboard_fence("privada01"), "");
    whiteboard("privada01", "notes", "m1", "girafa");
    // Aborting the delete on whiteboards makes the removal fail in the middle. The meeting, the
    // snapshot and the search entry must all still be there afterwards, so the steps have to share
    // one transaction.
    db.exec(
        "CREATE TEMP TRIGGER refuse_board BEFORE DELETE ON whiteboards "
        "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    EXPECT_EQ(remove_meetings(store(), {"m1"}).error(), StorageError::query);
    EXPECT_EQ(rows("meetings", "m1"), 1);
    EXPECT_EQ(rows("whiteboard_snapshots", "privada01"), 1);
    EXPECT_EQ(found("girafa"), 1u);
}

TEST_F(NoteBoards, rekeying_a_meeting_moves_the_owners_of_its_snapshots) {
    meeting("local", whiteboard_fence("privada01"), whiteboard_fence("comparti01"));
    whiteboard("privada01", "notes", "local", "girafa");
    whiteboard("comparti01", "shared", "local", "elefante");
    // Owner ids are unique only within a kind, so the re-keying has to compare the kind as well.
    // Here "notes" and "shared" move to the new id and "notebook" stays.
    whiteboard("alheio01", "notebook", "local", "zebra");  // a notebook note that happens to share the id

    ASSERT_TRUE(rekey_meeting(store(), "local", "server"));

    EXPECT_EQ(whiteboard_snapshot(store(), "privada01").value()->owner_id, "server");
    EXPECT_EQ(whiteboard_snapshot(store(), "comparti01").value()->owner_id, "server");
    EXPECT_EQ(whiteboard_snapshot(store(), "alheio01").value()->owner_id, "local");
    // The snapshots now follow the meeting: removing it under its new id takes them along.
    EXPECT_EQ(remove_meetings(store(), {"server"}).value(), 1u);
    EXPECT_EQ(found("girafa"), 0u);
    EXPECT_EQ(found("elefante"), 0u);
    EXPECT_EQ(found("zebra"), 1u);
}

TEST_F(NoteBoards, deleting_a_notebook_note_or_its_folder_removes_its_boards) {
    ASSERT_TRUE(create_notebook_folder(store(), "f1", std::nullopt, "pasta"));
    // f2 lies inside f1 and holds n2, so deleting f1 has to reach a note one level further down.
    ASSERT_TRUE(create_notebook_folder(store(), "f2", std::string_view("f1"), "sub"));
    notebook_note("n1", std::nullopt, whiteboard_fence("lousanota1") + kanban_fence("kanbannota1"));
    notebook_note("n2", std::string_view("f2"), whiteboard_fence("lousanota2"));
    // n3 sits outside both folders and its board is the control: it must outlive both deletions.
    notebook_note("n3", std::nullopt, whiteboard_fence("lousanota3"));
    whiteboard("lousanota1", "notebook", "n1", "girafa");
    whiteboard("lousanota2", "notebook", "n2", "elefante");
    whiteboard("lousanota3", "notebook", "n3", "zebra");
    kanban("kanbannota1");

    ASSERT_TRUE(delete_notebook_note(store(), "n1"));
    EXPECT_EQ(found("girafa"), 0u);
    EXPECT_EQ(rows("whiteboards", "lousanota1"), 0);
    EXPECT_EQ(rows("kanbans", "kanbannota1"), 0);
    EXPECT_EQ(search_entries("lousanota1"), 0);

    // The folder deletion is given no note id, so it must find the boards through the notes in the
    // subtree.
    ASSERT_TRUE(delete_notebook_folder(store(), "f1"));
    EXPECT_EQ(found("elefante"), 0u);
    EXPECT_EQ(rows("whiteboards", "lousanota2"), 0);
    EXPECT_EQ(rows("whiteboard_snapshots", "lousanota2"), 0);

    EXPECT_EQ(found("zebra"), 1u);
    EXPECT_EQ(rows("whiteboards", "lousanota3"), 1);
}

TEST_F(NoteBoards, a_snapshot_owner_kind_outside_the_three_is_refused_and_writes_nothing) {
    // The three saves go to the same board, each replacing the owner kind before it, so "shared"
    // is what remains for the check further down.
    for (std::string_view kind : {"notebook", "notes", "shared"}) {
        EXPECT_TRUE(save_whiteboard_snapshot(store(), "quadro01", kind, "dono", "texto", std::nullopt)) << kind;
    }
    // The kind is compared exactly: an empty string, a capital letter or a trailing space is
    // enough for a refusal.
    for (std::string_view kind : {"", "outro", "Notes", "notes ", "lousa_notes", "chat_msg"}) {
        // quadro02 has no row yet, so this tries the refusal on a first save; the next call tries
        // it on a board that already has a snapshot.
        EXPECT_EQ(save_whiteboard_snapshot(store(), "quadro02", kind, "dono", "texto", std::nullopt).error(),
                  StorageError::invalid)
            << kind;
        EXPECT_EQ(save_whiteboard_snapshot(store(), "quadro01", kind, "dono", "outro texto", std::nullopt).error(),
                  StorageError::invalid)
            << kind;
    }
    EXPECT_EQ(rows("whiteboard_snapshots", "quadro02"), 0);
    EXPECT_EQ(search_entries("quadro02"), 0);
    // Still the kind of the last accepted save, so the refused ones did not touch the existing
    // row.
    EXPECT_EQ(whiteboard_snapshot(store(), "quadro01").value()->owner_kind, "shared");
    // Saving the board again still works.
    EXPECT_TRUE(save_whiteboard_snapshot(store(), "quadro01", "notes", "dono", "texto", std::nullopt));
}

}  // namespace
}  // namespace zub

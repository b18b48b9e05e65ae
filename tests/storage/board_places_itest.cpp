/*
 * Checks how boards are filed into folders and what becomes of a folder's contents when it is
 * deleted. The tests build their state through the storage calls, or with raw SQL for rows that
 * need an odd shape, and read it back through the listing as sorted strings. Row counts on the
 * table complete the picture, since a placement whose folder is NULL has a row but is not listed.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/board_places.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

class BoardPlacesTest : public ::testing::Test {
protected:
    StoreFixture db;
    Store& store() { return *db.store; }

    // The id serves as the name too. A failed ASSERT leaves only this helper: the test is marked
    // as failed but goes on.
    void folder(std::string_view id, std::optional<std::string_view> parent) {
        ASSERT_TRUE(create_board_folder(store(), id, parent, id));
    }
    void place(std::string_view board, std::string_view folder) {
        ASSERT_TRUE(set_board_folder(store(), board, folder));
    }
    // "board@folder" for every listed placement, sorted.
    std::vector<std::string> places() {
        std::vector<std::string> out;
        auto tree = list_board_places(store()).value();
        for (const auto& p : tree.places) out.push_back(p.board_id + "@" + p.folder_id);
        std::sort(out.begin(), out.end());
        return out;
    }
    // "folder<parent" for every folder ("-" at the top level), sorted.
    std::vector<std::string> folders() {
        std::vector<std::string> out;
        auto tree = list_board_places(store()).value();
        for (const auto& f : tree.folders) out.push_back(f.id + "<" + f.parent_id.value_or("-"));
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(BoardPlacesTest, deleting_a_top_level_folder_moves_its_subfolders_and_boards_to_the_top) {
    folder("topo", std::nullopt);
    folder("s1", "topo");
    folder("s2", "topo");
    for (auto b : {"b1", "b2", "b3"}) place(b, "topo");
    place("b4", "s1");
    ASSERT_TRUE(delete_board_folder(store(), "topo"));
    EXPECT_EQ(folders(), (std::vector<std::string>{"s1<-", "s2<-"}));
    EXPECT_EQ(places(), std::vector<std::string>{"b4@s1"});
    // The three boards of topo keep their rows, now with a NULL folder that the listing leaves
    // out, so only a count can show them. b4 stays in s1, which merely lost its parent.
    EXPECT_EQ(db.count("SELECT * FROM board_places WHERE folder_id IS NULL"), 3);
}

TEST_F(BoardPlacesTest, deleting_an_inner_folder_moves_its_contents_into_its_parent) {
    folder("pai", std::nullopt);
    folder("meio", "pai");
    folder("neta", "meio");
    place("b1", "meio");
    place("b2", "neta");
    ASSERT_TRUE(delete_board_folder(store(), "meio"));
    EXPECT_EQ(folders(), (std::vector<std::string>{"neta<pai", "pai<-"}));
    EXPECT_EQ(places(), (std::vector<std::string>{"b1@pai", "b2@neta"}));
}

TEST_F(BoardPlacesTest, a_folder_that_is_its_own_parent_is_deleted_as_a_top_level_folder) {
    // Moving the contents into the parent would here point them at the very folder being deleted,
    // so they must go to the top level instead.
    db.exec(
        "INSERT INTO board_folders VALUES ('eu', 'eu', 'eu', 1, 1);"
        "INSERT INTO board_folders VALUES ('filha', 'eu', 'f', 1, 1);"
        "INSERT INTO board_places VALUES ('b', 'eu');");
    ASSERT_TRUE(delete_board_folder(store(), "eu"));
    EXPECT_EQ(folders(), std::vector<std::string>{"filha<-"});
    EXPECT_TRUE(places().empty());
    EXPECT_EQ(delete_board_folder(store(), "eu").error(), StorageError::not_found);
}

TEST_F(BoardPlacesTest, a_failed_folder_deletion_changes_nothing) {
    folder("pai", std::nullopt);
    folder("filha", "pai");
    place("b", "pai");
    // The trigger refuses the removal of the folder's row, so any move of filha or b made earlier
    // in the same call has to be rolled back with it.
    db.exec("CREATE TEMP TRIGGER recusa BEFORE DELETE ON board_folders BEGIN SELECT RAISE(ABORT, 'recusado'); END;");
    EXPECT_EQ(delete_board_folder(store(), "pai").error(), StorageError::query);
    EXPECT_EQ(folders(), (std::vector<std::string>{"filha<pai", "pai<-"}));
    EXPECT_EQ(places(), std::vector<std::string>{"b@pai"});
}

TEST_F(BoardPlacesTest, a_board_has_one_placement_at_most) {
    folder("a", std::nullopt);
    folder("b", std::nullopt);
    place("quadro", "a");
    place("quadro", "b");
    EXPECT_EQ(places(), std::vector<std::string>{"quadro@b"});
    EXPECT_EQ(set_board_folder(store(), "quadro", "nenhuma").error(), StorageError::not_found);
    EXPECT_EQ(places(), std::vector<std::string>{"quadro@b"});
    // Placing a board at the top level deletes its row, while deleting a top-level folder leaves a
    // row with NULL. A board that never had a row is accepted as well, and gets none.
    ASSERT_TRUE(set_board_folder(store(), "quadro", std::nullopt));
    EXPECT_EQ(db.count("SELECT * FROM board_places"), 0);
    ASSERT_TRUE(set_board_folder(store(), "sem-lugar", std::nullopt));
    EXPECT_EQ(db.count("SELECT * FROM board_places"), 0);
}

TEST_F(BoardPlacesTest, a_machine_without_folders_lists_two_empty_lists) {
    auto tree = list_board_places(store()).value();
    EXPECT_EQ(tree.to_json().dump(), R"({"folders":[],"places":[]})");
}

}  // namespace
}  // namespace zub

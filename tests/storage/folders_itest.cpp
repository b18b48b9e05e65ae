/*
 * Checks the folder functions shared by notebooks, chats and boards, which get the tables to work
 * on as a parameter. The fixture's helpers run each function on the store's connection, and the
 * tests read the rows back with SQL. Most of the rules concern the tree: a move walks up from the
 * new parent to find out whether the folder would end up below itself, and that walk has a limit,
 * so damaged data cannot keep it running. Raw SQL builds the trees that need such data or great
 * depth.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/folders.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

const FolderTables kAllPairs[] = {kNotebookFolderTables, kChatFolderTables, kBoardFolderTables};

class FolderTablesTest : public ::testing::Test {
protected:
    StoreFixture db;

    template <class F>
    auto with(F&& fn) {
        return db.store->with(std::forward<F>(fn));
    }
    // Creates with the fixed time 100, which later checks of the creation time rely on.
    StorageResult<void> create(const FolderTables& t, std::string_view id, std::optional<std::string_view> parent,
                               std::string_view name = "pasta") {
        return with([&](db::Connection& c) { return folders::create_folder(c, t, id, parent, name, 100); });
    }
    // move_folder is given no time, in contrast to create_folder and rename_folder: a move does
    // not count as an update.
    StorageResult<void> move(const FolderTables& t, std::string_view id, std::optional<std::string_view> parent) {
        return with([&](db::Connection& c) { return folders::move_folder(c, t, id, parent); });
    }
    // The NULL parent of a top-level folder reads as an empty string here.
    std::string parent_of(const FolderTables& t, std::string_view id) {
        return db.value("SELECT parent_id FROM " + std::string(t.folders) + " WHERE id = '" + std::string(id) + "'");
    }
};

TEST_F(FolderTablesTest, a_folder_cannot_move_into_itself_or_its_descendants) {
    // The same ids can be used in every round because each pair has a folder table of its own.
    for (const auto& t : kAllPairs) {
        SCOPED_TRACE(std::string(t.folders));
        ASSERT_TRUE(create(t, "a", std::nullopt));
        ASSERT_TRUE(create(t, "b", "a"));
        ASSERT_TRUE(create(t, "c", "b"));
        // The chain is c under b under a, so the refusals cover the folder itself, its child and
        // its grandchild.
        EXPECT_EQ(move(t, "a", "a").error(), StorageError::invalid);
        EXPECT_EQ(move(t, "a", "b").error(), StorageError::invalid);
        EXPECT_EQ(move(t, "a", "c").error(), StorageError::invalid);
        EXPECT_EQ(parent_of(t, "a"), "");
        EXPECT_TRUE(move(t, "c", std::nullopt));
        EXPECT_TRUE(move(t, "c", std::nullopt));  // already at the top level
        EXPECT_EQ(parent_of(t, "c"), "");
        EXPECT_TRUE(move(t, "a", "c"));  // c is no longer below a
        EXPECT_EQ(parent_of(t, "a"), "c");
    }
}

TEST_F(FolderTablesTest, moving_a_missing_folder_or_under_a_missing_parent_is_not_found_and_changes_nothing) {
    const auto& t = kNotebookFolderTables;
    ASSERT_TRUE(create(t, "a", std::nullopt));
    EXPECT_EQ(move(t, "nenhuma", std::nullopt).error(), StorageError::not_found);
    EXPECT_EQ(move(t, "nenhuma", "a").error(), StorageError::not_found);
    // An unknown parent is refused as not_found and does not fall back to the top level, as the
    // check after it shows.
    EXPECT_EQ(move(t, "a", "nenhuma").error(), StorageError::not_found);
    EXPECT_EQ(parent_of(t, "a"), "");
}

TEST_F(FolderTablesTest, the_ancestor_walk_accepts_999_folders_and_refuses_1000) {
    const auto& t = kChatFolderTables;
    // f0 at the top, f1 under f0, ... f999 under f998.
    std::string script = "BEGIN; INSERT INTO chat_folders VALUES ('f0', NULL, 'f', 1, 1);";
    // The limit counts the folders on the way up from the new parent, itself included: fN has N +
    // 1 of them. The move under f999 is refused though it would make no cycle.
    for (int i = 1; i < 1000; ++i) {
        script += "INSERT INTO chat_folders VALUES ('f" + std::to_string(i) + "', 'f" + std::to_string(i - 1) +
                  "', 'f', 1, 1);";
    }
    script += "INSERT INTO chat_folders VALUES ('x', NULL, 'x', 1, 1); COMMIT;";
    db.exec(script);
    EXPECT_TRUE(move(t, "x", "f998"));  // chain f998..f0: 999 folders
    EXPECT_TRUE(move(t, "x", std::nullopt));
    EXPECT_EQ(move(t, "x", "f999").error(), StorageError::invalid);  // 1000 folders
    EXPECT_EQ(parent_of(t, "x"), "");
}

TEST_F(FolderTablesTest, a_stored_parent_that_names_no_folder_ends_the_walk_like_the_top_level) {
    // The walk up from orfa looks for sumiu, finds no row and ends there. The move is accepted, so
    // a folder with a lost parent can still take others in.
    db.exec(
        "INSERT INTO board_folders VALUES ('orfa', 'sumiu', 'o', 1, 1);"
        "INSERT INTO board_folders VALUES ('x', NULL, 'x', 1, 1);");
    EXPECT_TRUE(move(kBoardFolderTables, "x", "orfa"));
    EXPECT_EQ(parent_of(kBoardFolderTables, "x"), "orfa");
}

TEST_F(FolderTablesTest, a_cycle_in_stored_data_ends_both_the_walk_and_the_subtree) {
    // p and q are each other's parent, so a walk up from p never meets x nor the top level. Only
    // the limit ends it, and the move is refused. The subtree of p must list each of the two once.
    db.exec(
        "INSERT INTO notebook_folders VALUES ('p', 'q', 'p', 1, 1);"
        "INSERT INTO notebook_folders VALUES ('q', 'p', 'q', 1, 1);"
        "INSERT INTO notebook_folders VALUES ('x', NULL, 'x', 1, 1);");
    EXPECT_EQ(move(kNotebookFolderTables, "x", "p").error(), StorageError::invalid);  // walk hits the limit
    auto subtree = with([&](db::Connection& c) { return folders::folder_subtree(c, kNotebookFolderTables, "p"); });
    ASSERT_TRUE(subtree);
    EXPECT_EQ(*subtree, (std::vector<std::string>{"p", "q"}));
}

TEST_F(FolderTablesTest, names_are_trimmed_and_rename_touches_only_the_update_time) {
    const auto& t = kNotebookFolderTables;
    ASSERT_TRUE(create(t, "a", std::nullopt, "  Projetos \t"));
    ASSERT_TRUE(create(t, "b", std::nullopt));
    EXPECT_EQ(db.value("SELECT name FROM notebook_folders WHERE id = 'a'"), "Projetos");
    // The name is trimmed to an empty one and accepted, hence nothing before the first bar in the
    // expected text. 200 is the time passed in here.
    EXPECT_TRUE(with([&](db::Connection& c) { return folders::rename_folder(c, t, "a", "   ", 200); }));
    EXPECT_EQ(
        db.value("SELECT name || '|' || created_at_ms || '|' || updated_at_ms FROM notebook_folders WHERE id = 'a'"),
        "|100|200");
    EXPECT_TRUE(move(t, "a", "b"));
    // Still the time of the rename, after the move under b.
    EXPECT_EQ(db.value("SELECT updated_at_ms FROM notebook_folders WHERE id = 'a'"), "200");
    EXPECT_EQ(with([&](db::Connection& c) { return folders::rename_folder(c, t, "nenhuma", "x", 300); }).error(),
              StorageError::not_found);
}

TEST_F(FolderTablesTest, creating_under_a_missing_parent_or_with_a_taken_id_fails) {
    const auto& t = kNotebookFolderTables;
    EXPECT_EQ(create(t, "a", "nenhuma").error(), StorageError::not_found);
    ASSERT_TRUE(create(t, "a", std::nullopt));
    // A taken id fails in the insert itself and so comes back as a query error, unlike the unknown
    // parent above.
    EXPECT_EQ(create(t, "a", std::nullopt).error(), StorageError::query);
    EXPECT_EQ(db.count("SELECT * FROM notebook_folders"), 1);
}

TEST_F(FolderTablesTest, the_subtree_starts_with_the_folder_itself) {
    const auto& t = kChatFolderTables;
    auto subtree = [&](std::string_view id) {
        return with([&](db::Connection& c) { return folders::folder_subtree(c, t, id); }).value();
    };
    // An id that names no folder still yields itself, so a result of one entry does not prove that
    // the folder exists.
    EXPECT_EQ(subtree("nenhuma"), std::vector<std::string>{"nenhuma"});
    ASSERT_TRUE(create(t, "a", std::nullopt));
    EXPECT_EQ(subtree("a"), std::vector<std::string>{"a"});
    ASSERT_TRUE(create(t, "b", "a"));
    ASSERT_TRUE(create(t, "c", "b"));
    ASSERT_TRUE(create(t, "d", "a"));
    ASSERT_TRUE(create(t, "fora", std::nullopt));
    auto all = subtree("a");
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all.front(), "a");
    // Only the first place is promised. The others are sorted because their order is not part of
    // the check.
    std::sort(all.begin() + 1, all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(FolderTablesTest, moving_an_item_needs_the_folder_and_the_item) {
    const auto& t = kNotebookFolderTables;
    // The note starts with update time 5, which filing it into a folder must leave alone.
    db.exec("INSERT INTO notebook_notes VALUES ('n', NULL, 't', '', 5, 5);");
    ASSERT_TRUE(create(t, "a", std::nullopt));
    auto move_item = [&](std::string_view item, std::optional<std::string_view> folder) {
        return with([&](db::Connection& c) { return folders::move_item_to_folder(c, t, item, folder); });
    };
    EXPECT_EQ(move_item("n", "nenhuma").error(), StorageError::not_found);
    // The item is checked even when the target is the top level, where there is no folder to look
    // up.
    EXPECT_EQ(move_item("nenhuma", std::nullopt).error(), StorageError::not_found);
    EXPECT_TRUE(move_item("n", "a"));
    EXPECT_EQ(db.value("SELECT folder_id || '|' || updated_at_ms FROM notebook_notes"), "a|5");
    EXPECT_TRUE(move_item("n", std::nullopt));
    // Asks for IS NULL because a NULL and an empty text would read alike as a plain value.
    EXPECT_EQ(db.value("SELECT folder_id IS NULL FROM notebook_notes"), "1");
}

TEST(FolderJson, writes_its_keys_in_order_with_null_at_the_top_level) {
    Folder f{"a", std::nullopt, "Nome", 1, 2};
    // The top level is written as an explicit null; the key is not left out.
    EXPECT_EQ(f.to_json().dump(), R"({"id":"a","parentId":null,"name":"Nome","createdAtMs":1,"updatedAtMs":2})");
    f.parent_id = "p";
    EXPECT_EQ(f.to_json()["parentId"], "p");
}

}  // namespace
}  // namespace zub

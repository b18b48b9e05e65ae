/*
 * Saves and reads back whiteboard elements, kanban state, images and snapshots, each test on a
 * store of its own. The main contrast is what a second save does: elements, kanban state and
 * snapshots are replaced, while an image keeps its first content. Reading something absent
 * succeeds with an empty answer.
 */
#include <gtest/gtest.h>

#include "storage/whiteboards.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

TEST(Whiteboards, reads_of_what_was_never_saved_answer_none) {
    StoreFixture db;
    Store& s = *db.store;
    EXPECT_EQ(whiteboard_elements(s, "x").value(), std::nullopt);
    EXPECT_EQ(kanban_state(s, "x").value(), std::nullopt);
    EXPECT_EQ(whiteboard_file(s, "g", "f").value(), std::nullopt);
    EXPECT_EQ(whiteboard_snapshot(s, "x").value(), std::nullopt);
    EXPECT_TRUE(list_whiteboard_files(s, "g").value().empty());
    // Deleting a file that was never stored is a success too.
    EXPECT_TRUE(delete_whiteboard_file(s, "g", "f"));
}

TEST(Whiteboards, a_second_save_replaces_the_first) {
    StoreFixture db;
    Store& s = *db.store;
    ASSERT_TRUE(save_whiteboard_elements(s, "w", "[1]"));
    // Sets the time to a value no real save would write. Otherwise two saves within one
    // millisecond could leave equal times and hide a missing update.
    db.exec("UPDATE whiteboards SET updated_at_ms = 1");
    ASSERT_TRUE(save_whiteboard_elements(s, "w", "[2]"));
    EXPECT_EQ(whiteboard_elements(s, "w").value(), "[2]");
    EXPECT_EQ(db.count("SELECT * FROM whiteboards"), 1);
    EXPECT_NE(db.value("SELECT updated_at_ms FROM whiteboards"), "1");

    // Zero bytes at both ends would be lost if the blob were handled as a terminated string.
    const std::vector<std::uint8_t> state = {0, 1, 2, 0};
    ASSERT_TRUE(save_kanban_state(s, "k", std::vector<std::uint8_t>{9}));
    ASSERT_TRUE(save_kanban_state(s, "k", state));
    EXPECT_EQ(kanban_state(s, "k").value(), state);
}

TEST(Whiteboards, the_first_stored_image_of_a_file_id_is_kept) {
    StoreFixture db;
    Store& s = *db.store;
    const std::vector<std::uint8_t> a = {1, 2, 3}, b = {4};
    ASSERT_TRUE(put_whiteboard_file(s, "g", "f2", "image/png", a));
    // This call succeeds but changes neither the type nor the bytes of f2.
    ASSERT_TRUE(put_whiteboard_file(s, "g", "f2", "image/jpeg", b));
    ASSERT_TRUE(put_whiteboard_file(s, "g", "f1", "image/gif", b));
    // The group is part of the key, so f2 in h is a separate image and is stored.
    ASSERT_TRUE(put_whiteboard_file(s, "h", "f2", "image/gif", b));
    EXPECT_EQ(whiteboard_file(s, "g", "f2").value(), (WhiteboardImage{"image/png", a}));
    // f2 was stored before f1, so the list is not in insert order.
    EXPECT_EQ(list_whiteboard_files(s, "g").value(), (std::vector<std::string>{"f1", "f2"}));
    EXPECT_EQ(list_whiteboard_files(s, "h").value(), std::vector<std::string>{"f2"});
    ASSERT_TRUE(delete_whiteboard_file(s, "g", "f2"));
    EXPECT_EQ(list_whiteboard_files(s, "g").value(), std::vector<std::string>{"f1"});
}

TEST(Whiteboards, a_snapshot_saved_again_replaces_owner_and_clears_the_picture) {
    StoreFixture db;
    Store& s = *db.store;
    const std::vector<std::uint8_t> png = {0x89, 'P'};
    ASSERT_TRUE(save_whiteboard_snapshot(s, "w", "notebook", "nota1", "texto um", std::span<const std::uint8_t>(png)));
    EXPECT_EQ(whiteboard_snapshot(s, "w").value(), (WhiteboardSnapshot{"notebook", "nota1", "texto um", png}));
    // Passing no picture removes the stored one; it does not mean "leave as is".
    ASSERT_TRUE(save_whiteboard_snapshot(s, "w", "shared", "reuniao", "texto dois", std::nullopt));
    EXPECT_EQ(whiteboard_snapshot(s, "w").value(),
              (WhiteboardSnapshot{"shared", "reuniao", "texto dois", std::nullopt}));
    // The busca_ids row follows the new owner kind too, so its tipo must end in shared and no
    // longer in notebook.
    EXPECT_EQ(db.value("SELECT tipo FROM busca_ids WHERE ref_id = 'w'"), "lousa_shared");
}

TEST(Whiteboards, image_groups_are_named_after_their_note) {
    // The middle part keeps a notebook note and a meeting's notes apart even when their ids are
    // equal.
    EXPECT_EQ(notebook_image_group("abc"), "nota:notebook:abc");
    EXPECT_EQ(meeting_notes_image_group("m1"), "nota:notes:m1");
}

}  // namespace
}  // namespace zub

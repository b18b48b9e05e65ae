// The board folders and the boards' places over a real SQLite file: names, board ids, the
// event after each change and only then, and what a folder's deletion hands to its parent.
#include <string>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// Checks the board folder commands through a TestApp: how folders are named, nested and deleted,
// and which folder each board is placed in. Tests create folders through the fixture, place boards
// with board_move, and read everything back from the single answer of board_folders, which holds
// both the folders and the places. A board at the top level has no place in that answer. Refused
// calls must leave both the stored state and the event count as they were, so tests note changes()
// first and compare afterwards.
std::string repeat(std::string_view piece, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += piece;
    return s;
}

// GoogleTest creates one fixture per test, so no folder, place or event carries over. changes()
// adds up over the whole test unless the events are cleared.
class BoardFolders : public ::testing::Test {
protected:
    Store& store() { return *t.app().state<Store>(); }
    json ok(const std::string& name, json args = json::object()) { return t.ok(name, std::move(args)); }
    std::string err(const std::string& name, json args = json::object()) { return t.error_code(name, std::move(args)); }
    std::size_t changes() { return t.events().named("boards:folders-changed").size(); }
    std::string folder(const std::string& name, json parent = nullptr) {
        return ok("board_folder_create", {{"name", name}, {"parentId", parent}});
    }
    // Gives JSON null for an unknown id, which is also how a test checks that a folder is gone.
    json row(const std::string& id) {
        const json tree = ok("board_folders");
        for (const auto& f : tree["folders"])
            if (f["id"] == id) return f;
        return nullptr;
    }
    json places() { return ok("board_folders")["places"]; }

    // Comes before the app so that it is built first and destroyed last, and sees whatever the app
    // logs in between.
    log::Capture capture;
    test::TestApp t;
};

TEST_F(BoardFolders, an_empty_tree_has_no_folders_and_no_places) {
    auto r = t.invoke_ordered("board_folders");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->dump(), R"({"folders":[],"places":[]})");
}

TEST_F(BoardFolders, names_are_trimmed_cut_and_never_blank) {
    auto f = folder("  Projetos  ");
    EXPECT_EQ(f.size(), 36u);
    EXPECT_EQ(row(f)["name"], "Projetos");
    EXPECT_EQ(changes(), 1u);
    auto long_name = folder(std::string(301, 'n'));
    EXPECT_EQ(row(long_name)["name"], std::string(300, 'n'));
    ok("board_folder_rename", {{"id", f}, {"name", "\tNovo\n"}});
    EXPECT_EQ(row(f)["name"], "Novo");
    const auto before = changes();
    for (const std::string blank : {"", "  ", "\t\n"}) {
        EXPECT_EQ(err("board_folder_create", {{"name", blank}}), "invalid");
        EXPECT_EQ(err("board_folder_rename", {{"id", f}, {"name", blank}}), "invalid");
    }
    // The name is valid here and in the next call, so it is the unknown folder that gets refused.
    EXPECT_EQ(err("board_folder_create", {{"name", "X"}, {"parentId", "nenhuma"}}), "not_found");
    EXPECT_EQ(err("board_folder_rename", {{"id", "nenhuma"}, {"name", "X"}}), "not_found");
    EXPECT_EQ(changes(), before);
    // Just the two folders created above: none of the refused calls left a row behind.
    EXPECT_EQ(ok("board_folders")["folders"].size(), 2u);
}

TEST_F(BoardFolders, a_folder_never_moves_into_itself_or_below_it) {
    auto a = folder("A");
    auto b = folder("B", a);
    auto c = folder("C", b);
    const auto before = changes();
    // A is tried at each depth of its own chain: itself, its child B and its grandchild C. The
    // last one needs the check to climb more than one parent.
    EXPECT_EQ(err("board_folder_move", {{"id", a}, {"parentId", a}}), "invalid");
    EXPECT_EQ(err("board_folder_move", {{"id", a}, {"parentId", b}}), "invalid");
    EXPECT_EQ(err("board_folder_move", {{"id", a}, {"parentId", c}}), "invalid");
    EXPECT_EQ(err("board_folder_move", {{"id", "nenhuma"}}), "not_found");
    EXPECT_EQ(err("board_folder_move", {{"id", c}, {"parentId", "nenhuma"}}), "not_found");
    EXPECT_EQ(changes(), before);
    EXPECT_EQ(row(a)["parentId"], nullptr);
    auto stamp = row(c)["updatedAtMs"];
    // Without a parentId the folder goes to the top level. Its update time must not change, but
    // the move does send one event.
    ok("board_folder_move", {{"id", c}});
    EXPECT_EQ(row(c)["parentId"], nullptr);
    EXPECT_EQ(row(c)["updatedAtMs"], stamp);
    EXPECT_EQ(changes(), before + 1);
}

TEST_F(BoardFolders, board_ids_are_trimmed_and_1_to_128_bytes) {
    auto f = folder("F");
    struct Case {
        std::string name;
        std::string given;
        std::optional<std::string> stored;  // none: "invalid"
    };
    // The limit is in bytes, unlike the one for names: 64 "é" take 128 bytes and pass, while 65
    // take 130 and are refused. An id that is too long is refused and not cut, and one that is
    // blank after trimming is refused too.
    const Case cases[] = {
        {"two spaces", "  ", std::nullopt},
        {"empty", "", std::nullopt},
        {"128 bytes", std::string(128, 'b'), std::string(128, 'b')},
        {"129 bytes", std::string(129, 'b'), std::nullopt},
        {"64 two-byte characters", repeat("é", 64), repeat("é", 64)},
        {"65 two-byte characters", repeat("é", 65), std::nullopt},
        {"spaces around", "  quadro-1  ", "quadro-1"},
    };
    for (const auto& c : cases) {
        const auto before = changes();
        // Uses invoke rather than ok or err, because the same loop covers both accepted and
        // refused ids.
        auto r = t.invoke("board_move", {{"boardId", c.given}, {"folderId", f}});
        if (!c.stored) {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error().code, "invalid") << c.name;
            EXPECT_EQ(changes(), before) << c.name;
            continue;
        }
        // The streamed error is evaluated only when the assertion fails, so r.error() is not read
        // on a successful result.
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().code;
        bool found = false;
        // Boards accepted in earlier cases are still listed, so the loop looks for this id among
        // them instead of expecting a single place.
        for (const auto& p : places()) found = found || (p["boardId"] == *c.stored && p["folderId"] == f);
        EXPECT_TRUE(found) << c.name;
        EXPECT_EQ(changes(), before + 1) << c.name;
    }
}

TEST_F(BoardFolders, a_board_moves_between_folders_and_back_to_the_top_level) {
    auto a = folder("A");
    auto b = folder("B");
    ok("board_move", {{"boardId", "q1"}, {"folderId", a}});
    // The second move replaces the first place. The text below closes the array right after one
    // entry, which shows that the board is not listed in both folders.
    ok("board_move", {{"boardId", "q1"}, {"folderId", b}});
    auto r = t.invoke_ordered("board_folders");
    ASSERT_TRUE(r.has_value());
    EXPECT_NE(r->dump().find(R"("places":[{"boardId":"q1","folderId":")" + b + "\"}]"), std::string::npos) << r->dump();
    EXPECT_EQ(err("board_move", {{"boardId", "q1"}, {"folderId", "nenhuma"}}), "not_found");
    // The refused move must not cost the board the place it already had in B.
    EXPECT_EQ(places().size(), 1u);
    // Leaving folderId out takes the board to the top level, which removes its place instead of
    // storing a null folder.
    ok("board_move", {{"boardId", "q1"}});
    EXPECT_TRUE(places().empty());
    // A board without a place goes "back" to the top level all the same, with the event.
    const auto before = changes();
    EXPECT_EQ(ok("board_move", {{"boardId", "q2"}, {"folderId", nullptr}}), nullptr);
    EXPECT_EQ(changes(), before + 1);
}

TEST_F(BoardFolders, deleting_a_folder_hands_its_subfolders_and_boards_to_its_parent) {
    auto top = folder("Topo");
    auto mid = folder("Meio", top);
    auto low = folder("Baixo", mid);
    ok("board_move", {{"boardId", "q1"}, {"folderId", mid}});
    ok("board_move", {{"boardId", "q2"}, {"folderId", mid}});
    ok("board_folder_delete", {{"id", mid}});
    EXPECT_EQ(row(mid), nullptr);
    // The folder "Baixo" moves up one level, from the deleted "Meio" to "Topo", instead of being
    // deleted with it.
    EXPECT_EQ(row(low)["parentId"], top);
    for (const auto& p : places()) EXPECT_EQ(p["folderId"], top);
    // Needed beside the loop above, which would also pass if the places had been lost and the list
    // were empty.
    EXPECT_EQ(places().size(), 2u);
    // At the top level, the children become top-level folders and the boards leave the listing.
    ok("board_folder_delete", {{"id", top}});
    EXPECT_EQ(row(low)["parentId"], nullptr);
    EXPECT_TRUE(places().empty());
    EXPECT_EQ(err("board_folder_delete", {{"id", top}}), "not_found");
}

TEST_F(BoardFolders, a_broken_store_answers_its_code_without_event_or_log) {
    auto f = folder("F");
    t.events().clear();
    // Drops what the start and the setup may have logged, so that the final check covers the
    // failing calls alone.
    capture.clear();
    // The folder is created before this point because the store no longer answers afterwards; its
    // id lets the deletion and the move below name a folder that exists.
    store().lock().poison();
    EXPECT_EQ(err("board_folders"), "storage_query");
    EXPECT_EQ(err("board_folder_create", {{"name", "G"}}), "storage_query");
    EXPECT_EQ(err("board_folder_delete", {{"id", f}}), "storage_query");
    EXPECT_EQ(err("board_move", {{"boardId", "q"}, {"folderId", f}}), "storage_query");
    EXPECT_EQ(changes(), 0u);
    EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace zub

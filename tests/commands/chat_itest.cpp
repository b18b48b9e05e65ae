// The chat commands as the interface calls them: request → answer and "chats:changed", on a real
// database.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "context/events.hpp"
#include "lib/base64.hpp"
#include "storage/chats.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture for each test, so the ids, rows and recorded events of one test
// do not reach another.
class ChatCommands : public ::testing::Test {
protected:
    Store& store() { return *t.app().state<Store>(); }
    // A failed command is reported with its name and answers null. Where the helpers below then
    // ask that null for a string, the json library throws and the test ends there.
    json ok(const std::string& name, json args = json::object()) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json();
    }
    std::string err(const std::string& name, json args = json::object()) { return t.error_code(name, std::move(args)); }
    // Counts events of this one name since the last clear, so tests clear first when their setup
    // has already changed something.
    std::size_t changes() { return t.events().named(kChatsChanged).size(); }
    std::string folder(json parent = nullptr, std::string name = "f") {
        return ok("chat_folder_create", {{"parentId", parent}, {"name", name}}).get<std::string>();
    }
    std::string chat(json folder = nullptr) { return ok("chat_create", {{"folderId", folder}}).get<std::string>(); }
    // Writes through the storage function and not through a command. The assertion leaves only
    // this helper on failure, so the calling test goes on, already marked as failed.
    void message(const std::string& chat_id, const std::string& text, std::vector<NewChatImage> images = {}) {
        ASSERT_TRUE(append_chat_message(store(), chat_id, "user", text, images, {}, {}).has_value());
    }
    json tree() { return ok("chat_tree"); }
    // Gives null for an id that is not in the list. Looking up a key on that null gives null again
    // instead of throwing, so a missing entry shows up as a failed comparison.
    json find(const json& list, const std::string& id) {
        for (const auto& e : list)
            if (e["id"] == id) return e;
        return nullptr;
    }
    test::TestApp t;
};

TEST_F(ChatCommands, a_new_chat_is_untitled_at_the_root_with_equal_times) {
    auto id = ok("chat_create").get<std::string>();
    // A UUID in text form has 36 characters, in groups of 8, 4, 4, 4 and 12 joined by hyphens.
    // Index 14 opens the third group, where the version digit stands, so '4' means a random UUID.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    auto c = find(tree()["chats"], id);
    // Must come before the checks below: a missing chat would read as null, and its folderId would
    // then pass as null too.
    ASSERT_TRUE(c.is_object());
    EXPECT_EQ(c["title"], "");
    EXPECT_TRUE(c["folderId"].is_null());
    EXPECT_EQ(c["createdAtMs"], c["updatedAtMs"]);
    EXPECT_EQ(changes(), 1u);
}

TEST_F(ChatCommands, a_chat_is_created_at_the_root_with_or_without_null_and_in_a_folder) {
    auto f = folder();
    EXPECT_TRUE(find(tree()["chats"], chat(nullptr)).is_object());
    EXPECT_EQ(find(tree()["chats"], chat(f))["folderId"], f);
    // The creations above emitted their own events; from here only the refused one could add to
    // the count.
    t.events().clear();
    EXPECT_EQ(err("chat_create", {{"folderId", "nope"}}), "not_found");
    EXPECT_EQ(changes(), 0u);
}

TEST_F(ChatCommands, names_are_trimmed_cut_to_300_characters_and_blank_folder_names_refused) {
    const std::string c300(300, 'x');
    struct Case {
        std::string given;
        std::string stored;
    };
    // The last case has 301 characters and keeps 300, which take 301 bytes because "é" needs two.
    // A cut at 300 bytes would split that letter in half.
    const std::vector<Case> cases = {
        {"  plano  ", "plano"},
        {"\u00A0\u2003plano\u3000", "plano"},  // White_Space beyond ASCII
        {c300 + "y", c300},
        {std::string(299, 'x') + "\u00e9\u00e9", std::string(299, 'x') + "\u00e9"},  // characters, not bytes
    };
    for (const auto& c : cases) {
        auto f = folder(nullptr, c.given);
        EXPECT_EQ(find(tree()["folders"], f)["name"], c.stored) << c.given;
        // The added space makes the given name differ from the stored one, yet trimming has to
        // bring back the same result, on rename as on creation.
        ok("chat_folder_rename", {{"id", f}, {"name", c.given + " "}});
        EXPECT_EQ(find(tree()["folders"], f)["name"], c.stored) << c.given;
        auto id = chat();
        ok("chat_rename", {{"id", id}, {"title", c.given}});
        EXPECT_EQ(find(tree()["chats"], id)["title"], c.stored) << c.given;
    }
    t.events().clear();
    EXPECT_EQ(err("chat_folder_create", {{"name", " \t\u2003 "}}), "invalid");
    auto f = folder();
    // The folder made just above emitted an event of its own, so the log is cleared again before
    // the refused rename.
    t.events().clear();
    EXPECT_EQ(err("chat_folder_rename", {{"id", f}, {"name", "  "}}), "invalid");
    // Four folders from the loop and the one made after it: the refused creation left no row.
    EXPECT_EQ(tree()["folders"].size(), cases.size() + 1);
    EXPECT_EQ(changes(), 0u);

    auto id = chat();
    // Chats differ from folders here: a blank title is accepted and stored as empty, the same
    // state as a new chat.
    ok("chat_rename", {{"id", id}, {"title", "   "}});
    EXPECT_EQ(find(tree()["chats"], id)["title"], "");
}

TEST_F(ChatCommands, unknown_ids_answer_not_found_and_emit_nothing) {
    auto f = folder();
    auto c = chat();
    t.events().clear();
    // Moves are tried both ways, with an unknown item and with a real item sent to an unknown
    // folder, since each end has to be looked up. The real f and c make sure that the target is
    // what is missing.
    const std::vector<std::pair<std::string, json>> cases = {
        {"chat_rename", {{"id", "x"}, {"title", "t"}}},
        {"chat_move", {{"id", "x"}, {"folderId", nullptr}}},
        {"chat_move", {{"id", c}, {"folderId", "x"}}},
        {"chat_delete", {{"id", "x"}}},
        {"chat_folder_create", {{"parentId", "x"}, {"name", "n"}}},
        {"chat_folder_rename", {{"id", "x"}, {"name", "n"}}},
        {"chat_folder_move", {{"id", "x"}, {"parentId", nullptr}}},
        {"chat_folder_move", {{"id", f}, {"parentId", "x"}}},
        {"chat_folder_delete", {{"id", "x"}}},
        {"chat_image", {{"id", 999}}},
    };
    for (const auto& [name, args] : cases) EXPECT_EQ(err(name, args), "not_found") << name << " " << args.dump();
    EXPECT_EQ(changes(), 0u);
}

TEST_F(ChatCommands, a_folder_cannot_move_under_itself_or_a_descendant) {
    auto a = folder();
    auto b = folder(a);
    auto c = folder(b);
    t.events().clear();
    // The three targets are the folder itself, its child and its grandchild. The last is caught
    // only by walking all the way up from c, through b, to a.
    EXPECT_EQ(err("chat_folder_move", {{"id", a}, {"parentId", a}}), "invalid");
    EXPECT_EQ(err("chat_folder_move", {{"id", a}, {"parentId", b}}), "invalid");
    EXPECT_EQ(err("chat_folder_move", {{"id", a}, {"parentId", c}}), "invalid");
    EXPECT_EQ(changes(), 0u);
    // Moving b out to the root is allowed, and it is the only call since the clear that emits.
    ok("chat_folder_move", {{"id", b}, {"parentId", nullptr}});
    EXPECT_TRUE(find(tree()["folders"], b)["parentId"].is_null());
    EXPECT_EQ(changes(), 1u);
}

TEST_F(ChatCommands, a_move_under_a_parent_with_999_ancestors_is_refused_and_998_passes) {
    // A chain of 1000 folders: the deepest has 999 ancestors.
    std::vector<std::string> chain;
    // The rows go straight into the table, inside one transaction, so that a thousand inserts
    // share a single commit. ZUB_TRY and ZUB_TRY_VOID leave the lambda with the error, which the
    // outer assertion then reports.
    ASSERT_TRUE(store()
                    .with([&](db::Connection& db) -> StorageResult<void> {
                        auto tx = ZUB_TRY(db.begin());
                        for (int i = 0; i < 1000; ++i) {
                            chain.push_back("f" + std::to_string(i));
                            std::optional<std::string> parent;
                            // Each folder hangs under the one before it, so folder i has i
                            // ancestors. The first has no parent and is stored with NULL.
                            if (i > 0) parent = chain[i - 1];
                            ZUB_TRY_VOID(
                                db.run("INSERT INTO chat_folders (id, parent_id, name, created_at_ms, "
                                       "updated_at_ms) VALUES (?1, ?2, 'n', 0, 0)",
                                       chain.back(), parent));
                        }
                        return tx.commit();
                    })
                    .has_value());
    auto loose = folder();
    // chain[999] has 999 ancestors and is refused, while chain[998], one step up, is accepted. The
    // refusal is tried first, while the loose folder is still at the root.
    EXPECT_EQ(err("chat_folder_move", {{"id", loose}, {"parentId", chain[999]}}), "invalid");
    ok("chat_folder_move", {{"id", loose}, {"parentId", chain[998]}});
}

TEST_F(ChatCommands, clear_answers_the_count_keeps_the_chat_and_an_unknown_chat_clears_zero) {
    auto c = chat();
    ok("chat_rename", {{"id", c}, {"title", "Plano"}});
    for (const char* text : {"um", "dois", "tres"}) message(c, text);
    t.events().clear();
    EXPECT_EQ(ok("chat_clear", {{"chatId", c}}), 3);
    EXPECT_EQ(find(tree()["chats"], c)["title"], "Plano");
    EXPECT_EQ(ok("chat_messages", {{"chatId", c}}), json::array());
    // Unlike rename, move or delete, clearing an unknown chat is not "not_found": it removes
    // nothing and answers 0.
    EXPECT_EQ(ok("chat_clear", {{"chatId", "nobody"}}), 0);
    // One event for each of the two clears, the one that removed nothing included. The reads
    // between them emit none.
    EXPECT_EQ(changes(), 2u);
}

TEST_F(ChatCommands, deleting_a_folder_removes_its_subtree_chats_and_their_search_hits) {
    auto top = folder();
    auto sub = folder(top);
    auto c = chat(sub);
    message(c, "orcamento trimestral aprovado");
    // Proves that the message was indexed before the deletion; without this, the empty search
    // further down would prove nothing.
    EXPECT_EQ(ok("chat_search", {{"text", "orcamento"}}).size(), 1u);
    ok("chat_folder_delete", {{"id", top}});
    // Only the top folder was named in the call, yet the subfolder and the chat inside it must go
    // as well, so the whole tree is compared with an empty one.
    EXPECT_EQ(tree(), json({{"folders", json::array()}, {"chats", json::array()}}));
    EXPECT_EQ(ok("chat_search", {{"text", "orcamento"}}), json::array());
    EXPECT_EQ(ok("chat_messages", {{"chatId", c}}), json::array());
}

TEST_F(ChatCommands, a_chat_is_moved_and_deleted) {
    auto f = folder();
    auto c = chat();
    ok("chat_move", {{"id", c}, {"folderId", f}});
    EXPECT_EQ(find(tree()["chats"], c)["folderId"], f);
    // A missing folderId means the same as null: the chat goes back to the root.
    ok("chat_move", {{"id", c}});
    EXPECT_TRUE(find(tree()["chats"], c)["folderId"].is_null());
    message(c, "x");
    ok("chat_delete", {{"id", c}});
    EXPECT_TRUE(tree()["chats"].empty());
}

TEST_F(ChatCommands, messages_come_in_id_order_with_their_image_infos_and_unreadable_sources_read_as_none) {
    auto c = chat();
    message(c, "primeira", {NewChatImage{"a.png", "image/png", {1, 2, 3}}});
    message(c, "segunda");
    // Overwrites the stored sources by hand with an entry that the reader does not accept. The row
    // is picked by its text, so no other message in this test may say 'segunda'. The message must
    // still be listed, with an empty array in place of an error.
    ASSERT_TRUE(store()
                    .with([&](db::Connection& db) {
                        return db.exec_batch(
                            "UPDATE chat_messages SET sources = "
                            "'[{\"n\":1,\"kind\":\"notes\",\"refId\":\"m\",\"atMs\":1}]' "
                            "WHERE text = 'segunda'");
                    })
                    .has_value());
    auto list = ok("chat_messages", {{"chatId", c}});
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["text"], "primeira");
    EXPECT_EQ(list[0]["images"][0]["name"], "a.png");
    EXPECT_EQ(list[1]["sources"], json::array());
    EXPECT_EQ(ok("chat_messages", {{"chatId", "nobody"}}), json::array());
}

TEST_F(ChatCommands, an_image_comes_back_as_a_data_url) {
    auto c = chat();
    message(c, "foto", {NewChatImage{"a.png", "image/png", {0xff, 0x00, 0x10, 0x20}}});
    auto id = ok("chat_messages", {{"chatId", c}})[0]["images"][0]["id"];
    // The four bytes ff 00 10 20 become "/wAQIA==". The zero byte would cut the data short if it
    // were handled as a C string, and the leading "/" shows the standard base64 alphabet rather
    // than the one for URLs.
    EXPECT_EQ(ok("chat_image", {{"id", id}}), "data:image/png;base64,/wAQIA==");
}

TEST_F(ChatCommands, search_answers_one_hit_per_chat_and_nothing_for_punctuation) {
    auto a = chat();
    auto b = chat();
    // Two messages in this chat match and one in the other, yet two hits are expected, not three.
    message(a, "relatorio de vendas");
    message(a, "relatorio relatorio final");
    message(b, "outro relatorio");
    auto hits = ok("chat_search", {{"text", "relatorio"}});
    ASSERT_EQ(hits.size(), 2u);
    std::vector<std::string> ids{hits[0]["id"], hits[1]["id"]};
    // The order of the hits is left open: both lists of ids are sorted before they are compared.
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> want{a, b};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(ids, want);
    // The bytes 2 and 3 enclose the matched word in the excerpt. If the word is changed, note that
    // a hex escape in C++ swallows following hex digits, so a word starting with a to f would need
    // its literal split.
    EXPECT_NE(hits[0]["trecho"].get<std::string>().find("\x02relatorio\x03"), std::string::npos);
    EXPECT_EQ(ok("chat_search", {{"text", "?!... --"}}), json::array());
}

TEST_F(ChatCommands, arguments_of_the_wrong_type_fail_before_anything_changes) {
    // Values are not converted between types: a number is refused for a text id, and the text "1"
    // for a numeric one. The message names the argument, so the test looks for that part and not
    // for the whole text.
    EXPECT_NE(err("chat_rename", {{"id", 5}, {"title", "t"}}).find("invalid args `id`"), std::string::npos);
    EXPECT_NE(err("chat_image", {{"id", "1"}}).find("invalid args `id`"), std::string::npos);
    EXPECT_NE(err("chat_folder_create", json::object()).find("missing required key name"), std::string::npos);
    EXPECT_EQ(changes(), 0u);
}

}  // namespace
}  // namespace zub

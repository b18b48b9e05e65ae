/*
 * Checks the life of a chat in the store: creating, appending messages with attachments and
 * sources, renaming, moving, clearing, deleting and reading back. Each test writes through the
 * storage calls and then looks both at what those calls return and at the raw tables, including
 * the search index tables busca_ids and busca_documentos, which must follow the messages. Several
 * tests force a failure or pass an unknown id to see that nothing is left half written.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "storage/chats.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

class ChatsTest : public ::testing::Test {
protected:
    StoreFixture db;
    Store& store() { return *db.store; }

    void chat(std::string_view id, std::optional<std::string_view> folder = std::nullopt) {
        ASSERT_TRUE(create_chat(store(), id, folder, "conversa"));
    }
    // Appends as the user. On failure the test is marked as failed and an empty message is
    // returned, so a caller must not count on its attachments being there.
    ChatMessage append(std::string_view chat_id, std::string_view text, std::vector<NewChatImage> images = {},
                       std::vector<NewChatDocument> docs = {}, std::vector<ChatSource> sources = {}) {
        auto m = append_chat_message(store(), chat_id, "user", text, images, docs, sources);
        EXPECT_TRUE(m) << text;
        return m.value_or(ChatMessage{});
    }
    static NewChatImage image(std::string name) { return NewChatImage{std::move(name), "image/png", {1, 2, 3}}; }
    static NewChatDocument doc(std::string name, std::string text) {
        return NewChatDocument{std::move(name), "pdf", "application/pdf", 42, std::move(text), false};
    }
    std::int64_t rows(std::string_view table) { return db.count("SELECT * FROM " + std::string(table)); }
};

TEST_F(ChatsTest, a_message_is_stored_with_its_attachments_and_sources_and_loads_back) {
    chat("c");
    const std::vector<ChatSource> sources = {{1, "transcript", "m1", "Reunião", 1000, 65000},
                                             {2, "notebook", "n1", "", 2000, std::nullopt}};
    auto stored = append("c", "olá", {image("a.png"), image("b.png")}, {doc("x.pdf", "texto x")}, sources);
    EXPECT_EQ(stored.sources, sources);
    ASSERT_EQ(stored.images.size(), 2u);
    // Image ids rise in the order the images were passed.
    EXPECT_LT(stored.images[0].id, stored.images[1].id);
    auto plain = append("c", "sem nada");
    // An empty list of sources is stored as NULL, not as the text "[]".
    EXPECT_EQ(db.value("SELECT sources IS NULL FROM chat_messages WHERE id = " + std::to_string(plain.id)), "1");

    auto loaded = load_chat_messages(store(), "c").value();
    ASSERT_EQ(loaded.size(), 2u);
    // What the append returned must equal what a load reads, attachments and ids included, so a
    // caller can use the returned message without loading it again.
    EXPECT_EQ(loaded[0], stored);
    EXPECT_EQ(loaded[1], plain);
    EXPECT_TRUE(loaded[1].images.empty());
    // The chat takes over the time of its latest message. The table holds one chat, so the query
    // needs no WHERE.
    EXPECT_EQ(db.value("SELECT updated_at_ms FROM chats"), std::to_string(plain.at_ms));
    // The JSON gives only the description of an attachment: neither the image bytes nor the
    // document's text appear. The second source has no offset, so its offsetMs key is missing
    // rather than null.
    EXPECT_EQ(
        to_json(loaded[0]).dump(),
        "{\"id\":" + std::to_string(stored.id) + ",\"chatId\":\"c\",\"role\":\"user\",\"text\":\"olá\",\"atMs\":" +
            std::to_string(stored.at_ms) + ",\"images\":[{\"id\":" + std::to_string(stored.images[0].id) +
            ",\"name\":\"a.png\",\"mime\":\"image/png\"},{\"id\":" + std::to_string(stored.images[1].id) +
            ",\"name\":\"b.png\",\"mime\":\"image/png\"}],\"files\":[{\"id\":" + std::to_string(stored.files[0].id) +
            ",\"name\":\"x.pdf\",\"kind\":\"pdf\",\"size\":42,\"cut\":false}],\"sources\":[{\"n\":1,\"kind\":"
            "\"transcript\",\"refId\":\"m1\",\"title\":\"Reunião\",\"atMs\":1000,\"offsetMs\":65000},{\"n\":2,"
            "\"kind\":\"notebook\",\"refId\":\"n1\",\"title\":\"\",\"atMs\":2000}]}");
}

TEST_F(ChatsTest, unreadable_stored_sources_read_as_none) {
    chat("c");
    // Raw SQL puts in texts that the append would not write. The first lacks required keys and the
    // second has text after the array; both must read as no sources without failing the load of
    // the whole chat. The third is a valid empty array with whitespace around it.
    db.exec(
        "INSERT INTO chat_messages (chat_id, role, text, at_ms, sources) VALUES "
        "('c', 'assistant', 'a', 1, '[{\"n\":1}]'), ('c', 'assistant', 'b', 2, '[] x'), "
        "('c', 'assistant', 'c', 3, ' [] \r\n')");
    auto loaded = load_chat_messages(store(), "c").value();
    ASSERT_EQ(loaded.size(), 3u);
    for (const auto& m : loaded) EXPECT_TRUE(m.sources.empty()) << m.text;
}

TEST_F(ChatsTest, appending_to_an_unknown_chat_leaves_nothing) {
    auto r = append_chat_message(store(), "nenhum", "user", "texto", {image("a.png")}, {doc("d", "t")}, {});
    EXPECT_EQ(r.error(), StorageError::not_found);
    // The message, both kinds of attachment and the index entry must all be absent, since the chat
    // they would belong to does not exist.
    for (auto t : {"chat_messages", "chat_images", "chat_files", "busca_ids"}) EXPECT_EQ(rows(t), 0) << t;
}

TEST_F(ChatsTest, a_failure_late_in_the_append_leaves_nothing_of_the_message) {
    chat("c");
    // A fixed old time makes any change visible: if the rollback missed the chat's row, it would
    // no longer read 7.
    db.exec("UPDATE chats SET updated_at_ms = 7");
    // The second document's insert fails after the message, the images and the first document
    // were written, and after the chat's time was moved.
    db.exec(
        "CREATE TEMP TRIGGER recusa BEFORE INSERT ON chat_files WHEN NEW.name = 'ruim' "
        "BEGIN SELECT RAISE(ABORT, 'recusado'); END;");
    auto r = append_chat_message(store(), "c", "user", "palavraunica", {image("a.png")},
                                 {doc("ok", "t"), doc("ruim", "t")}, {{1, "notes", "m", "t", 1, std::nullopt}});
    EXPECT_EQ(r.error(), StorageError::query);
    for (auto t : {"chat_messages", "chat_images", "chat_files", "busca_ids"}) EXPECT_EQ(rows(t), 0) << t;
    EXPECT_EQ(db.value("SELECT updated_at_ms FROM chats"), "7");
    // The full-text table is asked on its own, because an empty busca_ids does not prove that the
    // text left the index.
    EXPECT_EQ(db.count("SELECT * FROM busca_documentos WHERE busca_documentos MATCH 'palavraunica'"), 0);
}

TEST_F(ChatsTest, chats_are_created_trimmed_in_existing_folders_only) {
    ASSERT_TRUE(create_chat(store(), "a", std::nullopt, "  Título  "));
    // A title of nothing but whitespace is trimmed to an empty one and accepted.
    ASSERT_TRUE(create_chat(store(), "b", std::nullopt, " \t "));
    EXPECT_EQ(create_chat(store(), "c", "nenhuma", "x").error(), StorageError::not_found);
    auto tree = chat_listing(store()).value();
    ASSERT_EQ(tree.chats.size(), 2u);
    // Sorted by id so that the checks by position do not depend on the order of the listing.
    std::sort(tree.chats.begin(), tree.chats.end(), [](auto& x, auto& y) { return x.id < y.id; });
    EXPECT_EQ(tree.chats[0].title, "Título");
    EXPECT_EQ(tree.chats[0].folder_id, std::nullopt);
    EXPECT_EQ(tree.chats[1].title, "");
    EXPECT_EQ(chat_title(store(), "a").value(), "Título");
    // The refused creation in an unknown folder left no chat behind.
    EXPECT_EQ(chat_title(store(), "c").error(), StorageError::not_found);
}

TEST_F(ChatsTest, renaming_and_moving_leave_the_update_time) {
    chat("c");
    ASSERT_TRUE(create_chat_folder(store(), "p", std::nullopt, "Pasta"));
    // With a fixed 7 the check does not depend on the clock: two real times could fall in the same
    // millisecond and hide an unwanted update.
    db.exec("UPDATE chats SET updated_at_ms = 7");
    ASSERT_TRUE(rename_chat(store(), "c", "  novo "));
    ASSERT_TRUE(move_chat(store(), "c", "p"));
    EXPECT_EQ(db.value("SELECT title || '|' || folder_id || '|' || updated_at_ms FROM chats"), "novo|p|7");
    EXPECT_EQ(rename_chat(store(), "x", "t").error(), StorageError::not_found);
    EXPECT_EQ(move_chat(store(), "x", std::nullopt).error(), StorageError::not_found);
    EXPECT_EQ(move_chat(store(), "c", "nenhuma").error(), StorageError::not_found);
    // A folder moved into itself exists, so the answer is invalid and not not_found.
    EXPECT_EQ(move_chat_folder(store(), "p", "p").error(), StorageError::invalid);
}

TEST_F(ChatsTest, clearing_keeps_the_chat_and_empties_its_messages_and_index_entries) {
    chat("c");
    chat("outro");
    append("c", "um", {image("a")}, {doc("d", "t")});
    append("c", "dois");
    append("outro", "três");
    // The result counts the deleted messages only, not their image and document.
    EXPECT_EQ(clear_chat(store(), "c").value(), 2);
    EXPECT_TRUE(load_chat_messages(store(), "c").value().empty());
    EXPECT_EQ(rows("chat_images"), 0);
    EXPECT_EQ(rows("chat_files"), 0);
    // The entry left is the one of outro's message.
    EXPECT_EQ(db.count("SELECT * FROM busca_ids WHERE tipo = 'chat_msg'"), 1);
    EXPECT_EQ(chat_listing(store()).value().chats.size(), 2u);
    // Clearing an unknown chat succeeds with 0, whereas deleting or renaming one is not_found.
    EXPECT_EQ(clear_chat(store(), "nenhum").value(), 0);
}

TEST_F(ChatsTest, deleting_a_chat_removes_everything_of_it) {
    chat("c");
    auto m = append("c", "um", {image("a")}, {doc("d", "t")});
    ASSERT_TRUE(delete_chat(store(), "c"));
    for (auto t : {"chats", "chat_messages", "chat_images", "chat_files", "busca_ids"}) EXPECT_EQ(rows(t), 0) << t;
    // An image id kept from before the deletion no longer finds anything.
    EXPECT_EQ(chat_image(store(), m.images[0].id).error(), StorageError::not_found);
    EXPECT_EQ(delete_chat(store(), "c").error(), StorageError::not_found);
}

TEST_F(ChatsTest, deleting_a_folder_removes_its_subtree_with_all_chats_and_keeps_the_rest) {
    // raiz holds filha, which holds neta, so the deletion has to go down two levels and not just
    // to the direct children. outra stands beside them and must survive.
    ASSERT_TRUE(create_chat_folder(store(), "raiz", std::nullopt, "r"));
    ASSERT_TRUE(create_chat_folder(store(), "filha", "raiz", "f"));
    ASSERT_TRUE(create_chat_folder(store(), "neta", "filha", "n"));
    ASSERT_TRUE(create_chat_folder(store(), "outra", std::nullopt, "o"));
    chat("c1", "raiz");
    chat("c2", "filha");
    chat("c3", "neta");
    chat("fica", "outra");
    for (auto c : {"c1", "c2", "c3", "fica"}) append(c, "msg", {image("i")}, {doc("d", "t")});
    ASSERT_TRUE(delete_chat_folder(store(), "raiz"));
    auto tree = chat_listing(store()).value();
    ASSERT_EQ(tree.folders.size(), 1u);
    EXPECT_EQ(tree.folders[0].id, "outra");
    ASSERT_EQ(tree.chats.size(), 1u);
    EXPECT_EQ(tree.chats[0].id, "fica");
    // Four messages went in, each with one image and one document; only those of the chat fica
    // remain.
    for (auto t : {"chat_messages", "chat_images", "chat_files"}) EXPECT_EQ(rows(t), 1) << t;
    EXPECT_EQ(delete_chat_folder(store(), "raiz").error(), StorageError::not_found);
}

TEST_F(ChatsTest, document_texts_come_newest_first_and_images_one_at_a_time) {
    chat("c");
    chat("outro");
    auto m1 = append("c", "um", {image("a.png")}, {doc("1.pdf", "primeiro")});
    auto m2 = append("c", "dois", {}, {doc("2.pdf", "segundo"), doc("3.pdf", "terceiro")});
    append("outro", "x", {}, {doc("fora.pdf", "fora")});
    auto texts = chat_file_texts(store(), "c").value();
    // The order is reversed within a message too: m2 was given 2.pdf before 3.pdf, and 3.pdf comes
    // first. The document of the other chat is left out.
    const std::vector<ChatFileText> expected = {{m2.id, "3.pdf", "application/pdf", "terceiro"},
                                                {m2.id, "2.pdf", "application/pdf", "segundo"},
                                                {m1.id, "1.pdf", "application/pdf", "primeiro"}};
    EXPECT_EQ(texts, expected);
    auto img = chat_image(store(), m1.images[0].id).value();
    EXPECT_EQ(img.mime, "image/png");
    EXPECT_EQ(img.bytes, (db::Bytes{1, 2, 3}));
}

TEST_F(ChatsTest, the_last_messages_and_the_looks_back_read_as_the_whole_conversation_does) {
    chat("outra");
    // Message i of a chat: every third one the user's (some blank), the others the assistant's
    // (some with "zub", some ending in "!"); images and files on some, another chat's messages in
    // between.
    auto fill = [&](const std::string& id, int messages) {
        chat(id);
        for (int i = 0; i < messages; ++i) {
            const bool user = i % 3 == 0;
            // With 13 messages, 12 is a blank user message and 9 is "pergunta 9". Among the
            // assistant's, 1 and 5 carry "zub". The first that has both "zub" and a final "!" is
            // 37, so only the case of 40 messages makes that look back stop early.
            std::string text =
                user ? (i % 6 == 0 ? " \n " : "pergunta " + std::to_string(i))
                     : "resposta " + std::to_string(i) + (i % 4 == 1 ? " zub" : "") + (i % 7 == 2 ? "!" : "");
            std::vector<NewChatImage> images;
            // Message 17 gets two images and a document at once (17 % 4 is 1, 17 % 5 is 2), so a
            // load that multiplied one kind by the other would show.
            if (i % 4 == 1) images = {image("a" + std::to_string(i)), image("b" + std::to_string(i))};
            std::vector<NewChatDocument> docs;
            if (i % 5 == 2) docs = {doc("d" + std::to_string(i), "texto")};
            const std::vector<ChatSource> sources = {{1, "notebook", "n" + std::to_string(i), "", i, std::nullopt}};
            ASSERT_TRUE(append_chat_message(store(), id, user ? "user" : "assistant", text, images, docs,
                                            user ? std::vector<ChatSource>{} : sources));
            // This text matches the assistant's scan and would end it at once, so a read that
            // strayed into the other chat would change the result.
            ASSERT_TRUE(append_chat_message(store(), "outra", "assistant", "zub!", {image("x")}, {doc("y", "z")}, {}));
        }
    };
    struct Case {
        const char* name;
        int messages;
        std::size_t count;
    };
    const std::vector<Case> cases = {
        {"no message", 0, 12},        {"fewer than asked", 5, 12},
        {"as many as asked", 12, 12}, {"one more than asked", 13, 12},
        {"many more", 40, 12},        {"none asked", 7, 0},
        {"one asked", 7, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "c" + std::to_string(n++);
        fill(id, c.messages);
        const auto all = load_chat_messages(store(), id).value();
        // The min keeps the start from falling before the first message: asked for 12 of 5, the
        // tail is all 5. Asked for 12 of 13, it drops message 0.
        const std::vector<ChatMessage> tail(all.end() - static_cast<std::ptrdiff_t>(std::min(c.count, all.size())),
                                            all.end());
        // The looks back as done over the whole conversation.
        std::vector<std::string> users, assistants;
        for (auto it = all.rbegin(); it != all.rend(); ++it) {
            // Goes from the newest user text backwards and stops after the first that is not
            // blank. With 13 messages it collects the blank 12, then "pergunta 9", and nothing
            // older.
            if (it->role == "user" && (users.empty() || users.back().starts_with(" "))) users.push_back(it->text);
            // The text that ends the look is itself still collected. With 40 messages that is
            // "resposta 37 zub!" alone; with 13 no text ends it, so 5 and then 1 are collected.
            const bool stopped = !assistants.empty() && assistants.back().ends_with("!");
            if (it->role == "assistant" && it->text.find("zub") != std::string::npos && !stopped)
                assistants.push_back(it->text);
        }
        std::vector<std::string> seen_users, seen_assistants;
        // Each scan names a role, a text the message must contain (empty for no condition) and a
        // callback that sees the matches from the newest back until it returns true.
        const std::vector<ChatTextScan> scans = {
            {"user", "",
             [&](std::string_view t) {
                 seen_users.emplace_back(t);
                 return !t.starts_with(" ");
             }},
            {"assistant", "zub",
             [&](std::string_view t) {
                 seen_assistants.emplace_back(t);
                 return t.ends_with("!");
             }},
        };
        // The looks back are not bound by the count: with one message asked of 7, the tail is
        // message 6 alone, yet the scans still reach messages 5, 3 and 1. With none asked they run
        // just the same.
        EXPECT_EQ(last_chat_messages(store(), id, c.count, scans).value(), tail) << c.name;
        EXPECT_EQ(seen_users, users) << c.name;
        EXPECT_EQ(seen_assistants, assistants) << c.name;
    }
    // An unknown chat reads as an empty conversation, not as an error.
    EXPECT_TRUE(last_chat_messages(store(), "nenhuma", 12).value().empty());
}

}  // namespace
}  // namespace zub

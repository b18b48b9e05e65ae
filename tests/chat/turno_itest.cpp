// The chat turn against the fake chat route: what reaches the interface, what is sent and what
// is stored, whatever the stream does.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "chat/records.hpp"
#include "context/events.hpp"
#include "lib/base64.hpp"
#include "storage/chats.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/eventually.hpp"
#include "support/fake_chat_routes.hpp"
#include "support/long_ai_answer.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// One piece of an answer as the stream sends it; the pieces add up in order.
json delta(std::string text) {
    return {{"type", "delta"}, {"text", std::move(text)}};
}
// The event that ends an answer. With an empty text the answer is the sum of the deltas before it;
// any other text takes their place.
json done(std::string text) {
    return {{"type", "done"}, {"text", std::move(text)}};
}

// Each test gets a signed-in app, a scripted chat route and one new chat. A test scripts the route
// first, then sends a turn, then looks at three sides of it: the events emitted, the body the
// route received and the messages stored.
class ChatTurn : public ::testing::Test {
protected:
    ChatTurn() : t(test::backend_options(server)), routes(server) {
        test::sign_in_directly(t, server.identity(), 3600s);
        chat_id = t.invoke("chat_create").value().get<std::string>();
    }
    // Direct access to the storage lets a test lay down earlier messages without running a turn
    // for each.
    Store& store() { return *t.app().state<Store>(); }
    // The current chat_id is written over whatever the arguments hold, and a missing text becomes
    // an empty one, so a test about attachments can leave both out.
    Result<json> send(json args) {
        args["chatId"] = chat_id;
        if (!args.contains("text")) args["text"] = "";
        return t.invoke("chat_send", std::move(args));
    }
    json messages() { return t.invoke("chat_messages", {{"chatId", chat_id}}).value(); }
    // The prefix keeps both the "chat:" events and "chats:changed", in the order they were
    // emitted, and drops those of other parts of the app.
    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : t.events().events())
            if (e.name.starts_with("chat")) out.push_back(e.name);
        return out;
    }
    // The bytes are just the word "png", not a picture, so tests built on this helper vary the
    // declared type and not the content.
    static json image(std::string mime = "image/png", std::string bytes = "png") {
        return {{"name", "a.png"}, {"mime", std::move(mime)}, {"data", base64::encode(bytes)}};
    }
    // The size is 1 whatever the text, so no expectation here may depend on it.
    static json document(std::string name, std::string text) {
        return {{"name", std::move(name)},
                {"kind", "texto"},
                {"mime", "text/plain"},
                {"size", 1},
                {"text", std::move(text)}};
    }

    // Members are built in this order, and both the app and the routes are constructed from the
    // server, so it has to stay first.
    test::FakeBackend server;
    test::TestApp t;
    test::FakeChatRoutes routes;
    std::string chat_id;
};

TEST_F(ChatTurn, a_turn_without_search_stores_both_messages_and_emits_in_order) {
    routes.chat(Reply::sse({{{"type", "status"}, {"phase", "pensando"}}, delta("Olá"), delta(" mundo"), done("")}));
    // The fixture has already created a chat; clearing here leaves only the events of the turn
    // itself.
    t.events().clear();
    auto answer = send({{"text", "  Primeira pergunta  "}});
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    // The closing event has an empty text, so the answer is "Olá" and " mundo" joined.
    EXPECT_EQ((*answer)["text"], "Olá mundo");
    EXPECT_EQ((*answer)["role"], "assistant");
    // The list changes twice, once for the user's message before the stream is relayed and once
    // for the answer after it. The stream's status event comes out as "chat:phase".
    EXPECT_EQ(event_names(), (std::vector<std::string>{"chats:changed", "chat:phase", "chat:delta", "chat:delta",
                                                       "chat:done", "chats:changed"}));
    auto stored = messages();
    ASSERT_EQ(stored.size(), 2u);
    // The white space around the text is gone from the stored message, and the title below is
    // taken from that trimmed text.
    EXPECT_EQ(stored[0]["text"], "Primeira pergunta");
    // The caller gets exactly the record that a later read of the chat returns.
    EXPECT_EQ(stored[1], *answer);
    auto tree = t.invoke("chat_tree").value();
    EXPECT_EQ(tree["chats"][0]["title"], "Primeira pergunta");
}

TEST_F(ChatTurn, a_turn_with_search_starts_with_the_searching_phase) {
    routes.chat(Reply::sse({done("Resposta")}));
    t.events().clear();
    // The lower-case "notes" is what turns the search on here; the next test shows that the same
    // word in capitals does not.
    ASSERT_TRUE(send({{"text", "orçamento"}, {"search", {"notes", "Notes", "x"}}}).has_value());
    auto names = event_names();
    ASSERT_GE(names.size(), 2u);
    // The searching phase comes before the first list change, so the interface can show it before
    // the user's message is stored.
    EXPECT_EQ(names[0], "chat:phase");
    EXPECT_EQ(t.events().named(kChatPhase)[0].payload, R"({"chatId":")" + chat_id + R"(","phase":"searching"})");
    EXPECT_EQ(names[1], "chats:changed");
    auto body = routes.chat_bodies().back();
    // A search that finds nothing still sends its key with an empty list. A turn without a search
    // leaves the key out altogether.
    EXPECT_EQ(body["search"], json({{"sources", json::array()}}));
}

TEST_F(ChatTurn, scopes_in_another_case_are_no_search) {
    routes.chat(Reply::sse({done("ok")}));
    ASSERT_TRUE(send({{"text", "orçamento"}, {"search", {"Transcript", "NOTES", "lixo"}}}).has_value());
    EXPECT_FALSE(routes.chat_bodies().back().contains("search"));
    EXPECT_TRUE(t.events().named(kChatPhase).empty());
}

TEST_F(ChatTurn, failures_answer_their_code_emit_it_and_store_what_they_should) {
    struct Case {
        std::string name;
        json args;
        Reply reply;
        std::string code;
        std::size_t stored;  // messages in the chat afterwards
    };
    // The first four cases are refused before anything is stored. Their scripted reply is a good
    // answer, so a turn that got past the checks would succeed and fail the test. The others fail
    // once the user's message is stored, which therefore stays in the chat.
    const std::vector<Case> cases = {
        {"seven images",
         {{"images", json::array({image(), image(), image(), image(), image(), image(), image()})}},
         Reply::sse({done("x")}),
         "chat_too_many_images",
         0},
        {"third image of a bad type",
         {{"text", "oi"}, {"images", json::array({image(), image(), image("image/bmp"), image(), image(), image()})}},
         Reply::sse({done("x")}),
         "chat_image_type",
         0},
        {"six documents",
         {{"text", "oi"},
          {"documents", json::array({document("a.txt", "a"), document("b.txt", "b"), document("c.txt", "c"),
                                     document("d.txt", "d"), document("e.txt", "e"), document("f.txt", "f")})}},
         Reply::sse({done("x")}),
         "chat_too_many_files",
         0},
        {"blank text alone", {{"text", " \n "}}, Reply::sse({done("x")}), "chat_empty", 0},
        {"signed out", {{"text", "oi"}}, Reply::empty(401), "unauthorized", 1},
        {"no route", {{"text", "oi"}}, Reply::empty(404), "ai_outdated", 1},
        {"refused", {{"text", "oi"}}, Reply::empty(500), "ai_failed", 1},
        {"not a stream", {{"text", "oi"}}, Reply::json(json::object()), "ai_bad_stream", 1},
        {"cut mid-stream", {{"text", "oi"}}, test::FakeChatRoutes::cut_after({delta("meio")}), "ai_interrupted", 1},
        {"error event after deltas",
         {{"text", "oi"}},
         Reply::sse({delta("a"), {{"type", "error"}, {"code", "cota"}}}),
         "cota",
         1},
        {"empty body", {{"text", "oi"}}, Reply::text("", 200, "text/event-stream"), "ai_empty_answer", 1},
        {"bytes without an event",
         {{"text", "oi"}},
         Reply::text("lixo\n\n", 200, "text/event-stream"),
         "ai_bad_stream",
         1},
        {"an answer past the cap", {{"text", "oi"}}, test::answer_past_the_cap(), "ai_bad_stream", 1},
    };
    for (const auto& c : cases) {
        // A new chat for each case makes the message count start at zero. It is created before the
        // events are cleared, so that its own events are not counted.
        chat_id = t.invoke("chat_create").value().get<std::string>();
        routes.chat(c.reply);
        t.events().clear();
        auto r = send(c.args);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().code, c.code) << c.name;
        auto failed = t.events().named(kChatFailed);
        // The interface hears of the failure exactly once, with the same code that the caller
        // gets.
        ASSERT_EQ(failed.size(), 1u) << c.name;
        EXPECT_EQ(json::parse(failed[0].payload)["code"], c.code) << c.name;
        // An answer that broke off is not stored: the case cut after "meio" leaves the user's
        // message and nothing else.
        EXPECT_EQ(messages().size(), c.stored) << c.name;
        EXPECT_EQ(t.events().named(kChatDone).size(), 0u) << c.name;
        // The request was built (and announced) exactly when the user's message was stored here.
        EXPECT_EQ(t.events().named(kChatsChanged).size(), c.stored) << c.name;
    }
}

TEST_F(ChatTurn, the_body_fills_placeholders_history_and_files_by_their_rules) {
    routes.chat(Reply::sse({done("ok")}));
    // A turn with only a document is allowed although its text is blank; a placeholder then stands
    // in for the message.
    ASSERT_TRUE(send({{"documents", json::array({document("a.txt", "texto a")})}}).has_value());
    auto body = routes.chat_bodies().back();
    EXPECT_EQ(body["message"], "(arquivo anexado, sem texto)");
    // With both kinds attached, the placeholder for images wins over the one for files.
    ASSERT_TRUE(send({{"images", json::array({image()})}, {"documents", json::array({document("a.txt", "texto a")})}})
                    .has_value());
    body = routes.chat_bodies().back();
    EXPECT_EQ(body["message"], "(imagem anexada, sem texto)");
    // The same document again is sent once; the image comes first.
    ASSERT_EQ(body["files"].size(), 2u);
    EXPECT_EQ(body["files"][0],
              json({{"name", "a.png"}, {"mime", "image/png"}, {"content", base64::encode(std::string("png"))}}));
    EXPECT_EQ(body["files"][1], json({{"name", "a.txt"}, {"mime", "text/plain"}, {"text", "texto a"}}));
    // Collecting the keys checks that the body has nothing beyond these four; there is no "search"
    // because no scopes were given.
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"files", "history", "message", "notebook"}));
    // Even without folders or notes the notebook goes along, with an index that says so in words.
    EXPECT_EQ(body["notebook"]["index"], "Pastas: nenhuma.\nAnotações: nenhuma ainda.");
    // An image's Base64 goes as it came, without the white space around it.
    json spaced = image();
    // White space is added on both sides of the encoded data, with both styles of line end.
    spaced["data"] = "\n " + base64::encode(std::string("png")) + " \r\n";
    ASSERT_TRUE(send({{"text", "x"}, {"images", json::array({spaced})}}).has_value());
    EXPECT_EQ(routes.chat_bodies().back()["files"][0]["content"], base64::encode(std::string("png")));
}

TEST_F(ChatTurn, the_history_holds_the_last_twelve_with_proposal_markers) {
    // Fourteen messages go straight into storage, users on even numbers and the assistant on odd
    // ones. The last holds a note proposal in a five-backtick fence.
    for (int i = 0; i < 14; ++i)
        ASSERT_TRUE(append_chat_message(
                        store(), chat_id, i % 2 ? "assistant" : "user",
                        i == 13 ? "Veja:\n`````zub-anotacao\nacao: criar\ntitulo: Plano\nid: n1\n---\ncorpo\n`````"
                                : "m" + std::to_string(i),
                        {}, {}, {})
                        .has_value());
    routes.chat(Reply::sse({done("ok")}));
    ASSERT_TRUE(send({{"text", "e agora"}}).has_value());
    auto history = routes.chat_bodies().back()["history"];
    // With 14 stored messages and room for 12, the first two fall out and the history starts at
    // m2. The new text "e agora" is not part of it.
    ASSERT_EQ(history.size(), 12u);
    EXPECT_EQ(history[0], json({{"role", "user"}, {"content", "m2"}}));
    // The proposal block shrinks to one line with its action, title and id, and its body is left
    // out. The words before the block stay.
    EXPECT_EQ(history[11],
              json({{"role", "assistant"}, {"content", "Veja:\n[propôs criar a anotação «Plano», id n1]"}}));
}

TEST_F(ChatTurn, five_documents_of_40000_characters_fill_the_budget_and_leave_earlier_files_out) {
    routes.chat(Reply::sse({done("ok")}));
    // This first turn leaves an attachment in the chat that the next request could carry again.
    ASSERT_TRUE(send({{"text", "antes"}, {"documents", json::array({document("velho.txt", "antigo")})}}).has_value());
    json docs = json::array();
    // Each document has its own name and its own letter, so none can be dropped as a repeat.
    // Together they hold 200,000 characters.
    for (int i = 0; i < 5; ++i)
        docs.push_back(document("d" + std::to_string(i) + ".txt", std::string(40'000, 'a' + i)));
    ASSERT_TRUE(send({{"text", "agora"}, {"documents", docs}}).has_value());
    auto files = routes.chat_bodies().back()["files"];
    ASSERT_EQ(files.size(), 5u);
    // Not even the six characters of the earlier file are added after the five new ones.
    for (const auto& f : files) EXPECT_NE(f["name"], "velho.txt");
}

TEST_F(ChatTurn, an_untitled_chat_takes_sixty_characters_and_an_ellipsis_and_a_titled_one_keeps_its_title) {
    routes.chat(Reply::sse({done("ok")}));
    // The first line is one character too long and a second line follows, so this covers both the
    // cut at 60 and the end at the line break. The ellipsis comes on top of the sixty.
    ASSERT_TRUE(send({{"text", std::string(61, 'x') + "\nsegunda linha"}}).has_value());
    EXPECT_EQ(t.invoke("chat_tree").value()["chats"][0]["title"], std::string(60, 'x') + "…");
    ASSERT_TRUE(send({{"text", "outro"}}).has_value());
    EXPECT_EQ(t.invoke("chat_tree").value()["chats"][0]["title"], std::string(60, 'x') + "…");
}

TEST_F(ChatTurn, a_done_text_replaces_the_deltas) {
    routes.chat(Reply::sse({delta("a"), delta("b"), done("Final")}));
    // The deltas alone would have given "ab".
    EXPECT_EQ(send({{"text", "oi"}}).value()["text"], "Final");
}

TEST_F(ChatTurn, two_turns_on_one_chat_are_both_stored_each_with_its_own_history) {
    auto held = Reply::sse({done("resposta")});
    // The server keeps its answers back until they are released, which makes the two turns overlap
    // for certain.
    held.hold = true;
    routes.chat(held);
    auto a = std::async(std::launch::async, [&] { return send({{"text", "um"}}); });
    // The second turn may start only after the first request has arrived. This fixes which body is
    // which and makes sure that "um" is already stored.
    ASSERT_TRUE(test::eventually([&] { return routes.chat_bodies().size() == 1; }));
    auto b = std::async(std::launch::async, [&] { return send({{"text", "dois"}}); });
    // The second request must arrive while the first is still unanswered, so a lock held for a
    // whole turn on one chat would make this wait fail.
    ASSERT_TRUE(test::eventually([&] { return routes.chat_bodies().size() == 2; }));
    server.release_held();
    ASSERT_TRUE(a.get().has_value());
    ASSERT_TRUE(b.get().has_value());
    auto bodies = routes.chat_bodies();
    // A turn's own message is not in its history, so the first one sends an empty list.
    EXPECT_EQ(bodies[0]["history"], json::array());
    // The second turn sees the first question but no reply to it, because that answer is still
    // held back.
    EXPECT_EQ(bodies[1]["history"], json::array({{{"role", "user"}, {"content", "um"}}}));
    // Two questions and two answers: neither turn overwrote the other.
    EXPECT_EQ(messages().size(), 4u);
}

}  // namespace
}  // namespace zub

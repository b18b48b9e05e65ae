// plugin_ia_abrir, plugin_ia_parar and plugin_ia_parar_todas against the backend's AI route on
// loopback (FakeBackend, real SSE decoding): the events the page receives, in order.
#include <gtest/gtest.h>

#include <thread>

#include "app/startup_hooks.hpp"
#include "auth/token.hpp"
#include "plugins/ia/ia.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/long_ai_answer.hpp"
#include "support/signed_in.hpp"

namespace zub::plugins::ia {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

constexpr std::string_view kRoute = "/api/v1/plugins/crm/ia";
// Only the two fields needed to pass the limits. The remaining lists are filled in when the
// request is read, as the body check in the first test shows.
const json kPedido = {{"agente", "vendas"}, {"mensagem", "oi"}};

// Runs the real commands through an app that is signed in and pointed at a fake backend. Each test
// sets a reply for the route, opens requests and then reads the recorded page events. The requests
// work in the background, so the tests wait on a condition before they check.
class PluginIaTest : public ::testing::Test {
protected:
    // The session is good for an hour, so no token renewal gets in the way. The renewal test signs
    // in again with an expired one.
    PluginIaTest() : app_(test::backend_options(server_)) { test::sign_in_directly(app_, server_.identity(), 3600s); }

    // Answers the canal that marks this request's events, or the error if it was refused. It does
    // not wait for the answer to end, so a test can stop the request meanwhile.
    Result<json> abrir(std::string dono = "p1", json pedido = kPedido) {
        return app_.invoke("plugin_ia_abrir", {{"id", "crm"}, {"dono", dono}, {"pedido", pedido}});
    }
    // The "plugin-ia" events so far, as [evento, dados].
    std::vector<std::pair<std::string, json>> events() {
        // Built afresh from the recorded payloads at each call, so a list taken earlier does not
        // grow. dono lies beside evento and dados in the payload and is not included.
        std::vector<std::pair<std::string, json>> out;
        for (const auto& e : app_.events().named(kPluginIaEvent)) {
            auto payload = json::parse(e.payload);
            out.emplace_back(payload["evento"], payload["dados"]);
        }
        return out;
    }
    // Waits for both the final events and an empty set of live requests. The event alone would not
    // show that the request has been taken off the books, and the count alone would not show that
    // the page was told.
    bool ended(std::size_t finals = 1) {
        return test::eventually([&] {
            std::size_t n = 0;
            for (const auto& [evento, dados] : events()) n += evento == "ia.fim" || evento == "ia.erro";
            return n >= finals && pedidos_vivos(app_.app()) == 0;
        });
    }

    // server_ must stay above app_: members are built in this order and the app's options come
    // from the server. They are destroyed in reverse, so the app goes before the server it talks
    // to.
    test::FakeBackend server_;
    test::TestApp app_;
};

// Every script must end in exactly one final event, ia.fim or ia.erro, after the pieces in the
// order they came.
TEST_F(PluginIaTest, stream_scripts_become_the_page_events) {
    struct Case {
        const char* name;
        Reply reply;
        // The canal is known only once the request is open, so the loop adds it to each expected
        // event.
        std::vector<std::pair<std::string, json>> expected;  // without "canal"
    };
    auto sse = [](std::vector<json> events) { return Reply::sse(events); };
    // An error event does not end the reading: the later delta still reaches the page and the
    // later cost still counts, so ia.erro comes last with custo 1.0. A done with text replaces the
    // joined deltas, while an empty one leaves them, "Olá, " + "mundo". Costs are summed, 0.25 +
    // 0.5 = 0.75, which binary floating point holds exactly. Failures before any event also end in
    // ia.erro, with custo 0.0.
    const Case cases[] = {
        {"two deltas and an empty done",
         sse({{{"type", "delta"}, {"text", "Olá, "}},
              {{"type", "delta"}, {"text", "mundo"}},
              {{"type", "done"}, {"text", ""}}}),
         {{"ia.texto", {{"texto", "Olá, "}}},
          {"ia.texto", {{"texto", "mundo"}}},
          {"ia.fim", {{"texto", "Olá, mundo"}, {"custo", 0.0}}}}},
        {"done text wins, costs add up",
         sse({{{"type", "delta"}, {"text", "a"}},
              {{"type", "usage"}, {"costUsd", 0.25}},
              {{"type", "usage"}, {"costUsd", 0.5}},
              {{"type", "done"}, {"text", "final"}}}),
         {{"ia.texto", {{"texto", "a"}}}, {"ia.fim", {{"texto", "final"}, {"custo", 0.75}}}}},
        {"an error event between deltas",
         sse({{{"type", "delta"}, {"text", "a"}},
              {{"type", "error"}, {"code", "quota"}},
              {{"type", "delta"}, {"text", "b"}},
              {{"type", "usage"}, {"costUsd", 1}}}),
         {{"ia.texto", {{"texto", "a"}}},
          {"ia.texto", {{"texto", "b"}}},
          {"ia.erro", {{"codigo", "quota"}, {"custo", 1.0}}}}},
        {"a draft and client tools",
         sse({{{"type", "tool_draft"}, {"index", 0}, {"name", "f"}, {"delta", "{\"a\""}},
              {{"type", "client_tools"}, {"text", ""}, {"calls", {{{"id", "1"}, {"name", "f"}}}}}}),
         {{"ia.rascunho", {{"indice", 0}, {"nome", "f"}, {"pedaco", "{\"a\""}}},
          {"ia.fim",
           {{"texto", ""},
            {"chamadas", {{{"id", "1"}, {"nome", "f"}, {"argumentos", ""}}}},
            {"resolvidas", json::array()},
            {"custo", 0.0}}}}},
        {"bytes without an event",
         Reply::text("garbage\n\n", 200, "text/event-stream"),
         {{"ia.erro", {{"codigo", "ai_bad_stream"}, {"custo", 0.0}}}}},
        {"an empty body",
         Reply::text("", 200, "text/event-stream"),
         {{"ia.erro", {{"codigo", "ai_empty_answer"}, {"custo", 0.0}}}}},
        {"not an event stream", Reply::json({{"a", 1}}), {{"ia.erro", {{"codigo", "ai_bad_stream"}, {"custo", 0.0}}}}},
        {"404", Reply::empty(404), {{"ia.erro", {{"codigo", "ai_outdated"}, {"custo", 0.0}}}}},
        {"a refusal keeps its code",
         Reply::json({{"error", "plugin_sem_ia"}}, 403),
         {{"ia.erro", {{"codigo", "plugin_sem_ia"}, {"custo", 0.0}}}}},
    };
    for (const auto& c : cases) {
        // The app and server serve all the cases, so the events of the previous one must go before
        // the next request opens.
        app_.events().clear();
        server_.reply("POST", std::string(kRoute), c.reply);
        auto canal = abrir();
        ASSERT_TRUE(canal) << c.name << ": " << canal.error().code;
        ASSERT_TRUE(ended()) << c.name;
        auto got = events();
        std::vector<std::pair<std::string, json>> expected;
        // Copies the pair on purpose: the case is const and the canal has to be written into
        // dados.
        for (auto [evento, dados] : c.expected) {
            dados["canal"] = *canal;
            expected.emplace_back(evento, dados);
        }
        // Compared apart from the whole list so that a wrong canal shows up by itself in the
        // failure.
        for (auto& [evento, dados] : got) EXPECT_EQ(dados["canal"], *canal) << c.name;
        EXPECT_EQ(got, expected) << c.name;
        for (const auto& e : app_.events().named(kPluginIaEvent)) EXPECT_EQ(json::parse(e.payload)["dono"], "p1");
    }
    auto sent = server_.requests_to(kRoute);
    ASSERT_FALSE(sent.empty());
    // The short kPedido goes out in full, with the defaults filled in and the keys sorted.
    EXPECT_EQ(sent.back().body,
              R"({"agente":"vendas","blocos":[],"contexto":[],"ferramentas":[],"historico":[],"mensagem":"oi"})");
}

TEST_F(PluginIaTest, an_answer_past_the_cap_ends_in_ai_bad_stream_without_its_text) {
    server_.reply("POST", std::string(kRoute), test::answer_past_the_cap());
    auto canal = abrir();
    ASSERT_TRUE(canal) << canal.error().code;
    ASSERT_TRUE(ended());
    auto got = events();
    ASSERT_FALSE(got.empty());
    // Pieces may already have reached the page before the cap was hit, so only the last event is
    // fixed.
    EXPECT_EQ(got.back().first, "ia.erro");
    EXPECT_EQ(got.back().second["codigo"], "ai_bad_stream");
    for (const auto& [evento, dados] : got) EXPECT_NE(evento, "ia.fim");
}

// Covers three refusals: a plugin id with capitals, a request that reads well but breaks a limit,
// and one that cannot be read.
TEST_F(PluginIaTest, bad_ids_and_requests_are_refused_before_anything_is_sent) {
    EXPECT_EQ(app_.invoke("plugin_ia_abrir", {{"id", "CRM"}, {"dono", "p"}, {"pedido", kPedido}}).error().code,
              "parametro_invalido");
    // Without mensagem the text defaults to empty and there is no history to answer, so the limits
    // refuse it with the plain code.
    EXPECT_EQ(abrir("p", {{"agente", "vendas"}}).error().code, "parametro_invalido");
    // A null mensagem fails earlier, in the reading, and the reader's own message is passed on
    // after the names of the argument and the command.
    auto bad = abrir("p", {{"agente", "vendas"}, {"mensagem", nullptr}});
    EXPECT_EQ(bad.error().code,
              "invalid args `pedido` for command `plugin_ia_abrir`: invalid type: null, expected a string");
    EXPECT_TRUE(server_.requests_to(kRoute).empty());
    // A refused request must not stay counted as live.
    EXPECT_EQ(pedidos_vivos(app_.app()), 0u);
}

TEST_F(PluginIaTest, a_stop_gives_one_parada_and_closes_the_connection) {
    // The answer is held: the stop comes while the request still waits for the answer's head.
    Reply held = Reply::sse({{{"type", "delta"}, {"text", "a"}}});
    held.hold = true;
    server_.reply("POST", std::string(kRoute), held);
    auto canal = abrir();
    ASSERT_TRUE(canal);
    // Opening returns before the request has reached the server. Without this wait the stop could
    // come before there is a connection to close.
    ASSERT_TRUE(test::eventually([&] { return !server_.requests_to(kRoute).empty(); }));
    // Another page's stop does nothing.
    EXPECT_EQ(app_.invoke("plugin_ia_parar", {{"dono", "p2"}, {"canal", *canal}}), Result<json>(json(nullptr)));
    EXPECT_EQ(pedidos_vivos(app_.app()), 1u);
    EXPECT_EQ(app_.invoke("plugin_ia_parar", {{"dono", "p1"}, {"canal", *canal}}), Result<json>(json(nullptr)));
    // Checked at once, with no waiting: the stop itself takes the request out before it returns.
    EXPECT_EQ(pedidos_vivos(app_.app()), 0u);
    EXPECT_TRUE(server_.wait_client_gone(kRoute));
    server_.release_held();
    // Leaves time for a late event from the released answer, which would make the count below two.
    std::this_thread::sleep_for(200ms);
    auto got = events();
    ASSERT_EQ(got.size(), 1u);
    // Unlike the errors of a finished stream, parada carries no custo.
    EXPECT_EQ(got[0], (std::pair<std::string, json>{"ia.erro", {{"canal", *canal}, {"codigo", "parada"}}}));
    // A stop of a finished request says nothing.
    EXPECT_EQ(app_.invoke("plugin_ia_parar", {{"dono", "p1"}, {"canal", *canal}}), Result<json>(json(nullptr)));
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(PluginIaTest, a_stop_mid_stream_ends_the_wait_for_the_next_piece_and_closes_the_connection) {
    // The first piece at once, the rest a minute later: the task waits for the next piece.
    Reply slow;
    slow.headers.emplace_back("Content-Type", "text/event-stream; charset=utf-8");
    slow.chunks = {"data: " + json{{"type", "delta"}, {"text", "a"}}.dump() + "\n\n",
                   "data: " + json{{"type", "done"}, {"text", "a"}}.dump() + "\n\n"};
    // Far longer than the test should take, so the connection can only close in time if the stop
    // breaks the wait between pieces.
    slow.chunk_delay = 60s;
    server_.reply("POST", std::string(kRoute), slow);
    auto canal = abrir();
    ASSERT_TRUE(canal);
    // The first piece on the page proves that the stream has begun, which sets this case apart
    // from a stop before the head.
    ASSERT_TRUE(test::eventually([&] { return !events().empty(); }));
    EXPECT_EQ(events()[0], (std::pair<std::string, json>{"ia.texto", {{"canal", *canal}, {"texto", "a"}}}));
    ASSERT_EQ(app_.invoke("plugin_ia_parar", {{"dono", "p1"}, {"canal", *canal}}), Result<json>(json(nullptr)));
    EXPECT_TRUE(server_.wait_client_gone(kRoute));
    ASSERT_TRUE(test::eventually([&] { return pedidos_vivos(app_.app()) == 0; }));
    auto got = events();
    ASSERT_EQ(got.size(), 2u);
    // The text already shown stays, and the stop adds one final event after it.
    EXPECT_EQ(got[1], (std::pair<std::string, json>{"ia.erro", {{"canal", *canal}, {"codigo", "parada"}}}));
}

// A stop while the request waits for a token renewal ends that request alone: the renewal runs
// on under the refresh lock, stores its tokens and frees the lock, and a request that waited for
// the same renewal gets its answer with the renewed token.
TEST_F(PluginIaTest, a_stop_during_a_token_renewal_leaves_the_renewal_to_the_other_requests) {
    auto& identity = server_.identity();
    // Ten seconds past its expiry, so both requests below need a renewal before they can be sent.
    test::sign_in_directly(app_, identity, -10s);
    // Keeps the renewal open long enough for the stop to land inside it.
    identity.token_delay = 1500ms;
    server_.reply("POST", std::string(kRoute), Reply::sse({{{"type", "done"}, {"text", "ok"}}}));
    auto stopped = abrir("p1");
    auto other = abrir("p2");
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(other);
    // One token request for two open requests: the second waits for the renewal instead of
    // starting its own.
    ASSERT_TRUE(test::eventually([&] { return identity.token_requests("refresh_token") == 1; }));
    ASSERT_EQ(app_.invoke("plugin_ia_parar", {{"dono", "p1"}, {"canal", *stopped}}), Result<json>(json(nullptr)));

    // Two finals are expected, one for each request, hence the argument.
    ASSERT_TRUE(ended(2));
    EXPECT_FALSE(auth::token_refresh_lock(app_.app()).locked());
    auto got = events();
    ASSERT_EQ(got.size(), 2u);
    // parada comes first because the stop is made while the renewal is still held back, before the
    // other request can be sent.
    EXPECT_EQ(got[0], (std::pair<std::string, json>{"ia.erro", {{"canal", *stopped}, {"codigo", "parada"}}}));
    EXPECT_EQ(got[1], (std::pair<std::string, json>{"ia.fim", {{"canal", *other}, {"texto", "ok"}, {"custo", 0.0}}}));
    // Only the other request reached the route, with the renewed token; the next request finds
    // that token stored and renews nothing.
    auto sent = server_.requests_to(kRoute);
    ASSERT_EQ(sent.size(), 1u);
    identity.token_delay = 0ms;
    app_.events().clear();
    ASSERT_TRUE(abrir("p1"));
    ASSERT_TRUE(ended());
    // Still one after the third request, so the renewed token was stored and reused.
    EXPECT_EQ(identity.token_requests("refresh_token"), 1);
    sent = server_.requests_to(kRoute);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("authorization"), sent[0].header("authorization"));
}

TEST_F(PluginIaTest, a_stop_racing_the_answer_gives_exactly_one_final_event) {
    for (int round = 0; round < 200; ++round) {
        app_.events().clear();
        Reply held = Reply::sse({{{"type", "done"}, {"text", "ok"}}});
        held.hold = true;
        server_.reply("POST", std::string(kRoute), held);
        auto canal = abrir();
        ASSERT_TRUE(canal) << "round " << round << ": " << canal.error().code;
        // The server's record is not cleared between rounds, so round 0 waits for one request and
        // round 7 for the eighth.
        ASSERT_TRUE(
            test::eventually([&] { return server_.requests_to(kRoute).size() > static_cast<std::size_t>(round); }));
        // Frees the answer from a second thread while this one stops the request, so the two ends
        // really compete.
        std::thread release([&] { server_.release_held(); });
        ASSERT_TRUE(app_.invoke("plugin_ia_parar", {{"dono", "p1"}, {"canal", *canal}}));
        release.join();
        ASSERT_TRUE(test::eventually([&] { return pedidos_vivos(app_.app()) == 0; }));
        // A second final event could arrive just after the request is gone, so the count waits a
        // little.
        std::this_thread::sleep_for(20ms);
        std::size_t finals = 0;
        for (const auto& [evento, dados] : events()) finals += evento == "ia.fim" || evento == "ia.erro";
        ASSERT_EQ(finals, 1u) << "round " << round;
    }
}

// Stopping a whole page or every engine ends requests without a parada, unlike the stop of a
// single canal.
TEST_F(PluginIaTest, stopping_a_page_or_reloading_main_cancels_silently) {
    Reply held = Reply::sse({{{"type", "done"}, {"text", "ok"}}});
    held.hold = true;
    server_.reply("POST", std::string(kRoute), held);
    ASSERT_TRUE(abrir("p1"));
    ASSERT_TRUE(abrir("p1"));
    ASSERT_TRUE(abrir("p2"));
    EXPECT_EQ(pedidos_vivos(app_.app()), 3u);
    EXPECT_EQ(app_.invoke("plugin_ia_parar_todas", {{"dono", "p1"}}), Result<json>(json(nullptr)));
    // Both requests of p1 are gone and that of p2 is untouched, so the stop goes by dono.
    EXPECT_EQ(pedidos_vivos(app_.app()), 1u);
    // This hook takes no page and ends what is left, whoever owns it.
    startup::stop_all_plugin_engines(app_.app());
    EXPECT_EQ(pedidos_vivos(app_.app()), 0u);
    server_.release_held();
    std::this_thread::sleep_for(200ms);
    // The answers were released and given time to arrive, so an empty list means that neither the
    // stops nor the late answers told the page anything.
    EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace zub::plugins::ia

// The boards proxy against the fake backend: what goes out (method, address, bearer, body) and
// how each answer comes back (value, null, refusal code), with the log lines of each outcome.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_boards.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Sends board_api calls through a whole app to a fake backend and checks three things: the answer,
// the request that arrived and the log lines written. The constructor does not sign in, so a test
// that expects board traffic must call sign_in() first. Replies are scripted on the boards helper
// before the call. Log checks work on a copy: take_log() has to run after the call and before
// line() is used, or the search finds nothing.
class BoardApi : public ::testing::Test {
protected:
    BoardApi() : t(test::backend_options(server)), boards(server) {}

    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    Result<json> call(json args) { return t.invoke("board_api", std::move(args)); }
    // For calls that must fail. An unexpected success is recorded as a test failure and gives "",
    // so error() is not read from a result that holds a value.
    std::string err(json args) {
        auto r = call(std::move(args));
        EXPECT_FALSE(r.has_value()) << "answered " << (r ? r->dump() : "");
        return r ? "" : r.error().code;
    }
    // Counts by path prefix, so requests to other routes do not disturb a check that nothing was
    // forwarded.
    std::size_t board_requests() {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path.starts_with("/api/v1/boards")) ++n;
        return n;
    }
    // Gives the first record with exactly this message, or null. The pointer refers into records
    // and is stale after the next take_log().
    const log::Record* line(std::string_view message) {
        for (const auto& r : records)
            if (r.message == message) return &r;
        return nullptr;
    }
    void take_log() { records = capture.records(); }
    // The marker text makes a missing field fail a comparison visibly instead of passing for an
    // empty value.
    static std::string field(const log::Record& r, std::string_view name) {
        for (const auto& [k, v] : r.fields)
            if (k == name) return v;
        return "<absent>";
    }

    // Members are built from top to bottom. The capture comes first so that it covers the app's
    // start and outlives its end, and the server comes before the app and the boards helper, which
    // are both built from it.
    log::Capture capture;
    std::vector<log::Record> records;
    test::FakeBackend server;
    test::TestApp t;
    test::FakeBoards boards;
};

TEST_F(BoardApi, forwards_each_method_with_the_bearer_and_answers_the_servers_json) {
    sign_in();
    struct Case {
        std::string method;
        json body;  // null: no body key
        // Without a value, the request must carry neither a body nor a content-type header.
        std::optional<std::string> sent_body;
    };
    // The empty string and false are real JSON values and must be sent as "" in quotes and false.
    // Treating them as an absent body would break the last two cases.
    const Case cases[] = {
        {"GET", nullptr, std::nullopt},
        {"POST", json{{"name", "Quadro"}}, R"({"name":"Quadro"})"},
        {"PATCH", json::array({1, 2}), "[1,2]"},
        {"DELETE", nullptr, std::nullopt},
        {"POST", json(""), R"("")"},
        {"PATCH", json(false), "false"},
    };
    for (const auto& c : cases) {
        // Every round uses the same address, so without this the count of one request below would
        // include earlier rounds.
        server.clear_requests();
        json args{{"method", c.method}, {"path", "/boards/b1?x=1"}};
        if (!c.body.is_null()) args["body"] = c.body;
        auto answer = call(args);
        // The message reads error() only when the assertion fails, so it is not touched on a
        // successful answer.
        ASSERT_TRUE(answer.has_value()) << c.method << ": " << answer.error().code;
        EXPECT_EQ((*answer)["method"], c.method);
        // The answer echoes the request as the server saw it: /boards/b1?x=1 gained the /api/v1
        // prefix and kept its query. The lookup below matches the path without the query.
        EXPECT_EQ((*answer)["path"], "/api/v1/boards/b1?x=1");
        auto sent = server.requests_to("/api/v1/boards/b1");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        EXPECT_TRUE(sent[0].header("authorization").value_or("").starts_with("Bearer ")) << c.method;
        if (c.sent_body) {
            EXPECT_EQ(sent[0].body, *c.sent_body) << c.method;
            EXPECT_EQ(sent[0].header("content-type"), "application/json");
        } else {
            EXPECT_EQ(sent[0].body, "") << c.method;
            EXPECT_FALSE(sent[0].header("content-type").has_value()) << c.method;
        }
    }
}

TEST_F(BoardApi, a_null_body_sends_no_body_even_for_post) {
    sign_in();
    // Here the body key is present and null, while the cases above left it out. Both must send
    // nothing.
    ASSERT_TRUE(call({{"method", "POST"}, {"path", "/boards"}, {"body", nullptr}}).has_value());
    auto sent = server.requests_to("/api/v1/boards");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "");
}

TEST_F(BoardApi, refuses_paths_outside_the_boards_routes_before_the_method_and_sends_nothing) {
    sign_in();
    // Besides near misses of the prefix, these hold dot segments, plain and percent-encoded in
    // mixed case, characters that may not stand raw in a request line, and an address inside the
    // query.
    const std::string paths[] = {"/board",          "/boardsX",
                                 "/Boards/1",       "",
                                 "/boards/a/../b",  "/boards/%2E%2e/x",
                                 "/boards/a\\b",    "/boards/a b",
                                 "/boards/a\rb",    "/boards?u=https://x",
                                 "/plugins/p1/data"};
    for (const auto& p : paths) {
        EXPECT_EQ(err({{"method", "GET"}, {"path", p}}), "caminho_invalido") << p;
        // PUT is itself refused with metodo_invalido, so getting the path's code here shows that
        // the path is checked first.
        EXPECT_EQ(err({{"method", "PUT"}, {"path", p}}), "caminho_invalido") << p;
    }
    EXPECT_EQ(board_requests(), 0u);
    take_log();
    // A refused path leaves no record under this target either, at whatever level.
    for (const auto& r : records) EXPECT_NE(r.target, "zub_desktop_lib::quadros") << r.line;
}

TEST_F(BoardApi, refuses_methods_other_than_the_four_exact_spellings_without_a_token) {
    // There is no sign-in here on purpose. Getting metodo_invalido and not sync_offline shows that
    // the method is checked before a token is needed.
    for (const std::string m : {"PUT", "get", "Post", "HEAD", "", "GET "}) {
        EXPECT_EQ(err({{"method", m}, {"path", "/boards"}}), "metodo_invalido") << m;
    }
    EXPECT_TRUE(server.requests().empty());
    take_log();
    // The missing line confirms that the token step was not reached.
    EXPECT_EQ(line("sem token para falar com os boards"), nullptr);
}

TEST_F(BoardApi, statuses_become_values_or_codes) {
    sign_in();
    struct Case {
        std::string name;
        Reply reply;
        std::optional<json> value;  // none: a failure with `code`
        std::string code;
    };
    // A successful status wins over its body: text that is not JSON, or no text, gives null. For a
    // failure the error field counts only if it is a string, so the number 42 with status 400
    // gives http_400.
    const Case cases[] = {
        {"204", Reply::empty(204), json(nullptr), ""},
        {"200 not JSON", Reply::text("<html>ok</html>"), json(nullptr), ""},
        {"200 empty", Reply::text(""), json(nullptr), ""},
        {"200 array", Reply::json(json::array({1, "a"})), json::array({1, "a"}), ""},
        {"201 object", Reply::json(json{{"id", "b9"}}, 201), json{{"id", "b9"}}, ""},
        {"409 error text", Reply::json(json{{"error", "versao_conflitante"}}, 409), std::nullopt, "versao_conflitante"},
        {"400 error number", Reply::json(json{{"error", 42}}, 400), std::nullopt, "http_400"},
        {"500 HTML", Reply::text("<html>boom</html>", 500, "text/html"), std::nullopt, "http_500"},
        {"401 plain refusal", Reply::json(json{{"error", "unauthorized"}}, 401), std::nullopt, "unauthorized"},
        {"404 plain refusal", Reply::empty(404), std::nullopt, "http_404"},
    };
    for (const auto& c : cases) {
        boards.script(c.reply);
        auto answer = call({{"method", "GET"}, {"path", "/boards/b1"}});
        if (c.value) {
            ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().code;
            EXPECT_EQ(*answer, *c.value) << c.name;
        } else {
            ASSERT_FALSE(answer.has_value()) << c.name << " answered " << answer->dump();
            EXPECT_EQ(answer.error().code, c.code) << c.name;
        }
    }
    // A 401 is only a refusal: the session stays and no event goes out.
    EXPECT_TRUE(t.events().named("auth:session-expired").empty());
}

TEST_F(BoardApi, a_refusal_is_logged_with_status_path_and_code) {
    sign_in();
    boards.script(Reply::json(json{{"error", "sem_permissao"}}, 403));
    EXPECT_EQ(err({{"method", "DELETE"}, {"path", "/boards/b1"}}), "sem_permissao");
    take_log();
    const auto* r = line("o servidor recusou o pedido do board");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level, log::Level::info);
    EXPECT_EQ(r->target, "zub_desktop_lib::quadros");
    EXPECT_EQ(field(*r, "status"), "403");
    // The path is logged as the caller gave it, without the /api/v1 prefix.
    EXPECT_EQ(field(*r, "path"), "/boards/b1");
    EXPECT_EQ(field(*r, "codigo"), "sem_permissao");
}

TEST_F(BoardApi, signed_out_every_method_is_offline) {
    // Method and path are valid here, so the missing token is the one thing left to stop the call.
    for (const std::string m : {"GET", "POST", "PATCH", "DELETE"}) {
        EXPECT_EQ(err({{"method", m}, {"path", "/boards"}}), "sync_offline") << m;
    }
    EXPECT_EQ(board_requests(), 0u);
    take_log();
    const auto* r = line("sem token para falar com os boards");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level, log::Level::debug);
}

TEST_F(BoardApi, no_answer_is_offline_and_logged_with_the_path) {
    sign_in();
    // No body or status is set because the connection is dropped before an answer goes out.
    Reply dropped;
    dropped.fault = Reply::Fault::drop_before_answer;
    boards.script(dropped);
    EXPECT_EQ(err({{"method", "GET"}, {"path", "/boards/b2"}}), "sync_offline");
    take_log();
    const auto* r = line("o pedido do board não chegou ao servidor");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->level, log::Level::debug);
    EXPECT_EQ(field(*r, "path"), "/boards/b2");
}

TEST_F(BoardApi, a_body_cut_off_while_it_is_read_is_null) {
    sign_in();
    // The status arrives before the connection breaks, so the call counts as answered and the
    // unreadable body becomes null. A drop before the answer gives sync_offline instead.
    Reply cut = Reply::json(json{{"elements", std::string(4000, 'x')}});
    cut.fault = Reply::Fault::drop_mid_body;
    boards.script(cut);
    auto answer = call({{"method", "GET"}, {"path", "/boards/b3"}});
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    EXPECT_TRUE(answer->is_null());
}

TEST_F(BoardApi, missing_or_mistyped_method_and_path_are_argument_errors) {
    // Signed in, so that the zero requests at the end cannot be put down to a missing token.
    sign_in();
    // These are messages about the arguments, not short codes, so the test looks for the part that
    // names the key.
    EXPECT_NE(err({{"path", "/boards"}}).find("missing required key method"), std::string::npos);
    EXPECT_NE(err({{"method", "GET"}}).find("missing required key path"), std::string::npos);
    EXPECT_NE(err({{"method", 1}, {"path", "/boards"}}).find("invalid args `method`"), std::string::npos);
    EXPECT_EQ(board_requests(), 0u);
}

}  // namespace
}  // namespace zub

// The group route request against the fake backend: the answer classes and their codes, and the
// move of a meeting into a group with its one upload-and-retry.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "grupos/chamar_grupos.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/co_run.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using grupos::ErroDosGrupos;
using nlohmann::json;
using test::FakeRequest;
using test::Reply;
using Kind = ErroDosGrupos::Kind;

// Each test gets its own backend and a signed-in app. Both helpers run the coroutine on the app's
// runtime and hand back its result, so a test reads like plain calls.
class Grupos : public ::testing::Test {
protected:
    Grupos() : t(test::backend_options(server)) { test::sign_in_directly(t, server.identity(), 3600s); }

    std::expected<json, ErroDosGrupos> get(std::string path) {
        return test::co_run(t.app().runtime().get_executor(),
                            grupos::chamar_grupos(t.app(), http::Method::get, std::move(path), {{"q", "a b"}}));
    }
    std::expected<json, ErroDosGrupos> move(std::string id, std::optional<std::string> group) {
        return test::co_run(t.app().runtime().get_executor(),
                            grupos::mover_reuniao_de_grupo(t.app(), std::move(id), std::move(group)));
    }

    // Declared before t because t's options are built from it, and so destroyed after it.
    test::FakeBackend server;
    test::TestApp t;
};

// 401 is unauthorized whatever the body says. Otherwise a non-empty error text in a failing answer
// is refused with that text. Without one, 404 means outdated and the 500 rows give refused with
// "fetch". That pair is not Kind::fetch, which stands here for a success whose body cannot be
// read. An empty or null error counts as none.
TEST_F(Grupos, answers_map_to_their_codes) {
    struct Case {
        Reply reply;
        std::optional<ErroDosGrupos> error;
    };
    const std::vector<Case> cases = {
        {Reply::json(json{{"groups", json::array()}}), std::nullopt},
        {Reply::json(json{{"error", "x"}}, 401), ErroDosGrupos{Kind::unauthorized, ""}},
        {Reply::json(json{{"error", "grupo_sumiu"}}, 404), ErroDosGrupos{Kind::refused, "grupo_sumiu"}},
        {Reply::json(json{{"error", ""}}, 404), ErroDosGrupos{Kind::outdated, ""}},
        {Reply::text("<html>", 404), ErroDosGrupos{Kind::outdated, ""}},
        {Reply::json(json{{"error", "nome_repetido"}}, 422), ErroDosGrupos{Kind::refused, "nome_repetido"}},
        {Reply::text("oops", 500), ErroDosGrupos{Kind::refused, "fetch"}},
        {Reply::json(json{{"error", nullptr}}, 500), ErroDosGrupos{Kind::refused, "fetch"}},
        {Reply::empty(200), ErroDosGrupos{Kind::fetch, ""}},
    };
    for (const auto& c : cases) {
        // The loop relies on a later reply for the same route replacing the earlier one.
        server.reply("GET", "/api/v1/groups", c.reply);
        auto answer = get("/groups");
        if (!c.error) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, (json{{"groups", json::array()}}));
        } else {
            ASSERT_FALSE(answer.has_value()) << c.reply.status << " " << c.reply.body;
            EXPECT_EQ(answer.error(), *c.error) << c.reply.status << " " << c.reply.body;
        }
    }
    auto sent = server.requests_to("/api/v1/groups");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].query, "q=a+b");
    // A refusal hands on the server's own code; outdated carries no detail, so the kind itself
    // gives the code.
    EXPECT_EQ(grupos::groups_error_code(ErroDosGrupos{Kind::refused, "nome_repetido"}), "nome_repetido");
    EXPECT_EQ(grupos::groups_error_code(ErroDosGrupos{Kind::outdated, ""}), "outdated");
    EXPECT_EQ((ErroDosGrupos{Kind::refused, "x"}.log_text()), "o servidor recusou (x)");
}

// Every route family meets the same answer classes: the group routes (small answers), the
// meeting lists and one meeting's copy (large answers), and the move.
TEST_F(Grupos, every_route_family_maps_the_status_matrix_alike) {
    // method and method_text must name the same method: the first is sent, the second is what the
    // fake backend matches its reply on.
    struct Family {
        const char* name;
        http::Method method;
        const char* method_text;
        std::string path;
        backend::RouteKind kind;
    };
    const std::vector<Family> families{
        {"group list", http::Method::get, "GET", "/groups", backend::RouteKind::small},
        {"group edit", http::Method::patch, "PATCH", "/groups/g", backend::RouteKind::small},
        {"meeting list", http::Method::get, "GET", "/groups/g/meetings", backend::RouteKind::list},
        {"meeting copy", http::Method::get, "GET", "/meetings/m", backend::RouteKind::list},
    };
    struct Case {
        const char* name;
        Reply reply;
        std::optional<ErroDosGrupos> error;
    };
    // The 200 has no effect: the connection is dropped before the answer, which must give
    // Kind::fetch just as an unreadable success does.
    Reply dropped = Reply::empty(200);
    dropped.fault = Reply::Fault::drop_before_answer;
    const std::vector<Case> cases{
        {"2xx JSON", Reply::json(json{{"ok", true}}), std::nullopt},
        {"401", Reply::json(json{{"error", "x"}}, 401), ErroDosGrupos{Kind::unauthorized, ""}},
        {"404 with error", Reply::json(json{{"error", "sumiu"}}, 404), ErroDosGrupos{Kind::refused, "sumiu"}},
        {"404 without error", Reply::json(json::object(), 404), ErroDosGrupos{Kind::outdated, ""}},
        {"2xx not JSON", Reply::text("<html>"), ErroDosGrupos{Kind::fetch, ""}},
        {"2xx empty", Reply::empty(200), ErroDosGrupos{Kind::fetch, ""}},
        {"500 with error", Reply::json(json{{"error", "quebrou"}}, 500), ErroDosGrupos{Kind::refused, "quebrou"}},
        {"500 without error", Reply::text("oops", 500), ErroDosGrupos{Kind::refused, "fetch"}},
        {"no answer", dropped, ErroDosGrupos{Kind::fetch, ""}},
    };
    for (const auto& f : families) {
        for (const auto& c : cases) {
            // chamar_grupos takes the path without /api/v1 and the request arrives with it, so the
            // fake route has to carry the prefix.
            server.reply(f.method_text, "/api/v1" + f.path, c.reply);
            auto answer = test::co_run(t.app().runtime().get_executor(),
                                       grupos::chamar_grupos(t.app(), f.method, f.path, {}, std::nullopt, f.kind));
            if (!c.error) {
                EXPECT_EQ(answer.value(), (json{{"ok", true}})) << f.name << ": " << c.name;
            } else {
                ASSERT_FALSE(answer.has_value()) << f.name << ": " << c.name;
                EXPECT_EQ(answer.error(), *c.error) << f.name << ": " << c.name;
            }
        }
    }
}

// A meeting list may be larger than a small answer's cap (1 MiB).
TEST_F(Grupos, a_meeting_list_may_exceed_the_small_answer_cap) {
    // An entry is 1,000 title bytes plus 21 for its keys and punctuation; 2,100 of them come to
    // about 2.1 million bytes, twice the 1,048,576 of the small cap. RouteKind::list is what
    // allows that size below, and the equal count shows that no entry was lost.
    json meetings = json::array();
    const std::string title(1000, 't');
    for (int i = 0; i < 2100; ++i) meetings.push_back({{"id", "m"}, {"title", title}});  // about 2 MiB
    server.reply("GET", "/api/v1/groups/g/meetings", Reply::json(json{{"meetings", meetings}}));
    auto list = test::co_run(t.app().runtime().get_executor(),
                             grupos::chamar_grupos(t.app(), http::Method::get, "/groups/g/meetings", {}, std::nullopt,
                                                   backend::RouteKind::list));
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)["meetings"].size(), meetings.size());
}

TEST_F(Grupos, a_move_puts_the_meeting_id_in_one_segment_and_sends_the_group_or_null) {
    // The route echoes the request's JSON, so the value that move returns is the body that was
    // sent.
    server.route_prefix("PATCH", "/api/v1/meetings/", [](const FakeRequest& r) { return Reply::json(r.json()); });
    // In a path segment the slash becomes %2F and the space %20, not the + used in queries, so the
    // id cannot spread over two segments.
    EXPECT_EQ(move("a/b c", std::string("g")).value(), (json{{"groupId", "g"}}));
    // No group is sent as an explicit null, not by leaving groupId out.
    EXPECT_EQ(move("m", std::nullopt).value(), (json{{"groupId", nullptr}}));
    EXPECT_EQ(server.requests_to("/api/v1/meetings/a%2Fb%20c", "PATCH").size(), 1u);
    // Encoding leaves dots as they are, and as whole segments . and .. would be resolved as path
    // steps; an empty id would name no meeting. All three are refused as "invalid", and the count
    // below shows that .. was never sent.
    for (const char* id : {"", ".", ".."}) {
        EXPECT_EQ(move(id, std::string("g")).error(), (ErroDosGrupos{Kind::refused, "invalid"})) << id;
    }
    EXPECT_EQ(server.requests_to("/api/v1/meetings/..", "PATCH").size(), 0u);
}

// The order of calls is a PATCH, refused with nao_encontrada, then one upload by POST, which fails
// with 500. The move is then not tried again, and the caller gets the first refusal, not the
// upload's failure.
TEST_F(Grupos, a_failed_upload_after_a_state_refusal_answers_the_first_refusal) {
    Meeting m;
    m.id = "m";
    // Puts the meeting in the local store so that there is something to upload after the refusal.
    ASSERT_TRUE(insert_meeting(*t.app().state<Store>(), m).has_value());
    server.reply("PATCH", "/api/v1/meetings/m", Reply::json(json{{"error", "nao_encontrada"}}, 404));
    server.reply("POST", "/api/v1/meetings/sync", Reply::empty(500));
    log::Capture capture;
    EXPECT_EQ(move("m", std::string("g")).error(), (ErroDosGrupos{Kind::refused, "nao_encontrada"}));
    EXPECT_EQ(server.requests_to("/api/v1/meetings/m", "PATCH").size(), 1u);
    EXPECT_EQ(server.requests_to("/api/v1/meetings/sync", "POST").size(), 1u);
    // Other records may lie around these two, and their order is not checked.
    bool uploading = false, upload_failed = false;
    for (const auto& r : capture.records()) {
        uploading |= r.message == "subindo a reunião antes de mexer no grupo";
        upload_failed |= r.message == "não deu para subir a reunião";
    }
    EXPECT_TRUE(uploading);
    EXPECT_TRUE(upload_failed);
}

// For the move an empty success is enough, whichever of these statuses it has. This differs from
// chamar_grupos, where an empty 200 is Kind::fetch.
TEST_F(Grupos, an_empty_2xx_answer_to_the_move_is_an_acceptance) {
    for (int status : {204, 200, 202}) {
        server.reply("PATCH", "/api/v1/meetings/m", Reply::empty(status));
        auto moved = move("m", std::string("g"));
        EXPECT_TRUE(moved.has_value()) << status;
    }
    // A body that is there but not JSON stays unreadable.
    server.reply("PATCH", "/api/v1/meetings/m", Reply::text("<html>", 200, "text/html"));
    EXPECT_EQ(move("m", std::string("g")).error(), (ErroDosGrupos{Kind::fetch, ""}));
}

// The move and the upload it may need give up after their settings' time-outs (scaled down).
class GruposTimeouts : public ::testing::Test {
protected:
    static test::TestAppOptions options(test::FakeBackend& server) {
        auto o = test::backend_options(server);
        o.settings.group_move_timeout = 200ms;
        o.settings.upload_timeout = 200ms;
        return o;
    }
    GruposTimeouts() : t(options(server)) { test::sign_in_directly(t, server.identity(), 3600s); }
    std::expected<json, ErroDosGrupos> move(std::string id) {
        return test::co_run(t.app().runtime().get_executor(),
                            grupos::mover_reuniao_de_grupo(t.app(), std::move(id), std::string("g")));
    }
    test::FakeBackend server;
    test::TestApp t;
};

// In the first half the move itself is held and ends as Kind::fetch. In the second it is refused
// at once with 409 and the upload that follows is held; its time-out leads back to the first
// refusal, as a failed upload does.
TEST_F(GruposTimeouts, a_held_move_or_upload_ends_within_its_time_out) {
    Reply held = Reply::json(json::object());
    held.hold = true;
    server.reply("PATCH", "/api/v1/meetings/m", held);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(move("m").error(), (ErroDosGrupos{Kind::fetch, ""}));
    // 5 s leaves a slow machine ample room over the 200 ms set here, yet is below the default 15
    // s, so it would catch a setting that is ignored.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    Meeting m;
    m.id = "m";
    ASSERT_TRUE(insert_meeting(*t.app().state<Store>(), m).has_value());
    server.reply("PATCH", "/api/v1/meetings/m", Reply::json(json{{"error", "sem_projeto"}}, 409));
    server.reply("POST", "/api/v1/meetings/sync", held);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(move("m").error(), (ErroDosGrupos{Kind::refused, "sem_projeto"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Reads the build's own settings, not the shortened ones of the fixture above. 32u * 1024 is
// 32,768.
TEST(GruposSettings, the_move_and_upload_time_outs) {
    Settings s = Settings::from_build();
    EXPECT_EQ(s.group_move_timeout, std::chrono::milliseconds(15'000));
    EXPECT_EQ(s.upload_timeout, std::chrono::milliseconds(60'000));
    EXPECT_EQ(s.upload_min_rate, 32u * 1024);
}

}  // namespace
}  // namespace zub

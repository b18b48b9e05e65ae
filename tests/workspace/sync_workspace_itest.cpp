// `sync_workspace` against the fake backend on 127.0.0.1: the mirror rows it writes, the answer,
// the event and the log lines; every failure leaves the previous mirror whole.
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/auth_error.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "storage/meetings.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// The fake backend is given its replies under this path, and the tests look up sent requests by
// it.
constexpr const char* kRoute = "/api/v1/workspace";
// Two layers log under their own targets: the module says what went wrong in detail, the command
// says that the sync failed.
constexpr const char* kWorkspaceTarget = "zub_desktop_lib::workspace";
constexpr const char* kCommandTarget = "zub_desktop_lib::commands::workspace";

// A log line of the workspace module or command: "LEVEL target: message k=v ...".
std::vector<std::string> workspace_lines(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
        // Lines from other parts of the app are left out, so the tests can compare the whole list
        // exactly.
        if (r.target != kWorkspaceTarget && r.target != kCommandTarget) continue;
        // A level other than warn or info shows as "? ", which makes an exact comparison fail
        // instead of hiding the change.
        std::string line = std::string(r.level == log::Level::warn   ? "WARN "
                                       : r.level == log::Level::info ? "INFO "
                                                                     : "? ") +
                           r.target + ": " + r.message;
        for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
        out.push_back(std::move(line));
    }
    return out;
}

// The command's own warning, written once for each failed sync. The text is the error's log text,
// not its code.
std::string failed_line(const std::string& text) {
    return std::string("WARN ") + kCommandTarget + ": sincronização com o IAM falhou error=" + text;
}

// Two clients, two projects; the first project repeats a member, has one id on both sides, a
// member without a usable name and a "people" list that must be dropped.
const char* kWorkspace = R"({
  "configured": true, "version": 7,
  "clients": [
    {"id": "c1", "name": "Acme", "logo": "https://x/logo.png", "context": "varejo", "city": "Recife",
     "state": "PE", "active": true, "extra": [1, 2]},
    {"id": "c2", "name": "Beta", "logo": null, "active": false}
  ],
  "projects": [
    {"id": "p1", "clientId": "c1", "title": "Portal", "context": "ctx", "startDate": "2026-01-10",
     "endDate": null, "done": false, "role": "lead", "client": {"id": "ignored"},
     "people": [{"id": "ghost", "side": "internal", "name": "Fantasma", "active": true}],
     "members": [
       {"userId": "u1", "name": "Ana", "email": "ana@orvane.com.br", "role": "dev"},
       {"userId": "u2", "name": "  ", "email": "bruno@orvane.com.br", "image": "https://x/b.png", "active": false},
       {"userId": "u3", "name": null},
       {"userId": "u1", "name": "Ana Lima", "email": "ana.lima@orvane.com.br", "role": "pm"},
       {"userId": "same", "name": "Interna"}
     ],
     "contacts": [
       {"contactId": "k1", "name": " ", "email": "k@acme.com", "jobTitle": "CEO", "role": "sponsor"},
       {"contactId": "same", "name": "Externa", "active": false}
     ]},
    {"id": "p2", "clientId": "unknown-client", "title": "Migração", "done": true}
  ]
})";

// Runs the real command in a test app whose backend is a local fake. A test usually signs in, sets
// the reply for the route, calls sync(), then compares the three mirror tables, the events and the
// captured log lines.
class SyncWorkspace : public ::testing::Test {
protected:
    SyncWorkspace() : t(test::backend_options(server)) {}

    // The session is good for an hour, so no refresh is due during a test.
    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    Store& store() { return *t.app().state<Store>(); }

    // Every row of one mirror table, each as its quoted columns joined by "|", in key order.
    std::vector<std::string> rows(const std::string& sql) {
        // query_column reads a single column, which is why each query below joins its columns into
        // one text.
        auto out = store().with([&](db::Connection& db) { return db.query_column<std::string>(sql); });
        // A function that returns a value cannot use ASSERT, so a failed query is recorded here
        // and an empty list goes back.
        EXPECT_TRUE(out.has_value());
        return out ? *out : std::vector<std::string>{};
    }
    // quote() turns a NULL into the word NULL. Without it, joining with || would make the whole
    // row NULL as soon as one column was. It also keeps the text '1' apart from the number 1.
    std::vector<std::string> clients() {
        return rows(
            "SELECT quote(id)||'|'||quote(name)||'|'||quote(logo)||'|'||quote(context)||'|'||quote(city)||'|'||"
            "quote(state)||'|'||quote(active) FROM clients ORDER BY id");
    }
    std::vector<std::string> projects() {
        return rows(
            "SELECT quote(id)||'|'||quote(client_id)||'|'||quote(title)||'|'||quote(context)||'|'||"
            "quote(start_date)||'|'||quote(end_date)||'|'||quote(done)||'|'||quote(role) FROM projects ORDER BY id");
    }
    // The order puts side before person, so within a project the 'client' rows come ahead of the
    // 'internal' ones.
    std::vector<std::string> people() {
        return rows(
            "SELECT quote(project_id)||'|'||quote(person_id)||'|'||quote(side)||'|'||quote(name)||'|'||"
            "quote(email)||'|'||quote(job_title)||'|'||quote(role)||'|'||quote(active)||'|'||quote(image) "
            "FROM project_people ORDER BY project_id, side, person_id");
    }
    // A snapshot of all three tables, taken before a failing sync and compared after it.
    std::vector<std::vector<std::string>> mirror() { return {clients(), projects(), people()}; }

    // The answer keeps its key order, so the tests can compare its dump with a literal text.
    Result<Answer> sync() { return t.invoke_ordered("sync_workspace"); }
    // Syncs the main workspace and checks that it landed.
    void sync_main_workspace() {
        // An ASSERT that fails in here ends only this helper, not the test that called it.
        server.reply("GET", kRoute, Reply::text(kWorkspace, 200, "application/json"));
        ASSERT_TRUE(sync().has_value());
        ASSERT_EQ(clients().size(), 2u);
        // Requests and events of this first sync are dropped, so a test's later counts cover only
        // its own calls.
        server.clear_requests();
        t.events().clear();
    }
    std::size_t changed_events() { return t.events().named("meetings:changed").size(); }

    // The server must be declared before the app: members are built in this order and the app's
    // options are made from the server. They are destroyed in reverse, so the backend outlives the
    // app that calls it.
    test::FakeBackend server;
    test::TestApp t;
};

TEST_F(SyncWorkspace, mirrors_clients_projects_and_people_and_answers_the_counts) {
    sign_in();
    server.reply("GET", kRoute, Reply::text(kWorkspace, 200, "application/json"));
    // Capturing starts after signing in, so the lines belong to the sync alone.
    log::Capture capture;
    auto answer = sync();
    ASSERT_TRUE(answer.has_value()) << answer.error().code;
    // The event is out by the time the answer arrives.
    EXPECT_EQ(changed_events(), 1u);
    // The event carries no data; it only says that something changed.
    EXPECT_EQ(t.events().named("meetings:changed")[0].payload, "null");
    EXPECT_EQ(answer->dump(), R"({"clients":2,"projects":2,"configured":true})");

    // One sync makes exactly one request, a GET with no query and no body.
    auto sent = server.requests_to(kRoute);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].query, "");
    EXPECT_EQ(sent[0].body, "");
    // value_or turns a missing header into a failed check instead of a read of an empty optional.
    EXPECT_TRUE(sent[0].header("authorization").value_or("").starts_with("Bearer ey"));

    // Beta sends "logo" as null and leaves out context, city and state; both ways end as NULL.
    EXPECT_EQ(clients(), (std::vector<std::string>{
                             "'c1'|'Acme'|'https://x/logo.png'|'varejo'|'Recife'|'PE'|1",
                             "'c2'|'Beta'|NULL|NULL|NULL|NULL|0",
                         }));
    // p2 names a client that is not in the answer and is stored all the same, so a reader of the
    // mirror cannot count on finding each project's client.
    EXPECT_EQ(projects(), (std::vector<std::string>{
                              "'p1'|'c1'|'Portal'|'ctx'|'2026-01-10'|NULL|0|'lead'",
                              "'p2'|'unknown-client'|'Migração'|NULL|NULL|NULL|1|NULL",
                          }));
    // Five members and two contacts are seven entries but give six rows, because u1 appears twice
    // and the later one wins. "ghost" came in the "people" list and must not show up.
    EXPECT_EQ(people(),
              (std::vector<std::string>{
                  // A blank contact name stays blank; a contact has no image.
                  "'p1'|'k1'|'client'|' '|'k@acme.com'|'CEO'|'sponsor'|1|NULL",
                  // The same id as member and as contact gives one row per side.
                  "'p1'|'same'|'client'|'Externa'|NULL|NULL|NULL|0|NULL",
                  // A member listed twice keeps the later entry.
                  "'p1'|'same'|'internal'|'Interna'|NULL|NULL|NULL|1|NULL",
                  "'p1'|'u1'|'internal'|'Ana Lima'|'ana.lima@orvane.com.br'|NULL|'pm'|1|NULL",
                  // A blank member name takes the e-mail; with neither, the empty name.
                  "'p1'|'u2'|'internal'|'bruno@orvane.com.br'|'bruno@orvane.com.br'|NULL|NULL|0|'https://x/b.png'",
                  "'p1'|'u3'|'internal'|''|NULL|NULL|NULL|1|NULL",
              }));

    // The people count includes the repeat that the rewrite collapsed.
    EXPECT_EQ(workspace_lines(capture),
              (std::vector<std::string>{std::string("INFO ") + kWorkspaceTarget +
                                        ": espelho do IAM atualizado clients=2 projects=2 people=7 configured=true"}));
    // Nothing secret reaches the log.
    EXPECT_EQ(capture.text().find(sent[0].header("authorization")->substr(7)), std::string::npos);
}

TEST_F(SyncWorkspace, a_new_answer_replaces_the_whole_mirror_and_leaves_meetings_alone) {
    sign_in();
    sync_main_workspace();
    Meeting m;
    m.id = "m1";
    m.title = "Reunião";
    m.startedAtMs = 1;
    // The meeting points at a project that the next sync removes.
    m.projectId = "p1";
    ASSERT_TRUE(insert_meeting(store(), m).has_value());

    // This body has no "configured" key, so the answer below says false.
    server.reply("GET", kRoute, Reply::json(json::parse(R"({"clients": [{"id": "c9", "name": "Nova", "active": true}],
        "projects": [{"id": "p9", "clientId": "c9", "title": "Novo", "done": false,
                      "contacts": [{"contactId": "k9", "name": "Kim"}]}]})")));
    auto answer = sync();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->dump(), R"({"clients":1,"projects":1,"configured":false})");
    // c1 and c2 are gone: the sync replaces the rows and does not merge them.
    EXPECT_EQ(clients(), (std::vector<std::string>{"'c9'|'Nova'|NULL|NULL|NULL|NULL|1"}));
    EXPECT_EQ(projects(), (std::vector<std::string>{"'p9'|'c9'|'Novo'|NULL|NULL|NULL|0|NULL"}));
    EXPECT_EQ(people(), (std::vector<std::string>{"'p9'|'k9'|'client'|'Kim'|NULL|NULL|NULL|1|NULL"}));
    // The outer value says the query worked, the inner one that the meeting was found.
    auto kept = meeting_by_id(store(), "m1");
    ASSERT_TRUE(kept.has_value() && kept->has_value());
    // The meeting keeps its project id even though the mirror no longer has a p1.
    EXPECT_EQ((*kept)->projectId, "p1");

    // An empty answer (or "configured" alone) empties the three tables and still tells the screens.
    for (const char* body : {"{}", R"({"configured": false})"}) {
        server.reply("GET", kRoute, Reply::text(body, 200, "application/json"));
        // Cleared on each pass, so the count of 1 belongs to this sync alone.
        t.events().clear();
        auto empty = sync();
        ASSERT_TRUE(empty.has_value()) << body;
        EXPECT_EQ(empty->dump(), R"({"clients":0,"projects":0,"configured":false})");
        // Emptying is a success, unlike the unreadable bodies of the next test, which leave the
        // rows in place.
        EXPECT_EQ(mirror(), (std::vector<std::vector<std::string>>{{}, {}, {}}));
        EXPECT_EQ(changed_events(), 1u);
    }
}

// Answers that break the record rules refuse the whole answer before anything is written.
TEST_F(SyncWorkspace, an_unreadable_answer_fails_with_fetch_and_keeps_the_old_mirror) {
    sign_in();
    sync_main_workspace();
    // The mirror is known to hold rows here, so a sync that wrongly emptied it would show as a
    // difference.
    const auto before = mirror();
    // The required fields of a valid project without its braces. A case appends one broken list to
    // it, so that list is the only reason for the refusal.
    const std::string project = R"("id": "p", "clientId": "c", "title": "t", "done": false)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"duplicate top-level key", R"({"clients": [], "clients": []})"},
        {"duplicate client key", R"({"clients": [{"id": "c", "name": "n", "active": true, "name": "m"}]})"},
        {"duplicate members list", "{\"projects\": [{" + project + R"(, "members": [], "members": []}]})"},
        {"client without active", R"({"clients": [{"id": "c", "name": "n"}]})"},
        {"client id a number", R"({"clients": [{"id": 1, "name": "n", "active": true}]})"},
        {"clients null", R"({"clients": null})"},
        {"configured a text", R"({"configured": "sim"})"},
        {"project without done", R"({"projects": [{"id": "p", "clientId": "c", "title": "t"}]})"},
        {"project without title", R"({"projects": [{"id": "p", "clientId": "c", "done": true}]})"},
        {"member without userId", "{\"projects\": [{" + project + R"(, "members": [{"name": "x"}]}]})"},
        {"member active null", "{\"projects\": [{" + project + R"(, "members": [{"userId": "u", "active": null}]}]})"},
        {"contact without name", "{\"projects\": [{" + project + R"(, "contacts": [{"contactId": "k"}]}]})"},
        {"people with an unknown side",
         "{\"projects\": [{" + project +
             R"(, "people": [{"id": "x", "side": "outro", "name": "n", "active": true}]}]})"},
        {"an array", "[]"},
        {"an HTML page", "<!doctype html><html><body>login</body></html>"},
        {"an empty body", ""},
        {"truncated JSON", R"({"clients": [)"},
    };
    for (const auto& [name, body] : cases) {
        SCOPED_TRACE(name);
        // The status is 200 in every case, so only the body can cause the failure.
        server.reply("GET", kRoute, Reply::text(body, 200, name == "an HTML page" ? "text/html" : "application/json"));
        log::Capture capture;
        auto answer = sync();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, "fetch");
        EXPECT_EQ(mirror(), before);
        // The screens are not told, as nothing in the mirror changed.
        EXPECT_EQ(changed_events(), 0u);
        auto lines = workspace_lines(capture);
        // The module's warning comes first and the command's second; the order is part of the
        // check.
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_TRUE(lines[0].starts_with(std::string("WARN ") + kWorkspaceTarget +
                                         ": projetos vieram num formato inesperado error="))
            << lines[0];
        // The right side is the length of the whole prefix, with the target added to the text
        // around it. Being longer means that some detail follows "error=".
        EXPECT_GT(lines[0].size(), std::string_view("WARN : projetos vieram num formato inesperado error=").size() +
                                       std::string_view(kWorkspaceTarget).size());
        EXPECT_EQ(lines[1], failed_line("não deu para buscar seus projetos"));
    }
}

TEST_F(SyncWorkspace, a_large_answer_ending_in_a_bad_byte_is_logged_as_a_short_excerpt) {
    sign_in();
    // The id runs to 5 * 2^20 = 5242880 letters before the byte 0xff, which cannot occur in UTF-8.
    // The reader therefore fails at the very end, with megabytes of text it could have put in its
    // error.
    const std::string body = "{\"clients\": [{\"id\": \"" + std::string(5u << 20, 'a') + "\xff\"}]}";
    server.reply("GET", kRoute, Reply::text(body, 200, "application/json"));
    log::Capture capture;
    auto answer = sync();
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().code, "fetch");
    // Every captured record is checked, not only those of the workspace targets.
    for (const auto& r : capture.records()) {
        // The failure message is cut to 200 bytes, so a failing run does not print megabytes.
        EXPECT_LT(r.line.size(), 1000u) << r.line.substr(0, 200);
        // An excerpt that repeated the bad byte, or cut a character in half, would fail here.
        EXPECT_TRUE(is_utf8(r.line));
    }
}

// These bodies pass the reader, so the failure comes from the database and the code is
// storage_query, not fetch. A repeated client or project id is an error, unlike a repeated member,
// where the later entry wins.
TEST_F(SyncWorkspace, a_repeated_client_or_project_id_rolls_the_rewrite_back) {
    sign_in();
    sync_main_workspace();
    const auto before = mirror();
    // In the first body the clients clash. In the second the clients are fine and the projects
    // clash, and the first of them has a member, so nothing of that data may remain.
    const std::vector<std::string> bodies = {
        R"({"clients": [{"id": "c", "name": "A", "active": true}, {"id": "c", "name": "B", "active": true}]})",
        R"({"clients": [{"id": "c", "name": "A", "active": true}],
            "projects": [{"id": "p", "clientId": "c", "title": "A", "done": false,
                          "members": [{"userId": "u", "name": "Ana"}]},
                         {"id": "p", "clientId": "c", "title": "B", "done": false}]})",
    };
    for (const auto& body : bodies) {
        server.reply("GET", kRoute, Reply::text(body, 200, "application/json"));
        log::Capture capture;
        auto answer = sync();
        ASSERT_FALSE(answer.has_value()) << body;
        EXPECT_EQ(answer.error().code, "storage_query");
        // The old rows are back in all three tables, so the rewrite is all or nothing.
        EXPECT_EQ(mirror(), before);
        EXPECT_EQ(changed_events(), 0u);
        // No warning of the workspace module and no INFO line: only the command's own warning.
        EXPECT_EQ(workspace_lines(capture),
                  (std::vector<std::string>{failed_line("falha ao ler/gravar no banco local")}));
    }
}

// Answers without a usable body: the status decides the code; a refused body is never read.
TEST_F(SyncWorkspace, statuses_and_dropped_connections_map_to_their_codes) {
    sign_in();
    sync_main_workspace();
    const auto before = mirror();
    const std::string workspace_warn = std::string("WARN ") + kWorkspaceTarget + ": ";
    Reply dropped;
    // The two faults differ in what the client has seen: here no status at all, below a 200
    // followed by a broken body.
    dropped.fault = Reply::Fault::drop_before_answer;
    Reply cut = Reply::text(kWorkspace, 200, "application/json");
    cut.fault = Reply::Fault::drop_mid_body;
    struct Case {
        std::string name;
        Reply reply;
        std::string code;
        std::string line;  ///< the workspace module's warning ("" for none), up to its first field value
    };
    // The 500 case carries a body that would read as an empty workspace. Were it read in spite of
    // the status, the mirror would be wiped. The connection cut in mid-body counts as an
    // unreadable format and not as a network failure.
    const std::vector<Case> cases = {
        {"401", Reply::json(json{{"error", "token"}}, 401), "unauthorized", ""},
        {"404", Reply::text("not found", 404), "outdated",
         workspace_warn + "o backend não tem a rota de projetos — versão antiga no ar"},
        {"500", Reply::json(json{{"clients", json::array()}}, 500), "fetch",
         workspace_warn + "o backend recusou devolver os projetos status=500 Internal Server Error"},
        {"503", Reply::empty(503), "fetch",
         workspace_warn + "o backend recusou devolver os projetos status=503 Service Unavailable"},
        {"403", Reply::text("proibido", 403), "fetch",
         workspace_warn + "o backend recusou devolver os projetos status=403 Forbidden"},
        {"dropped before answering", dropped, "fetch", workspace_warn + "falha de rede ao buscar projetos error="},
        {"dropped mid-body", cut, "fetch", workspace_warn + "projetos vieram num formato inesperado error="},
    };
    // The order matters: the texts are picked by index below, for unauthorized, outdated and
    // fetch.
    const std::string texts[] = {"sessão expirada — entre de novo", "o servidor ainda não tem a rota de projetos",
                                 "não deu para buscar seus projetos"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.reply("GET", kRoute, c.reply);
        log::Capture capture;
        auto answer = sync();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, c.code);
        EXPECT_EQ(mirror(), before);
        EXPECT_EQ(changed_events(), 0u);
        auto lines = workspace_lines(capture);
        const std::string& text = c.code == "unauthorized" ? texts[0] : c.code == "outdated" ? texts[1] : texts[2];
        // A 401 is not logged by the module, so the command's warning stands alone.
        if (c.line.empty()) {
            EXPECT_EQ(lines, (std::vector<std::string>{failed_line(text)}));
            continue;
        }
        ASSERT_EQ(lines.size(), 2u);
        // Only the start is compared, because the text after "error=" depends on the failure.
        EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
        EXPECT_EQ(lines[1], failed_line(text));
    }
}

TEST_F(SyncWorkspace, without_a_token_nothing_is_asked_and_the_answer_is_unauthorized) {
    struct Case {
        std::string name;
        std::function<void()> setup;
        auth::AuthError::Kind token_error;
    };
    // The order matters. The first case needs an app nobody has signed in to, and the second
    // leaves a session behind. Both give the same code to the caller; only the logged reason
    // differs.
    const std::vector<Case> cases = {
        {"nobody signed in", [] {}, auth::AuthError::Kind::Keychain},
        {"stale token without refresh token",
         [this] { test::sign_in_directly(t, server.identity(), -120s, /*with_refresh=*/false); },
         auth::AuthError::Kind::SessionExpired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The stale session is made with a lifetime of -120 s, so it has already run out, and
        // without a refresh token it cannot be renewed.
        c.setup();
        server.clear_requests();
        log::Capture capture;
        auto answer = sync();
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().code, "unauthorized");
        // The token is obtained before the request is made, so a failure there sends nothing to
        // the route.
        EXPECT_TRUE(server.requests_to(kRoute).empty());
        EXPECT_EQ(changed_events(), 0u);
        auto lines = workspace_lines(capture);
        // The module names the exact token error, while the command logs the same expired-session
        // text in both cases.
        EXPECT_EQ(lines, (std::vector<std::string>{
                             std::string("WARN ") + kWorkspaceTarget +
                                 ": sem token de identidade para buscar projetos error=" +
                                 auth::AuthError::of(c.token_error).log_text(),
                             failed_line("sessão expirada — entre de novo"),
                         }));
    }
    // The stale session without a refresh token was expired by the token getter, not by us.
    EXPECT_EQ(t.events().named("auth:session-expired").size(), 1u);
}

}  // namespace
}  // namespace zub

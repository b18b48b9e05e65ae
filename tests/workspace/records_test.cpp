/*
 * Checks how the workspace answer is turned from JSON text into records and back, with no network
 * or database involved. read_payload accepts or refuses the body as a whole and leaves projects in
 * a raw form; project_from_raw then consumes one raw project and joins its members and contacts
 * into a single list of people. The writing functions are compared as text, so key order and
 * explicit nulls are part of what is fixed. The error codes and log texts are fixed too, since the
 * sync command's answer and log lines are built on them.
 */
#include <gtest/gtest.h>

#include "workspace/records.hpp"

namespace zub::workspace {
namespace {

TEST(WorkspacePayload, reads_clients_projects_and_people_in_order) {
    auto payload = read_payload(R"({
      "configured": true, "extra": {"x": 1},
      "clients": [{"id": "c1", "name": "Cli", "logo": null, "active": false, "unknown": 5}],
      "projects": [{
        "id": "p1", "clientId": "c1", "title": "Proj", "done": false, "startDate": "2026-01-01",
        "client": {"id": "ignored"},
        "people": [{"id": "x", "side": "client", "name": "Dropped", "active": true}],
        "members": [{"userId": "u1", "name": "  Ana  "}, {"userId": "u2", "name": "   ", "email": "b@x.com", "active": false}],
        "contacts": [{"contactId": "k1", "name": " ", "jobTitle": "CEO"}]
      }]})");
    ASSERT_TRUE(payload) << payload.error();
    EXPECT_TRUE(payload->configured);
    ASSERT_EQ(payload->clients.size(), 1u);
    EXPECT_FALSE(payload->clients[0].active);
    EXPECT_EQ(payload->clients[0].logo, std::nullopt);
    // The raw project is moved from, so payload->projects[0] must not be read afterwards.
    auto project = project_from_raw(std::move(payload->projects[0]));
    // Two members and then one contact make three. The "people" list and the "client" object in
    // the body are dropped, so "Dropped" is not among them.
    ASSERT_EQ(project.people.size(), 3u);
    EXPECT_EQ(project.people[0].name, "  Ana  ");  // kept as sent
    EXPECT_EQ(project.people[0].side, PersonSide::internal);
    EXPECT_TRUE(project.people[0].active);         // absent gives true
    EXPECT_EQ(project.people[1].name, "b@x.com");  // blank name takes the e-mail
    EXPECT_FALSE(project.people[1].active);
    EXPECT_EQ(project.people[1].jobTitle, std::nullopt);
    EXPECT_EQ(project.people[2].name, " ");  // a contact's blank name stays
    EXPECT_EQ(project.people[2].image, std::nullopt);
    EXPECT_EQ(project.people[2].jobTitle, "CEO");
    EXPECT_FALSE(project.client);
}

// Missing keys take defaults, and white space around the object is accepted.
TEST(WorkspacePayload, an_empty_object_is_an_empty_workspace) {
    auto payload = read_payload(" {} ");
    ASSERT_TRUE(payload);
    EXPECT_FALSE(payload->configured);
    EXPECT_TRUE(payload->clients.empty());
    EXPECT_TRUE(payload->projects.empty());
}

// Absent and null differ: a body without "clients" is fine, while "clients": null is refused. One
// bad entry deep in a list spoils the whole body, as does text after the closing brace.
TEST(WorkspacePayload, breaking_any_rule_makes_the_whole_answer_unreadable) {
    const char* bad[] = {
        R"({"clients": null})",
        R"({"clients": [{"id": "c", "name": "n"}]})",                                  // active required
        R"({"clients": [{"id": "c", "name": "n", "active": true, "active": true}]})",  // key twice
        R"({"clients": [{"id": 1, "name": "n", "active": true}]})",
        R"({"projects": [{"id": "p", "clientId": "c", "title": "t"}]})",  // done required
        R"({"projects": [{"id": "p", "clientId": "c", "title": "t", "done": false, "members": null}]})",
        R"({"projects": [{"id": "p", "clientId": "c", "title": "t", "done": false, "members": [{"name": "x"}]}]})",
        R"({"projects": [{"id": "p", "clientId": "c", "title": "t", "done": false,
            "people": [{"id": "x", "side": "other", "name": "n", "active": true}]}]})",
        R"({"configured": null})",
        R"({"configured": "yes"})",
        R"([])",
        R"(<html></html>)",
        "",
        R"({} {})",
    };
    for (const char* body : bad) EXPECT_FALSE(read_payload(body)) << body;
}

TEST(WorkspaceJson, writes_every_key_in_order_with_nulls) {
    Project p;
    p.id = "p";
    p.clientId = "c";
    p.title = "T";
    // The values are positional: id, name, email, jobTitle, role, active. A contact carries no
    // image, so that key is written as null.
    p.people.push_back(person_from_contact({"k", "Kay", std::nullopt, "Dev", std::nullopt, true}));
    EXPECT_EQ(project_to_json(p).dump(),
              R"({"id":"p","clientId":"c","title":"T","context":null,"startDate":null,"endDate":null,"done":false,)"
              R"("role":null,"people":[{"id":"k","side":"client","name":"Kay","email":null,"image":null,)"
              R"("jobTitle":"Dev","role":null,"active":true}],"client":null})");
    Client c{"c", "Cli", std::nullopt, "ctx", std::nullopt, std::nullopt, true};
    EXPECT_EQ(client_to_json(c).dump(),
              R"({"id":"c","name":"Cli","logo":null,"context":"ctx","city":null,"state":null,"active":true})");
    // The answer holds counts, not the records themselves.
    EXPECT_EQ(workspace_sync_to_json(0, 0, false).dump(), R"({"clients":0,"projects":0,"configured":false})");
}

// Both sets are fixed literally: callers see the code, and the log line carries the text.
TEST(WorkspaceError, codes_and_texts) {
    EXPECT_EQ(WorkspaceError::unauthorized().code(), "unauthorized");
    EXPECT_EQ(WorkspaceError::fetch().code(), "fetch");
    EXPECT_EQ(WorkspaceError::outdated().code(), "outdated");
    EXPECT_EQ(WorkspaceError::of_storage(StorageError::query).code(), "storage_query");
    EXPECT_EQ(WorkspaceError::outdated().log_text(), "o servidor ainda não tem a rota de projetos");
    EXPECT_EQ(WorkspaceError::fetch().log_text(), "não deu para buscar seus projetos");
}

}  // namespace
}  // namespace zub::workspace

// The meeting-type commands, the classification of a meeting by type and project, and the
// project listing, against real SQLite files and the fake backend's type and room routes.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/speakers.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_meeting_types.hpp"
#include "support/fake_rooms.hpp"
#include "support/recording_room.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Requests to one type go below this path with the id as a further segment, so a lookup by this
// exact path covers refreshes and creations, while updates and deletions are looked for under the
// longer path.
constexpr std::string_view kCollection = "/api/v1/meeting-types";

Person person(std::string id, PersonSide side, std::string name, std::optional<std::string> email = {}) {
    Person p;
    p.id = std::move(id);
    p.side = side;
    p.name = std::move(name);
    p.email = std::move(email);
    return p;
}

json type(std::string id, std::string name, std::int64_t sort = 0) {
    return json{{"id", std::move(id)}, {"name", std::move(name)}, {"sort", sort}};
}

// Each test gets its own backend, app and fakes. A command runs in the app and talks to the fake
// backend, and the test then compares three things: the requests the server received, the rows in
// the local store and the events sent to the interface. The server member has to stay declared
// first, because the app's options and both fakes are built from it, and members are constructed
// in declaration order and destroyed in reverse.
class MeetingTypes : public ::testing::Test {
protected:
    MeetingTypes() : t(test::backend_options(server)), types(server), rooms(server) {}

    void sign_in() { test::sign_in_directly(t, server.identity(), 3600s); }
    Store& store() { return *t.app().state<Store>(); }
    // The row is inserted before the room is attached, since the room is set on an existing
    // meeting by its id. The title is built from m.id because the id argument has already been
    // moved from. A failed assertion here leaves this helper but not the calling test.
    void add(std::string id, std::optional<std::string> type_id = std::nullopt,
             std::optional<std::string> room = std::nullopt) {
        Meeting m;
        m.id = std::move(id);
        m.title = "Reunião " + m.id;
        m.startedAtMs = 1;
        m.meetingTypeId = std::move(type_id);
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), m.id, *room).has_value());
        }
    }
    // Unwraps twice, first the result of the query and then the optional row, so it is meant for
    // ids that the test has already inserted.
    Meeting row(const std::string& id) { return meeting_by_id(store(), id).value().value(); }
    // Keeps the order in which the store returns the types, so a comparison with this list checks
    // the sorting as well as the content.
    std::vector<std::string> mirror_ids() {
        std::vector<std::string> ids;
        // The result is held in a named variable because the loop walks over a value inside it.
        // Looping directly over value() of the temporary could leave the loop with a destroyed
        // object.
        auto mirror = all_meeting_types(store());
        for (const auto& t : mirror.value()) ids.push_back(t.id);
        return ids;
    }
    json ok(const std::string& name, json args = json::object()) { return t.ok(name, std::move(args)); }
    std::string err(const std::string& name, json args = json::object()) { return t.error_code(name, std::move(args)); }
    // Counts from the start of the app, not from the last command. Tests therefore either note the
    // count before acting or expect a running total.
    std::size_t changed() { return t.events().named("meetings:changed").size(); }
    // Fills the mirror with types "a" and "b" through the command.
    void mirror_two() {
        // The refresh replaces the whole mirror, so this also resets a mirror that an earlier loop
        // pass has changed. It emits one meetings:changed event, which tests that count events
        // have to include.
        types.set_types(json::array({type("a", "A"), type("b", "B")}));
        ok("sync_meeting_types");
        ASSERT_EQ(mirror_ids(), (std::vector<std::string>{"a", "b"}));
    }

    test::FakeBackend server;
    test::TestApp t;
    test::FakeMeetingTypes types;
    test::FakeRooms rooms;
};

// --- the mirror ----------------------------------------------------------------------------------

TEST_F(MeetingTypes, a_refresh_answers_the_servers_order_with_defaults_and_the_listing_sorts) {
    sign_in();
    // The input covers three situations: a type with little more than a name, a type with every
    // field and a partly filled section, and a type whose sort value would put it first although
    // the server sends it last.
    types.set_types(json::parse(R"([
        {"id":"z","name":"zeta","sort":1,"extra":{"ignored":true}},
        {"id":"B","name":"Beta","parentId":"z","icon":"i","color":"#fff","context":"c","bestPractices":"bp",
         "copilotPrompt":"cp","sections":[{"title":"Pauta","instructions":"x","more":1},{"title":"Fim"}],
         "active":false,"sort":1},
        {"id":"a","name":"alfa","sort":-5}])"));
    log::Capture capture;
    // The ordered form keeps the keys as the command wrote them, which the text comparisons below
    // depend on.
    auto answer = t.invoke_ordered("sync_meeting_types");
    ASSERT_TRUE(answer.has_value());
    // Absent fields are filled in: null for the parent, icon and color, empty text for the
    // prompts, no sections, and active as true. The unknown key "extra" is dropped.
    EXPECT_EQ((*answer)[0].dump(),
              R"({"id":"z","parentId":null,"name":"zeta","context":"","bestPractices":"","copilotPrompt":"",)"
              R"("icon":null,"color":null,"sections":[],"active":true,"sort":1})");
    EXPECT_EQ((*answer)[1]["sections"].dump(),
              R"([{"title":"Pauta","instructions":"x"},{"title":"Fim","instructions":""}])");
    // The refresh answers in the server's order, so "a" stays third in spite of its sort value of
    // -5. The listing further down puts the same type first.
    EXPECT_EQ((*answer)[2]["id"], "a");
    EXPECT_EQ(changed(), 1u);
    EXPECT_NE(capture.text().find("tipos=3"), std::string::npos) << capture.text();
    EXPECT_EQ(server.requests_to(kCollection, "GET").back().header("authorization").value_or("").substr(0, 7),
              "Bearer ");

    // The listing reads only the mirror: sort, then name in byte order (upper case first).
    server.clear_requests();
    auto listed = ok("list_meeting_types");
    std::vector<std::string> order;
    for (const auto& t : listed) order.push_back(t["id"]);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "B", "z"}));
    EXPECT_EQ(listed[1]["active"], false);
    EXPECT_EQ(listed[1]["parentId"], "z");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(MeetingTypes, the_collection_reads_as_an_array_or_a_types_object_and_nothing_else) {
    sign_in();
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::vector<std::string>> mirror;  // none: "fetch" and the mirror stays
    };
    // An empty list is a valid answer and empties the mirror, both as [] and as an empty "types"
    // array. An object with no "types" array is refused, because reading it as empty would wipe
    // the local types. One bad entry refuses the whole answer.
    const std::vector<Case> cases = {
        {"bare array", R"([{"id":"x","name":"X"}])", std::vector<std::string>{"x"}},
        {"types object", R"({"types":[{"id":"y","name":"Y"}],"other":1})", std::vector<std::string>{"y"}},
        {"empty types", R"({"types":[]})", std::vector<std::string>{}},
        {"object without types", R"({})", std::nullopt},
        {"types null", R"({"types":null})", std::nullopt},
        {"type without name", R"([{"id":"x"}])", std::nullopt},
        {"context null", R"([{"id":"x","name":"X","context":null}])", std::nullopt},
        {"sort not an integer", R"([{"id":"x","name":"X","sort":1.5}])", std::nullopt},
        {"active as text", R"([{"id":"x","name":"X","active":"yes"}])", std::nullopt},
        {"section without title", R"([{"id":"x","name":"X","sections":[{"instructions":"i"}]}])", std::nullopt},
        {"key twice", R"([{"id":"x","name":"X","name":"Y"}])", std::nullopt},
        {"trailing text", R"([] [])", std::nullopt},
        {"empty body", "", std::nullopt},
        {"not json", "<html>", std::nullopt},
        {"empty array", "[]", std::vector<std::string>{}},
    };
    for (const auto& c : cases) {
        // Accepted cases replace the mirror, so every pass starts again from "a" and "b". The
        // event count is read after this call because the call itself emits an event.
        mirror_two();
        const auto events = changed();
        types.script("GET", Reply::text(c.body, 200, "application/json"));
        log::Capture capture;
        if (c.mirror) {
            ok("sync_meeting_types");
            EXPECT_EQ(mirror_ids(), *c.mirror) << c.name;
            EXPECT_EQ(changed(), events + 1) << c.name;
        } else {
            EXPECT_EQ(err("sync_meeting_types"), "fetch") << c.name;
            EXPECT_TRUE(capture.has("tipos vieram num formato inesperado")) << c.name;
            EXPECT_EQ(mirror_ids(), (std::vector<std::string>{"a", "b"})) << c.name;
            EXPECT_EQ(changed(), events) << c.name;
        }
        // Removes the scripted answer. Otherwise mirror_two at the top of the next pass would
        // receive this case's body instead of the two types.
        types.script("GET", std::nullopt);
    }
}

TEST_F(MeetingTypes, a_repeated_id_rolls_the_mirror_back) {
    sign_in();
    mirror_two();
    // The list is well formed, so it passes the reading step and fails when stored, which is why
    // the code is "storage_query" and not "fetch". The first two entries are valid on their own,
    // yet neither may remain in the mirror afterwards.
    types.set_types(json::array({type("x", "X"), type("y", "Y"), type("x", "X again")}));
    const auto events = changed();
    EXPECT_EQ(err("sync_meeting_types"), "storage_query");
    EXPECT_EQ(mirror_ids(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(changed(), events);
}

// --- refusals --------------------------------------------------------------------------------------

TEST_F(MeetingTypes, outdated_only_on_the_collection_and_refusals_carry_the_servers_error) {
    sign_in();
    mirror_two();
    struct Case {
        const char* name;
        std::string method;  // the route whose answer is scripted
        std::string command;
        json args;
        Reply reply;
        std::string code;
    };
    const json update = {{"id", "a"}, {"input", {{"name", "A2"}}}};
    const json remove = {{"id", "a"}};
    const json create = {{"input", {{"name", "Novo"}}}};
    // A 404 on the collection path means that the route does not exist and gives "outdated",
    // whatever the body says. A 404 on a single type is treated like other refusals: a non-empty
    // "error" text becomes the code as it stands, and an empty, absent or non-text one gives
    // "fetch". A 401 gives "unauthorized". A 200 whose body is not JSON also counts as a failure,
    // unlike an empty body.
    const std::vector<Case> cases = {
        {"refresh 404", "GET", "sync_meeting_types", json::object(), Reply::json(json{{"error", "x"}}, 404),
         "outdated"},
        {"create 404", "POST", "create_meeting_type", create, Reply::empty(404), "outdated"},
        {"update 404 with error", "PATCH", "update_meeting_type", update, Reply::json(json{{"error", "sumiu"}}, 404),
         "sumiu"},
        {"update 404 empty", "PATCH", "update_meeting_type", update, Reply::empty(404), "fetch"},
        {"delete 404 with error", "DELETE", "delete_meeting_type", remove, Reply::json(json{{"error", "sumiu"}}, 404),
         "sumiu"},
        {"refusal text unchanged", "POST", "create_meeting_type", create,
         Reply::json(json{{"error", "Nome já existe"}}, 409), "Nome já existe"},
        {"empty error", "PATCH", "update_meeting_type", update, Reply::json(json{{"error", ""}}, 400), "fetch"},
        {"no error key", "PATCH", "update_meeting_type", update, Reply::json(json{{"message", "m"}}, 422), "fetch"},
        {"error not text", "PATCH", "update_meeting_type", update, Reply::json(json{{"error", 5}}, 400), "fetch"},
        {"refusal not json", "DELETE", "delete_meeting_type", remove, Reply::text("Bad Gateway", 502), "fetch"},
        {"401", "POST", "create_meeting_type", create, Reply::empty(401), "unauthorized"},
        {"401 on refresh", "GET", "sync_meeting_types", json::object(), Reply::empty(401), "unauthorized"},
        {"change answer not json", "POST", "create_meeting_type", create, Reply::text("ok", 200), "fetch"},
        {"dropped", "PATCH", "update_meeting_type", update, test::FakeRooms::dropped(), "fetch"},
    };
    for (const auto& c : cases) {
        types.script(c.method, c.reply);
        // Drops the refresh made by mirror_two and the requests of earlier passes, so the check
        // for a GET below sees just this command.
        server.clear_requests();
        const auto events = changed();
        log::Capture capture;
        EXPECT_EQ(err(c.command, c.args), c.code) << c.name;
        EXPECT_EQ(mirror_ids(), (std::vector<std::string>{"a", "b"})) << c.name;
        EXPECT_EQ(changed(), events) << c.name;
        // Compares two booleans, so the log line has to appear for "outdated" and has to be absent
        // for every other code.
        EXPECT_EQ(capture.has("o backend não tem a rota de tipos — versão antiga no ar"), c.code == "outdated")
            << c.name;
        if (c.method != "GET") {
            // A failed change is never followed by a refresh.
            EXPECT_TRUE(server.requests_to(kCollection, "GET").empty()) << c.name;
        }
        types.script(c.method, std::nullopt);
    }
}

TEST_F(MeetingTypes, without_a_session_nothing_is_sent) {
    // No sign_in call comes before this, so the commands run without an identity token and have to
    // stop before they reach the network.
    log::Capture capture;
    EXPECT_EQ(err("sync_meeting_types"), "unauthorized");
    EXPECT_EQ(err("create_meeting_type", {{"input", json::object()}}), "unauthorized");
    EXPECT_TRUE(capture.has("sem token de identidade para falar de tipos"));
    EXPECT_TRUE(server.requests_to(kCollection).empty());
}

// --- changes -------------------------------------------------------------------------------------

TEST_F(MeetingTypes, changes_go_to_the_backend_then_the_mirror_follows) {
    sign_in();
    mirror_two();
    // The sort value of -1 places the new type ahead of "a" and "b", which both have 0. This is
    // what makes "d" the first entry in the mirror and lets the update below be read at index 0.
    const json input = {{"name", "Daily"}, {"id", "d"}, {"sort", -1}};
    auto created = ok("create_meeting_type", {{"input", input}});
    EXPECT_EQ(server.requests_to(kCollection, "POST").back().json(), input);  // forwarded unchanged
    EXPECT_EQ(created.size(), 3u);
    EXPECT_EQ(mirror_ids(), (std::vector<std::string>{"d", "a", "b"}));

    ok("update_meeting_type", {{"id", "d"}, {"input", {{"name", "Diária"}}}});
    EXPECT_EQ(all_meeting_types(store()).value()[0].name, "Diária");

    auto left = ok("delete_meeting_type", {{"id", "a"}});
    EXPECT_EQ(left.size(), 2u);
    EXPECT_EQ(mirror_ids(), (std::vector<std::string>{"d", "b"}));
    // One event comes from mirror_two and one from each of the three changes, 1 + 3 = 4.
    EXPECT_EQ(changed(), 4u);
}

TEST_F(MeetingTypes, an_empty_2xx_answer_to_a_change_is_success_and_refreshes_the_mirror) {
    sign_in();
    mirror_two();
    // "c" is added on the server alone after the mirror was filled, so it can reach the mirror
    // only through a new refresh.
    types.set_types(json::array({type("a", "A"), type("b", "B"), type("c", "C")}));
    for (const auto& [method, command, args] : std::vector<std::tuple<std::string, std::string, json>>{
             {"POST", "create_meeting_type", {{"input", json::object()}}},
             {"PATCH", "update_meeting_type", {{"id", "a"}, {"input", json::object()}}},
             {"DELETE", "delete_meeting_type", {{"id", "a"}}}}) {
        // The scripted reply answers in place of the fake's own handling, so the server list is
        // not altered. That is why deleting "a" still leaves three types. Later passes already
        // find "c" in the mirror, and there the event count shows that the refresh ran again.
        types.script(method, Reply::empty(method == "PATCH" ? 200 : 204));
        const auto events = changed();
        EXPECT_EQ(ok(command, args).size(), 3u) << command;
        EXPECT_EQ(mirror_ids(), (std::vector<std::string>{"a", "b", "c"})) << command;
        EXPECT_EQ(changed(), events + 1) << command;
        types.script(method, std::nullopt);
    }
}

TEST_F(MeetingTypes, a_type_id_is_one_encoded_segment) {
    sign_in();
    types.set_types(json::array({type("a/b c?d", "Estranho")}));
    ok("update_meeting_type", {{"id", "a/b c?d"}, {"input", {{"name", "Novo"}}}});
    ok("delete_meeting_type", {{"id", "a/b c?d"}});
    EXPECT_EQ(types.changed_ids(), (std::vector<std::string>{"a/b c?d", "a/b c?d"}));
    // The slash becomes %2F, the space %20 and the question mark %3F. Left as they are, the slash
    // would split the id into two segments and the question mark would start a query.
    EXPECT_EQ(server.requests_to("/api/v1/meeting-types/a%2Fb%20c%3Fd", "PATCH").size(), 1u);
    EXPECT_TRUE(types.types().empty());

    server.clear_requests();
    // These ids cannot stand as a path segment. An empty one would address the collection itself,
    // and "." and ".." are resolved away under the usual URL rules, so the request would reach
    // another path. They are refused before anything is sent.
    for (const char* id : {"", ".", ".."}) {
        EXPECT_EQ(err("update_meeting_type", {{"id", id}, {"input", json::object()}}), "invalid") << id;
        EXPECT_EQ(err("delete_meeting_type", {{"id", id}}), "invalid") << id;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(MeetingTypes, a_type_in_use_here_is_not_deleted_but_its_parent_is) {
    sign_in();
    types.set_types(json::parse(R"([{"id":"pai","name":"Pai"},{"id":"filho","name":"Filho","parentId":"pai"}])"));
    ok("sync_meeting_types");
    // The check for use looks at the meetings stored here, so one local meeting with this type is
    // enough to refuse the deletion without asking the backend.
    add("m", "filho");
    log::Capture capture;
    EXPECT_EQ(err("delete_meeting_type", {{"id", "filho"}}), "tipo_em_uso");
    EXPECT_TRUE(capture.has("tipo em uso, exclusão recusada"));
    EXPECT_NE(capture.text().find("reunioes=1"), std::string::npos) << capture.text();
    EXPECT_TRUE(types.changed_ids().empty());

    // Being the parent of another type does not count as use. No meeting has "pai" as its type, so
    // the deletion goes through and the child stays in the mirror.
    ok("delete_meeting_type", {{"id", "pai"}});
    EXPECT_EQ(types.changed_ids(), (std::vector<std::string>{"pai"}));
    EXPECT_EQ(mirror_ids(), (std::vector<std::string>{"filho"}));
}

TEST_F(MeetingTypes, arguments_of_the_wrong_kind_are_refused_before_any_request) {
    sign_in();
    // Just a non-empty code is required here, so the wording of argument errors can change without
    // breaking this test.
    EXPECT_NE(err("create_meeting_type"), "");
    EXPECT_NE(err("update_meeting_type", {{"id", 5}, {"input", json::object()}}), "");
    EXPECT_NE(err("delete_meeting_type"), "");
    EXPECT_TRUE(server.requests().empty());
}

// --- classification of one meeting -------------------------------------------------------------------

TEST_F(MeetingTypes, a_meeting_without_a_room_is_classified_here) {
    add("m");
    std::vector<std::string> sent;
    // Registers a live room for the meeting inside the app and collects in "sent" the messages it
    // is given. The meeting row itself has no room id, so the change is stored locally and no
    // session is needed.
    ASSERT_TRUE(test::record_live_room(t.app(), "m", sent));

    // "t1" is in no mirror, and it is stored all the same. The project id below is treated alike,
    // so a classification does not depend on the mirror being up to date.
    EXPECT_TRUE(ok("set_meeting_type", {{"meetingId", "m"}, {"typeId", "t1"}}).is_null());
    EXPECT_EQ(row("m").meetingTypeId, "t1");
    EXPECT_EQ(sent, (std::vector<std::string>{R"({"reclassified":true,"type":"meeting"})"}));
    ok("set_meeting_type", {{"meetingId", "m"}, {"typeId", nullptr}});
    EXPECT_EQ(row("m").meetingTypeId, std::nullopt);

    EXPECT_TRUE(ok("set_meeting_project", {{"meetingId", "m"}, {"projectId", "p-não-espelhado"}}).is_null());
    EXPECT_EQ(row("m").projectId, "p-não-espelhado");
    // Leaving the argument out clears the project, just as an explicit null clears the type above.
    ok("set_meeting_project", {{"meetingId", "m"}});
    EXPECT_EQ(row("m").projectId, std::nullopt);
    EXPECT_EQ(sent.size(), 2u);  // the project change sends no room message
    // Two type changes and two project changes give four events, while the room received two
    // messages.
    EXPECT_EQ(changed(), 4u);
    EXPECT_TRUE(server.requests().empty());

    log::Capture capture;
    EXPECT_EQ(err("set_meeting_type", {{"meetingId", "nada"}, {"typeId", "t"}}), "not_found");
    // This has to be checked before the project command runs, because both share one capture. An
    // unknown meeting gives the same code in both commands, but just the project command logs it
    // as a failed database operation.
    EXPECT_FALSE(capture.has("operação de banco falhou"));
    EXPECT_EQ(err("set_meeting_project", {{"meetingId", "nada"}, {"projectId", "p"}}), "not_found");
    EXPECT_TRUE(capture.has("operação de banco falhou"));
    EXPECT_EQ(changed(), 4u);
}

TEST_F(MeetingTypes, a_meeting_in_a_room_is_classified_through_the_room) {
    sign_in();
    add("m", std::nullopt, "sala 1");
    // The project needs a person with an email in the mirror, because choosing the project for a
    // meeting in a room also sends its people to the room as participants.
    ASSERT_TRUE(replace_workspace_mirror(store(), {},
                                         {Project{"p",
                                                  "",
                                                  "Projeto",
                                                  {},
                                                  {},
                                                  {},
                                                  {},
                                                  false,
                                                  {},
                                                  {person("u1", PersonSide::internal, "Bia", "bia@orvane.com.br")}}})
                    .has_value());
    server.reply("POST", "/api/v1/live/meetings/sala%201/participants", Reply::json(json::object()));

    // The room answers with a type different from the requested one, which makes it visible whose
    // value ends up in the local row.
    rooms.room_change("sala 1", Reply::json(json{{"meetingTypeId", "da-sala"}}));
    EXPECT_TRUE(ok("set_meeting_type", {{"meetingId", "m"}, {"typeId", "t1"}}).is_null());
    EXPECT_EQ(row("m").meetingTypeId, "da-sala");  // the room's version, not what was asked
    EXPECT_EQ(server.requests_to("/api/v1/live/meetings/sala%201", "PATCH").back().json(),
              (json{{"meetingTypeId", "t1"}}));

    rooms.room_change("sala 1", Reply::json(json{{"meetingTypeId", "da-sala"}, {"projectId", "p"}}));
    EXPECT_TRUE(ok("set_meeting_project", {{"meetingId", "m"}, {"projectId", "p"}}).is_null());
    EXPECT_EQ(row("m").projectId, "p");
    auto calls = server.requests_to("/api/v1/live/meetings/sala%201/participants", "POST");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].json()["people"][0]["email"], "bia@orvane.com.br");

    // A refusal that carries an error text passes that text on as the code, while an empty 503
    // becomes "sync_offline". In both cases the local row keeps the values of the last accepted
    // change.
    rooms.room_change("sala 1", Reply::json(json{{"error", "sem_permissao"}}, 403));
    EXPECT_EQ(err("set_meeting_type", {{"meetingId", "m"}, {"typeId", "t2"}}), "sem_permissao");
    rooms.room_change("sala 1", Reply::empty(503));
    EXPECT_EQ(err("set_meeting_project", {{"meetingId", "m"}, {"projectId", "q"}}), "sync_offline");
    EXPECT_EQ(row("m").meetingTypeId, "da-sala");
    EXPECT_EQ(row("m").projectId, "p");
}

TEST_F(MeetingTypes, projects_are_listed_from_the_mirror_with_client_and_people) {
    Client acme{"c1", "ACME", {}, {}, {}, {}, true};
    Project open{"p1",
                 "c1",
                 "Aberto",
                 {},
                 "2024-01-01",
                 {},
                 {},
                 false,
                 {},
                 {person("u2", PersonSide::client, "Zé", "ze@acme.com"), person("u1", PersonSide::internal, "Bia")}};
    Project done{"p2", "", "Feito", {}, "2025-01-01", {}, {}, true, {}, {}};
    // The finished project is handed over first and the open one second, and the people of the
    // open project are also given in the reverse of the expected order. The answer therefore has
    // to come from sorting and not from insertion.
    ASSERT_TRUE(replace_workspace_mirror(store(), {acme}, {done, open}).has_value());
    auto answer = t.invoke_ordered("list_projects");
    ASSERT_TRUE(answer.has_value());
    ASSERT_EQ(answer->size(), 2u);
    EXPECT_EQ((*answer)[0]["id"], "p1");
    EXPECT_EQ((*answer)[0]["people"][0]["id"], "u1");
    EXPECT_EQ((*answer)[0]["client"]["name"], "ACME");
    // The second project has an empty client id, which matches no client and is answered as null
    // rather than as an error.
    EXPECT_TRUE((*answer)[1]["client"].is_null());
    std::string keys;
    for (const auto& [key, value] : (*answer)[0].items()) keys += key + ",";
    EXPECT_EQ(keys, "id,clientId,title,context,startDate,endDate,done,role,people,client,");
}

}  // namespace
}  // namespace zub

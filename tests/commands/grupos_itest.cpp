// The group commands against FakeGroups: the mirror, the edits with their re-mirror, the server's
// meeting lists, the import of one meeting, and the filing of a meeting under a group.
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_groups.hpp"
#include "support/fake_sync.hpp"
#include "support/recording_room.hpp"
#include "support/signed_in.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::Reply;

// Each test gets a fresh fixture, so rows, events and recorded requests start empty. Commands run
// through the test app against the fake server, and the helpers read the app's own store to see
// what was written. The members are public because a test body, which lives in a derived class,
// could not reach protected ones through the plain GroupCommands& that the import table's lambdas
// take.
class GroupCommands : public ::testing::Test {
public:  // the import table's checks read the fixture
    // Signs in without going through the commands, using the identity the fake server knows, so
    // every test starts with a session good for an hour.
    GroupCommands() : t(test::backend_options(server)), sync(server), groups(server) {
        test::sign_in_directly(t, server.identity(), 3600s);
    }
    Store& store() { return *t.app().state<Store>(); }
    json ok(const std::string& name, json args = json::object()) { return t.ok(name, std::move(args)); }
    std::string err(const std::string& name, json args = json::object()) { return t.error_code(name, std::move(args)); }
    // Counts since the fixture was built. Tests that run several commands therefore take a reading
    // first and compare with it, while the others rely on starting at zero.
    std::size_t changed() { return t.events().named("meetings:changed").size(); }
    // Writes straight to the store and raises no "meetings:changed", so seeding does not disturb
    // later counts. The room is linked in a second step, after the row exists. A failed ASSERT
    // returns only from this helper; the calling test carries on.
    void add(const std::string& id, std::int64_t started = 1, std::optional<std::string> room = std::nullopt,
             std::optional<std::string> group = std::nullopt) {
        Meeting m;
        m.id = id;
        m.title = "Local " + id;
        m.startedAtMs = started;
        m.groupId = group;
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
        if (room) {
            ASSERT_TRUE(set_live_meeting_id(store(), id, *room).has_value());
        }
    }
    // An absent meeting comes back as an empty optional, so a test that uses -> on the result
    // relies on the row being there.
    std::optional<Meeting> row(const std::string& id) { return meeting_by_id(store(), id).value(); }
    std::vector<std::string> names(const std::optional<std::string>& project) {
        std::vector<std::string> out;
        // Calling value() on a temporary result yields a reference into it, and a range-for
        // written directly over that would not keep the result alive before C++23. The local also
        // hides the fixture's member of the same name.
        const auto groups = groups_of_project(store(), project).value();  // the loop must not outlive it
        for (const auto& g : groups) out.push_back(g.name);
        return out;
    }
    // Counts the whole table, so it also catches a stray row under an id the test does not know,
    // which row() could not find.
    std::size_t meeting_rows() {
        return store()
            .with([](db::Connection& db) { return db.query_value<std::int64_t>("SELECT COUNT(*) FROM meetings"); })
            .value()
            .value_or(0);
    }

    // Declaration order is construction order: the app takes its options from the server, and both
    // other fakes attach to it, so the server must come first. It is also destroyed last.
    test::FakeBackend server;
    test::TestApp t;
    test::FakeSync sync;
    test::FakeGroups groups;
};

// --- the mirror ------------------------------------------------------------------------------

TEST_F(GroupCommands, sync_groups_mirrors_one_project_and_answers_the_server_unchanged) {
    groups.set_groups(std::nullopt, json::array({{{"id", "geral"}, {"name", "Geral"}}}));
    // Groups arrive either as objects or as positional arrays that begin with id and name, and
    // both forms must land in the same mirror. The input is deliberately unsorted.
    groups.set_groups("p", json::array({{{"id", "c"}, {"name", "charlie"}},
                                        json::array({"a", "alfa", "ic", nullptr, "ctx"}),
                                        {{"id", "b"}, {"name", "Bravo"}, {"color", "#f00"}}}));
    // With no projectId the command addresses the groups that belong to no project, which the
    // mirror keeps under an empty project.
    EXPECT_EQ(ok("sync_groups")["groups"].size(), 1u);
    auto answer = ok("sync_groups", {{"projectId", "p"}});
    EXPECT_EQ(answer["groups"][1], json::array({"a", "alfa", "ic", nullptr, "ctx"}));  // unchanged
    EXPECT_EQ(names("p"), (std::vector<std::string>{"alfa", "Bravo", "charlie"}));     // letter case aside
    EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"Geral"}));

    auto listed = ok("list_groups", {{"projectId", "p"}});
    // Index 1 is Bravo because sorting ignores case: a byte-wise sort would put 'B' (66) before
    // 'a' (97) and move it to index 0. Fields the server left out are listed as null, so callers
    // see the same keys either way.
    EXPECT_EQ(listed[1],
              (json{{"id", "b"}, {"name", "Bravo"}, {"icon", nullptr}, {"color", "#f00"}, {"context", nullptr}}));
    EXPECT_EQ(ok("list_groups", {{"projectId", nullptr}}).size(), 1u);
    EXPECT_EQ(ok("get_group", {{"id", "geral"}})["projectId"], nullptr);
    EXPECT_EQ(ok("get_group", {{"id", "a"}})["projectId"], "p");
    EXPECT_EQ(ok("get_group", {{"id", "nenhum"}}), nullptr);
    EXPECT_EQ(changed(), 0u);  // a sync emits nothing
    // Normalising a URL removes dot segments, so /api/v1/projects/../groups would turn into
    // /api/v1/groups, a different list. The id is refused before a request goes out.
    EXPECT_EQ(err("sync_groups", {{"projectId", ".."}}), "invalid");
    EXPECT_EQ(server.requests_to("/api/v1/projects/../groups").size(), 0u);
}

TEST_F(GroupCommands, an_answer_the_mirror_cannot_read_leaves_it_as_it_was) {
    groups.set_groups("p", json::array({{{"id", "a"}, {"name", "A"}}, {{"id", "b"}, {"name", "B"}}}));
    ok("sync_groups", {{"projectId", "p"}});
    struct Case {
        const char* name;
        json answer;
        std::vector<std::string> after;
        const char* warning;
    };
    // The cases share one mirror and run in order. The empty list must stay last: it is a valid
    // answer that clears the project, and the cases before it expect A and B to survive. The two
    // warnings tell apart a shape that cannot be parsed from entries that parse but cannot be
    // stored, such as x twice.
    const std::vector<Case> cases{
        {"no groups key", json{{"outro", 1}}, {"A", "B"}, nullptr},
        {"a bare array", json::array({{{"id", "x"}, {"name", "X"}}}), {"A", "B"}, nullptr},
        {"an entry without name",
         json{{"groups", json::array({{{"id", "x"}}})}},
         {"A", "B"},
         "grupos vieram num formato que o espelho não entende"},
        {"groups not an array",
         json{{"groups", json::object()}},
         {"A", "B"},
         "grupos vieram num formato que o espelho não entende"},
        {"the same id twice",
         json{{"groups", json::array({{{"id", "x"}, {"name", "X"}}, {{"id", "x"}, {"name", "Y"}}})}},
         {"A", "B"},
         "não deu para espelhar os grupos"},
        {"an empty list", json{{"groups", json::array()}}, {}, nullptr},
    };
    for (const auto& c : cases) {
        groups.script("GET", "/api/v1/projects/p/groups", Reply::json(c.answer));
        // A new capture for each case keeps a warning from an earlier one from satisfying this
        // check or spoiling the check for silence.
        log::Capture logs;
        // The command still succeeds and hands the server's answer through untouched; trouble with
        // the mirror shows only in the log.
        EXPECT_EQ(ok("sync_groups", {{"projectId", "p"}}), c.answer) << c.name;
        EXPECT_EQ(names("p"), c.after) << c.name;
        if (c.warning) {
            EXPECT_TRUE(logs.has(c.warning)) << c.name;
        } else {
            EXPECT_TRUE(logs.records().empty()) << c.name;
        }
        // Removing the script lets the list given to set_groups answer again, which the steps
        // after the loop depend on.
        groups.script("GET", "/api/v1/projects/p/groups", std::nullopt);
    }
    // A group id the mirror holds under another project rolls the rewrite back.
    ASSERT_TRUE(replace_groups(store(), std::string("q"), {Grupo{"dono", "Do q", {}, {}, {}}}));
    // "novo" comes before the clashing "dono", so a rewrite without a transaction could leave it
    // behind. Finding only A afterwards shows that both the removal of the old rows and any insert
    // before the clash were undone.
    groups.set_groups("p", json::array({{{"id", "novo"}, {"name", "N"}}, {{"id", "dono"}, {"name", "D"}}}));
    // Seeds the mirror directly, because the last case of the table left project p empty.
    ASSERT_TRUE(replace_groups(store(), std::string("p"), {Grupo{"a", "A", {}, {}, {}}}));
    ok("sync_groups", {{"projectId", "p"}});
    EXPECT_EQ(names("p"), (std::vector<std::string>{"A"}));
    // A refused list leaves the mirror and answers the code.
    groups.script("GET", "/api/v1/projects/p/groups", Reply::json(json{{"error", "sem_acesso"}}, 403));
    EXPECT_EQ(err("sync_groups", {{"projectId", "p"}}), "sem_acesso");
    EXPECT_EQ(names("p"), (std::vector<std::string>{"A"}));
}

// --- editing ----------------------------------------------------------------------------------

TEST_F(GroupCommands, each_edit_sends_its_request_and_re_mirrors_the_groups_project) {
    // The ids are chosen to need escaping. In a path the space becomes %20 and the slash %2F, so
    // "g/1" stays one segment. In a query "a+b c@x" becomes a%2Bb+c%40x: a space is written as +,
    // so a real + has to be escaped.
    groups.set_groups("p 1", json::array({{{"id", "g/1"}, {"name", "Antigo"}}}));
    groups.set_groups(std::nullopt, json::array({{{"id", "geral"}, {"name", "Geral"}}}));
    // The edit commands receive only a group id and find its project through the mirror. Without
    // these two syncs they would not know which list to read again.
    ok("sync_groups", {{"projectId", "p 1"}});
    ok("sync_groups");
    struct Case {
        const char* command;
        json args;
        const char* method;
        const char* target;  ///< path and query as sent
        json body;           ///< null: none
    };
    const std::vector<Case> cases{
        {"create_group",
         {{"projectId", "p 1"}, {"input", {{"name", "Novo"}, {"id", "n"}}}},
         "POST",
         "/api/v1/projects/p%201/groups",
         {{"name", "Novo"}, {"id", "n"}}},
        {"create_group", {{"input", {{"name", "Geral 2"}}}}, "POST", "/api/v1/groups", {{"name", "Geral 2"}}},
        {"update_group",
         {{"id", "g/1"}, {"input", {{"name", "Renomeado"}}}},
         "PATCH",
         "/api/v1/groups/g%2F1",
         {{"name", "Renomeado"}}},
        {"add_group_members",
         {{"id", "g/1"}, {"emails", json::array({"b@x", "a+b c@x", "b@x"})}},
         "POST",
         "/api/v1/groups/g%2F1/members",
         {{"emails", json::array({"b@x", "a+b c@x", "b@x"})}}},
        {"add_group_members",
         {{"id", "geral"}, {"emails", json::array()}},
         "POST",
         "/api/v1/groups/geral/members",
         {{"emails", json::array()}}},
        {"remove_group_member",
         {{"id", "g/1"}, {"email", "a+b c@x"}},
         "DELETE",
         "/api/v1/groups/g%2F1/members?email=a%2Bb+c%40x",
         nullptr},
    };
    for (const auto& c : cases) {
        // Clearing here makes sent[0] the edit itself and sent[1] the re-read of the list.
        server.clear_requests();
        const auto before = changed();
        auto answer = t.invoke(c.command, c.args);
        ASSERT_TRUE(answer) << c.command << ": " << answer.error().code;
        auto sent = server.requests();
        ASSERT_FALSE(sent.empty()) << c.command;
        EXPECT_EQ(sent[0].method, c.method) << c.command;
        EXPECT_EQ(sent[0].target, c.target) << c.command;
        EXPECT_EQ(sent[0].body.empty() ? json(nullptr) : sent[0].json(), c.body) << c.command;
        EXPECT_EQ(changed(), before + 1) << c.command;  // the re-mirror announces itself
        ASSERT_EQ(sent.size(), 2u) << c.command;        // then the project's list is read again
        EXPECT_EQ(sent[1].method, "GET") << c.command;
    }
    // The cases act on one fake server, so their effects add up: one group created and one renamed
    // in "p 1", one created without a project. Seeing them in the mirror proves that the re-read
    // was stored, not just requested.
    EXPECT_EQ(names("p 1"), (std::vector<std::string>{"Novo", "Renomeado"}));
    EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"Geral", "Geral 2"}));
    // Three addresses were added and "a+b c@x" was removed again. The duplicate "b@x" remains
    // because the command passes the list on without dropping repeats.
    EXPECT_EQ(groups.members("g/1"), (std::vector<std::string>{"b@x", "b@x"}));

    // Ids that cannot be one segment never leave the machine.
    server.clear_requests();
    // An empty id would leave a path with a missing segment, and "." or ".." would be resolved
    // away, so the request could reach another endpoint.
    for (const char* bad : {"", ".", ".."}) {
        EXPECT_EQ(err("update_group", {{"id", bad}, {"input", json::object()}}), "invalid");
        EXPECT_EQ(err("delete_group", {{"id", bad}}), "invalid");
        EXPECT_EQ(err("group_meetings", {{"id", bad}}), "invalid");
        EXPECT_EQ(err("fetch_meeting", {{"id", bad}}), "invalid");
        EXPECT_EQ(err("import_meeting", {{"id", bad}}), "invalid");
        EXPECT_EQ(err("set_meeting_group", {{"id", bad}}), "invalid");
    }
    EXPECT_TRUE(server.requests().empty());
    // A wrong type is reported with the longer "invalid args" text, unlike the bare "invalid" for
    // an id of the right type but unusable value, hence the prefix check.
    EXPECT_TRUE(err("create_group", {{"projectId", 3}, {"input", json::object()}}).starts_with("invalid args"));
}

// The group exists on the server but was never synced, so its project is unknown here. Each edit
// then sends exactly one request and raises no event. The delete comes last because the other
// edits need the group to exist.
TEST_F(GroupCommands, an_unmirrored_group_is_edited_without_a_re_mirror) {
    groups.set_groups("p", json::array({{{"id", "fora"}, {"name", "Fora do espelho"}}}));
    // Looping over this temporary is fine because the range-for keeps the vector itself alive.
    // That would not hold for a reference obtained through a call on a temporary.
    for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
             {"update_group", {{"id", "fora"}, {"input", {{"name", "x"}}}}},
             {"add_group_members", {{"id", "fora"}, {"emails", json::array({"a@x"})}}},
             {"remove_group_member", {{"id", "fora"}, {"email", "a@x"}}},
             {"delete_group", {{"id", "fora"}}}}) {
        server.clear_requests();
        EXPECT_TRUE(t.invoke(command, args)) << command;
        EXPECT_EQ(server.requests().size(), 1u) << command;
    }
    EXPECT_EQ(changed(), 0u);
}

TEST_F(GroupCommands, a_delete_ungroups_the_local_meetings_only_once_accepted) {
    groups.set_groups("p", json::array({{{"id", "g"}, {"name", "G"}}}));
    ok("sync_groups", {{"projectId", "p"}});
    add("m1", 1, std::nullopt, "g");
    add("m2", 2, std::nullopt, "g");
    // A meeting may carry a group id the mirror does not hold. This one checks that deleting g
    // touches only the meetings filed under g.
    add("outra", 3, std::nullopt, "h");

    groups.script("DELETE", "/api/v1/groups/g", Reply::json(json{{"error", "grupo_em_uso"}}, 409));
    EXPECT_EQ(err("delete_group", {{"id", "g"}}), "grupo_em_uso");
    groups.script("DELETE", "/api/v1/groups/g", Reply::empty(200));
    // Success needs a JSON body as well as a 2xx status; an empty 200 is treated as a failed
    // request and the meetings keep their group.
    EXPECT_EQ(err("delete_group", {{"id", "g"}}), "fetch");  // 2xx not JSON: nothing local either
    EXPECT_EQ(row("m1")->groupId, "g");
    EXPECT_EQ(changed(), 0u);

    // Accepted: the meetings leave the group even though the re-mirror fails.
    groups.script("DELETE", "/api/v1/groups/g", std::nullopt);
    // Failing only the re-read separates the two local steps: the meetings must be ungrouped even
    // when the mirror cannot be refreshed.
    groups.script("GET", "/api/v1/projects/p/groups", Reply::empty(503));
    log::Capture logs;
    EXPECT_EQ(ok("delete_group", {{"id", "g"}}), (json{{"deleted", "g"}}));
    EXPECT_EQ(row("m1")->groupId, std::nullopt);
    EXPECT_EQ(row("m2")->groupId, std::nullopt);
    EXPECT_EQ(row("outra")->groupId, "h");
    EXPECT_TRUE(logs.has("grupo mudou, espelho local não"));
    EXPECT_EQ(changed(), 1u);
    EXPECT_EQ(names("p"), (std::vector<std::string>{"G"}));  // the failed re-mirror kept the rows
}

// --- the server's meeting lists ------------------------------------------------------------------

TEST_F(GroupCommands, list_entries_are_matched_with_their_local_meeting) {
    // Two local meetings share one room. The expected match is "velha", which both starts earlier
    // and was inserted first, so the answer does not change when a later meeting uses the same
    // room.
    add("velha", 1, "sala");
    add("nova", 2, "sala");
    add("minha", 3);
    // The entries cover the matching rules in turn: by room; by id when the room is unknown here;
    // by id again, replacing a localId the server sent; no match, giving null; a non-object,
    // passed through; and ids of the wrong type, which give null instead of an error.
    const json list = {{"meetings", json::array({{{"id", "x"}, {"liveMeetingId", "sala"}},
                                                 {{"id", "minha"}, {"liveMeetingId", "sala-desconhecida"}},
                                                 {{"id", "minha"}, {"localId", "mentira"}},
                                                 {{"id", "y"}},
                                                 "não é objeto",
                                                 {{"id", 5}, {"liveMeetingId", 6}}})},
                       {"total", 6}};
    groups.meetings("/groups/g/meetings", list);
    groups.meetings("/projects/p/meetings", list);
    groups.meetings("/meetings/unfiled", list);
    const json expected = {
        {"meetings", json::array({{{"id", "x"}, {"liveMeetingId", "sala"}, {"localId", "velha"}},
                                  {{"id", "minha"}, {"liveMeetingId", "sala-desconhecida"}, {"localId", "minha"}},
                                  {{"id", "minha"}, {"localId", "minha"}},
                                  {{"id", "y"}, {"localId", nullptr}},
                                  "não é objeto",
                                  {{"id", 5}, {"liveMeetingId", 6}, {"localId", nullptr}}})},
        {"total", 6}};
    EXPECT_EQ(ok("group_meetings", {{"id", "g"}}), expected);
    EXPECT_EQ(ok("project_meetings", {{"projectId", "p"}}), expected);
    EXPECT_EQ(ok("unfiled_meetings"), expected);

    // When "meetings" is not an array, or the answer is not an object, there is nothing to
    // annotate and the answer goes back as it came.
    groups.meetings("/meetings/unfiled", json{{"meetings", json::object()}});
    EXPECT_EQ(ok("unfiled_meetings"), (json{{"meetings", json::object()}}));
    groups.meetings("/meetings/unfiled", json::array());
    EXPECT_EQ(ok("unfiled_meetings"), json::array());

    groups.meeting("minha", json{{"meeting", {{"id", "minha"}}}});
    // A single fetched meeting gets no localId, even though "minha" exists locally; only the lists
    // are annotated.
    EXPECT_EQ(ok("fetch_meeting", {{"id", "minha"}}), (json{{"meeting", {{"id", "minha"}}}}));
    EXPECT_EQ(err("fetch_meeting", {{"id", "ninguem"}}), "reuniao_nao_encontrada");
}

// --- import -------------------------------------------------------------------------------------

json colleague_meeting() {
    // Has no liveMeetingId, which decides how a repeated import behaves. It also mixes attendee
    // forms, uses an empty meetingTypeId, and includes segments with a fractional time, a negative
    // time and no text, none of which may stop the import.
    return json{{"meeting",
                 {{"id", "srv-1"},
                  {"mine", false},
                  {"title", "Com o cliente"},
                  {"startedAtMs", 1'700'000'000'000},
                  {"notes", "privado do colega"},
                  {"sharedNotes", "compartilhada"},
                  {"enhancedNotes", "melhorada"},
                  {"enhancedAtMs", 5},
                  {"attendees", json::array({"Ana <ana@x>", {{"name", "Bia"}, {"email", "bia@x"}}})},
                  {"projectId", "p"},
                  {"meetingTypeId", ""},
                  {"groupId", "g"}}},
                {"segments", json::array({{{"source", "me"}, {"atMs", 10}, {"text", "oi"}, {"speaker", ""}, {"seq", 1}},
                                          {{"source", "ME"}, {"atMs", 1.5}, {"text", "tchau"}, {"speakerLabel", "B"}},
                                          {{"atMs", -3}}})}};
}

TEST_F(GroupCommands, a_colleagues_meeting_comes_in_under_a_new_id_without_private_notes) {
    groups.meeting("srv-1", colleague_meeting());
    auto id = ok("import_meeting", {{"id", "srv-1"}}).get<std::string>();
    // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens. The
    // comparison with its own lower-case copy below rejects upper-case digits.
    ASSERT_EQ(id.size(), 36u);
    EXPECT_NE(id, "srv-1");
    EXPECT_EQ(id, [&] {
        std::string lower = id;
        // tolower is undefined for negative values other than EOF, and char may be signed, hence
        // the cast to unsigned char first.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return lower;
    }());
    auto m = row(id).value();
    EXPECT_EQ(m.title, "Com o cliente");
    EXPECT_EQ(m.startedAtMs, 1'700'000'000'000);
    // The server did send notes, but mine is false, so they are dropped while the shared and
    // enhanced notes are kept. The import table shows the opposite for the user's own meeting.
    EXPECT_EQ(m.notes, "");
    EXPECT_EQ(m.sharedNotes, "compartilhada");
    EXPECT_EQ(m.enhancedNotes, "melhorada");
    EXPECT_EQ(m.enhancedAtMs, 5);
    EXPECT_EQ(m.attendees.size(), 2u);
    EXPECT_EQ(m.projectId, "p");
    // An empty string counts as no meeting type.
    EXPECT_EQ(m.meetingTypeId, std::nullopt);
    EXPECT_EQ(m.groupId, "g");
    EXPECT_EQ(live_meeting_id_of(store(), id).value(), std::nullopt);
    auto segs = transcript(store(), id).value();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(changed(), 1u);

    // Without a room, a colleague's meeting is not recognised again: a second copy.
    auto again = ok("import_meeting", {{"id", "srv-1"}}).get<std::string>();
    EXPECT_NE(again, id);
}

TEST_F(GroupCommands, the_import_table) {
    struct Case {
        const char* name;
        json meeting;   ///< the "meeting" object
        json segments;  ///< null: absent
        std::function<void(GroupCommands&, const std::string& id)> check;
    };
    // 1.5 is not an integer and 18446744073709551615 is 2^64-1, beyond the int64 maximum of
    // 9223372036854775807. The required start falls back to 0 and the optional enhancedAtMs to
    // empty, whereas -7 is a valid integer and is kept. One bad attendee discards the whole list,
    // "Ana" included. Only the exact "me" maps to me; "ME" or a missing source gives them.
    const std::vector<Case> cases{
        {"startedAtMs 1.5 and too large",
         {{"mine", true}, {"id", "x"}, {"startedAtMs", 1.5}, {"enhancedAtMs", 18'446'744'073'709'551'615ull}},
         nullptr,
         [](GroupCommands& f, const std::string& id) {
             EXPECT_EQ(f.row(id)->startedAtMs, 0);
             EXPECT_EQ(f.row(id)->enhancedAtMs, std::nullopt);
         }},
        {"a negative start",
         {{"mine", true}, {"startedAtMs", -7}},
         json::array(),
         [](GroupCommands& f, const std::string& id) {
             EXPECT_EQ(f.row(id)->startedAtMs, -7);
             EXPECT_TRUE(transcript(f.store(), id).value().empty());
         }},
        {"a bad attendee",
         {{"mine", true}, {"attendees", json::array({"Ana", 7})}},
         nullptr,
         [](GroupCommands& f, const std::string& id) { EXPECT_TRUE(f.row(id)->attendees.empty()); }},
        {"source ME is them",
         {{"mine", true}, {"notes", "minhas"}},
         json::array({{{"source", "ME"}, {"text", "a"}}, {{"source", "me"}, {"text", "b"}}, {{"text", "c"}}}),
         [](GroupCommands& f, const std::string& id) {
             EXPECT_EQ(f.row(id)->notes, "minhas");
             auto segs = transcript(f.store(), id).value();
             ASSERT_EQ(segs.size(), 3u);
             EXPECT_EQ(segs[0].source, SpeakerSource::them);
             EXPECT_EQ(segs[1].source, SpeakerSource::me);
             EXPECT_EQ(segs[2].source, SpeakerSource::them);
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        // A fresh id for each case makes every import a first one; a repeated id would be answered
        // with the existing row.
        const std::string server_id = "own-" + std::to_string(n++);
        json answer = {{"meeting", c.meeting}};
        // Leaving the key out and sending an empty list are separate inputs, and both must import.
        if (!c.segments.is_null()) answer["segments"] = c.segments;
        groups.meeting(server_id, answer);
        auto id = t.invoke("import_meeting", {{"id", server_id}});
        ASSERT_TRUE(id) << c.name << ": " << id.error().code;
        // The id comes from the request, not the answer: the first case sends "id": "x" in its
        // body and is still stored as own-0.
        EXPECT_EQ(*id, server_id) << c.name;  // the user's own meeting keeps its id
        c.check(*this, id->get<std::string>());
    }
}

TEST_F(GroupCommands, a_meeting_already_here_is_answered_and_nothing_is_written) {
    add("local-da-sala", 1, "sala");
    add("minha", 2);
    groups.meeting("srv-sala", json{{"meeting", {{"mine", true}, {"liveMeetingId", "sala"}, {"title", "X"}}}});
    groups.meeting("minha", json{{"meeting", {{"mine", true}, {"title", "Outro título"}}}});
    groups.meeting("sala-nova", json{{"meeting", {{"mine", false}, {"liveMeetingId", "sala-2"}}},
                                     {"segments", json::array({{{"text", "a"}}})}});
    log::Capture logs;
    // The room is enough to recognise the meeting, although the server's id differs from the local
    // one.
    EXPECT_EQ(ok("import_meeting", {{"id", "srv-sala"}}), "local-da-sala");
    EXPECT_TRUE(logs.has("a reunião já estava nesta máquina"));
    EXPECT_EQ(ok("import_meeting", {{"id", "minha"}}), "minha");
    EXPECT_EQ(row("minha")->title, "Local minha");
    EXPECT_EQ(meeting_rows(), 2u);
    // Both answered imports raise the event although no row was added; the two add() calls raise
    // none.
    EXPECT_EQ(changed(), 2u);

    // A linked room: the copy follows it, and a second import finds it.
    auto linked = ok("import_meeting", {{"id", "sala-nova"}}).get<std::string>();
    // The room link is what makes a colleague's meeting recognisable, since its copy has a new id.
    // The repeat import below therefore adds no fourth row.
    EXPECT_EQ(meeting_by_live_id(store(), "sala-2").value(), linked);
    EXPECT_EQ(ok("import_meeting", {{"id", "sala-nova"}}), linked);
    EXPECT_EQ(meeting_rows(), 3u);
    EXPECT_TRUE(logs.has("reunião do projeto trazida para esta máquina"));
}

TEST_F(GroupCommands, a_failed_import_leaves_nothing_and_answers_fetch) {
    groups.meeting("sem", json{{"outra", 1}});
    log::Capture logs;
    EXPECT_EQ(err("import_meeting", {{"id", "sem"}}), "fetch");
    EXPECT_TRUE(logs.has("a reunião veio sem o campo `meeting`"));

    // One segment insert aborts: no meeting, no room link, no segment stays.
    ASSERT_TRUE(store().with([](db::Connection& db) {
        // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the
        // rows written before it vanish only if the import rolls back as a whole. SQLite ties a
        // TEMP trigger to the connection that created it, so it fires only for inserts made
        // through that connection.
        return db.exec_batch(
            "CREATE TEMP TRIGGER boom BEFORE INSERT ON transcript_segments WHEN NEW.text = 'boom' "
            "BEGIN SELECT RAISE(ABORT, 'boom'); END;");
    }));
    // The good segment comes first so that there is earlier work to undo when the second one
    // aborts.
    groups.meeting("quebra", json{{"meeting", {{"mine", true}, {"liveMeetingId", "sala-q"}}},
                                  {"segments", json::array({{{"text", "ok"}}, {{"text", "boom"}}})}});
    EXPECT_EQ(err("import_meeting", {{"id", "quebra"}}), "fetch");
    EXPECT_TRUE(logs.has("não deu para gravar a reunião trazida"));
    EXPECT_EQ(meeting_rows(), 0u);
    EXPECT_EQ(meeting_by_live_id(store(), "sala-q").value(), std::nullopt);
    EXPECT_EQ(changed(), 0u);
}

TEST_F(GroupCommands, two_imports_of_one_own_meeting_in_flight_leave_one_row) {
    json segments = json::array();
    // Two hundred segments make each import take longer, so the two calls are more likely to
    // overlap.
    for (int i = 0; i < 200; ++i) segments.push_back({{"text", "trecho " + std::to_string(i)}});
    groups.meeting("minha", json{{"meeting", {{"mine", true}, {"title", "Dupla"}}}, {"segments", segments}});
    // The async policy forces a separate thread for each call. With the default policy both could
    // be deferred and run one after the other inside get(), and nothing would overlap.
    auto first = std::async(std::launch::async, [&] { return t.invoke("import_meeting", {{"id", "minha"}}); });
    auto second = std::async(std::launch::async, [&] { return t.invoke("import_meeting", {{"id", "minha"}}); });
    EXPECT_EQ(first.get().value(), "minha");
    EXPECT_EQ(second.get().value(), "minha");
    EXPECT_EQ(meeting_rows(), 1u);
    // 200 rather than 400 shows that the import which came second did not append its segments to
    // the existing row.
    EXPECT_EQ(transcript(store(), "minha").value().size(), 200u);
}

// --- filing a meeting under a group -------------------------------------------------------------------

TEST_F(GroupCommands, set_meeting_group_moves_on_the_server_then_files_here) {
    add("m", 1);
    std::vector<std::string> sent;
    ASSERT_TRUE(test::record_live_room(t.app(), "m", sent));
    EXPECT_EQ(ok("set_meeting_group", {{"id", "m"}, {"groupId", "g"}}), (json{{"id", "m"}, {"groupId", "g"}}));
    EXPECT_EQ(row("m")->groupId, "g");
    EXPECT_EQ(changed(), 1u);
    ASSERT_EQ(sent.size(), 1u);
    // People in the live room are told only that the meeting was reclassified; the message does
    // not carry the new group.
    EXPECT_EQ(json::parse(sent[0]), (json{{"type", "meeting"}, {"reclassified", true}}));

    ok("set_meeting_group", {{"id", "m"}, {"groupId", nullptr}});
    // Leaving a group is sent as an explicit null, not by omitting the key. back() picks this
    // request because the earlier move is still in the log.
    EXPECT_EQ(server.requests_to("/api/v1/meetings/m", "PATCH").back().json(), (json{{"groupId", nullptr}}));
    EXPECT_EQ(row("m")->groupId, std::nullopt);

    // An empty 2xx answer is an acceptance: filed here too, answered null.
    groups.script("PATCH", "/api/v1/meetings/m", Reply::empty(204));
    // Unlike delete_group, which answers "fetch" to an empty 2xx, this command needs no body to
    // accept the move.
    EXPECT_EQ(ok("set_meeting_group", {{"id", "m"}, {"groupId", "h"}}), nullptr);
    EXPECT_EQ(row("m")->groupId, "h");
}

TEST_F(GroupCommands, a_move_the_server_cannot_place_uploads_first_once) {
    add("m", 1);
    // "sem_projeto": upload, then a second PATCH.
    groups.script_sequence("PATCH", "/api/v1/meetings/m",
                           {Reply::json(json{{"error", "sem_projeto"}}, 409), Reply::json(json{{"groupId", "g"}})});
    // The answer is that of the second PATCH. The counts below pin the order of work to two moves
    // with a single upload between them.
    EXPECT_EQ(ok("set_meeting_group", {{"id", "m"}, {"groupId", "g"}}), (json{{"groupId", "g"}}));
    EXPECT_EQ(server.requests_to("/api/v1/meetings/m", "PATCH").size(), 2u);
    EXPECT_EQ(sync.records().size(), 1u);
    EXPECT_EQ(row("m")->groupId, "g");

    // Letter case counts: answered at once.
    groups.script("PATCH", "/api/v1/meetings/m", Reply::json(json{{"error", "Sem_projeto"}}, 409));
    // "Sem_projeto" differs from the code that triggers an upload only in its capital, so it goes
    // straight back to the caller and the upload count stays at 1.
    EXPECT_EQ(err("set_meeting_group", {{"id", "m"}, {"groupId", "x"}}), "Sem_projeto");
    EXPECT_EQ(sync.records().size(), 1u);

    // A failed upload answers the first refusal; nothing local changes.
    groups.script("PATCH", "/api/v1/meetings/m", Reply::json(json{{"error", "nao_encontrada"}}, 404));
    sync.record_reply_always(Reply::json(json{{"error", "recusado"}}, 400));
    const auto before = changed();
    // The upload fails with "recusado", yet the caller gets the code of the original move, which
    // is what it asked for.
    EXPECT_EQ(err("set_meeting_group", {{"id", "m"}, {"groupId", "x"}}), "nao_encontrada");
    EXPECT_EQ(row("m")->groupId, "g");
    EXPECT_EQ(changed(), before);
}

}  // namespace
}  // namespace zub

// The classification-suggestion commands over a real database: what the computation reads
// (meeting, guests, mirrored projects, types and groups, history), the hidden flag, the
// feedback line and the storage failures.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/speakers.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "sugestao/sugerir_classificacao.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

using nlohmann::json;

// The tests run the commands by name through the test app and check what they answer, after
// writing rows straight into the same app's store. `mirror()` lays down the client, projects,
// types and group, `add()` puts meetings on top, and the question about one meeting comes last
// because the answer depends on the rows present by then. Reasons come back in the "motivos"
// array, and several checks rely on their order. The end-date rule is called directly, without a
// command.
Person person(std::string id, PersonSide side, std::string name, std::optional<std::string> email) {
    Person p;
    p.id = std::move(id);
    p.side = side;
    p.name = std::move(name);
    p.email = std::move(email);
    return p;
}

Project project(std::string id, std::string client_id, std::string title, std::vector<Person> people = {}) {
    Project p;
    p.id = std::move(id);
    p.clientId = std::move(client_id);
    p.title = std::move(title);
    p.people = std::move(people);
    return p;
}

class Suggestions : public ::testing::Test {
protected:
    // The store belongs to the running app, so a row written through this reference is what the
    // next command reads.
    Store& store() { return *t.app().state<Store>(); }
    // The optional ids come in the order project, group, type. A failed ASSERT leaves only this
    // helper, not the calling test.
    void add(std::string id, std::string title, std::int64_t at, std::optional<std::string> project = {},
             std::optional<std::string> group = {}, std::optional<std::string> type = {},
             std::vector<Attendee> attendees = {}) {
        Meeting m;
        m.id = std::move(id);
        m.title = std::move(title);
        m.startedAtMs = at;
        m.projectId = std::move(project);
        m.meetingTypeId = std::move(type);
        m.groupId = std::move(group);
        m.attendees = std::move(attendees);
        ASSERT_TRUE(insert_meeting(store(), m).has_value());
    }
    // On an error the expectation records the code and the test goes on with the string
    // "<failed>", which equals none of the arrays, booleans or nulls the callers compare with.
    json ok(const std::string& name, json args) {
        auto r = t.invoke(name, std::move(args));
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json("<failed>");
    }
    // p1 has a client and one person on each side. p2 has neither client nor people but shares the
    // word "Portal", so it is a rival that a title alone could bring in.
    void mirror() {
        Client acme;
        acme.id = "c1";
        acme.name = "ACME S.A.";
        ASSERT_TRUE(replace_workspace_mirror(store(), {acme},
                                             {project("p1", "c1", "Portal do Cliente",
                                                      {person("u1", PersonSide::internal, "Bia", "bia@orvane.com.br"),
                                                       person("k1", PersonSide::client, "Zé", "ze@acme.com")}),
                                              project("p2", "", "Portal Antigo")})
                        .has_value());
        MeetingType root;
        root.id = "ritual";
        root.name = "Rituais";
        // The parent type is inactive, yet the first test still expects its name in the path
        // "Rituais › Review".
        root.active = false;
        MeetingType review;
        review.id = "review";
        review.parentId = "ritual";
        review.name = "Review";
        ASSERT_TRUE(replace_meeting_types(store(), {root, review}).has_value());
        Grupo squad{"g1", "Squad", {}, {}, {}};
        ASSERT_TRUE(replace_groups(store(), std::string("p1"), {squad}).has_value());
    }

    test::TestApp t;
};

TEST_F(Suggestions, a_meeting_gets_project_client_group_and_type_path_with_its_reasons) {
    mirror();
    // Same title as "m" but already classified, so it is the source of the "historico" reason and
    // its start time returns as "quando":100.
    add("old", "Review [ACME] portal", 100, "p1", "g1", "review");
    add("m", "Review [ACME] portal", 200, std::nullopt, std::nullopt, std::nullopt,
        {Attendee{"Zé", "ZE@acme.com"}, Attendee{"Sem email", std::nullopt}});
    ASSERT_TRUE(upsert_guest(store(), "m", "u1", "Bia", std::string("bia@orvane.com.br"), PersonSide::internal));

    // The ordered call keeps the keys in the order they were written, which the text comparison
    // below needs; plain `json` would sort them by name.
    auto answer = t.invoke_ordered("meeting_suggestion", {{"meetingId", "m"}, {"hoje", "2024-06-01"}});
    ASSERT_TRUE(answer.has_value());
    // One entry means p2 is not offered, despite the word it shares with the title.
    ASSERT_EQ(answer->size(), 1u) << answer->dump();
    EXPECT_EQ((*answer)[0].dump(),
              R"({"projectId":"p1","projeto":"Portal do Cliente","cliente":"ACME S.A.","groupId":"g1",)"
              R"("grupo":"Squad","meetingTypeId":"review","tipo":"Rituais › Review","motivos":[)"
              R"({"kind":"historico","titulo":"Review [ACME] portal","quando":100},)"
              R"({"kind":"convidados","cliente":1,"orvane":1},{"kind":"titulo","termo":"ACME S.A."},)"
              R"({"kind":"titulo","termo":"Portal do Cliente"}]})");

    // The user's own address is not a participant.
    auto own = ok("meeting_suggestion", {{"meetingId", "m"}, {"hoje", "2024-06-01"}, {"eu", "Bia@orvane.com.br"}});
    // Leaving out Bia takes "orvane" from 1 to 0 while "cliente" stays 1, and the capital B shows
    // that case is ignored. Index 1 is the guests reason, after history.
    EXPECT_EQ(own[0]["motivos"][1], (json{{"kind", "convidados"}, {"cliente", 1}, {"orvane", 0}}));
}

TEST_F(Suggestions, unknown_and_hidden_meetings_get_nothing_and_hidden_ones_lend_nothing) {
    mirror();
    add("old", "Portal do Cliente", 100, "p1");
    add("m", "Portal do Cliente", 200);
    // An id that matches no meeting is no error: the suggestion is an empty array and the flag is
    // false.
    EXPECT_EQ(ok("meeting_suggestion", {{"meetingId", "nada"}, {"hoje", "2024-06-01"}}), json::array());
    EXPECT_EQ(ok("meeting_classification_hidden", {{"meetingId", "nada"}}), false);
    EXPECT_EQ(ok("meeting_classification_hidden", {{"meetingId", "m"}}), false);
    EXPECT_EQ(ok("meeting_suggestion", {{"meetingId", "m"}, {"hoje", "2024-06-01"}})[0]["motivos"][0]["kind"],
              "historico");

    // Hiding "old" removes the only history, so the first reason moves from "historico" to
    // "titulo". This has to come before "m" is hidden, since a hidden "m" answers an empty array
    // with no first entry to inspect.
    ASSERT_TRUE(set_classification_hidden(store(), "old", true).has_value());
    EXPECT_EQ(ok("meeting_suggestion", {{"meetingId", "m"}, {"hoje", "2024-06-01"}})[0]["motivos"][0]["kind"],
              "titulo");
    ASSERT_TRUE(set_classification_hidden(store(), "m", true).has_value());
    EXPECT_EQ(ok("meeting_classification_hidden", {{"meetingId", "m"}}), true);
    EXPECT_EQ(ok("meeting_suggestion", {{"meetingId", "m"}, {"hoje", "2024-06-01"}}), json::array());
}

// The end date is inclusive and compares as text: "2025" is later than "2024-06-01" because its
// fourth character is greater, and "2023" is earlier for the same reason. A done project is
// inactive even without an end date.
TEST_F(Suggestions, a_project_is_active_by_its_done_flag_and_end_date_against_today) {
    struct Case {
        const char* name;
        bool done;
        std::optional<std::string> end;
        bool active;
    };
    for (const auto& c : std::vector<Case>{
             {"no end date", false, std::nullopt, true},
             {"empty end date", false, "", true},
             {"ends today", false, "2024-06-01", true},
             {"ends later with a time", false, "2024-06-01T23:00:00Z", true},
             {"ended yesterday", false, "2024-05-31T23:59:59Z", false},
             {"done", true, std::nullopt, false},
             {"short text compared whole", false, "2025", true},
             {"short text before today", false, "2023", false},
         }) {
        EXPECT_EQ(sugestao::active_project(c.done, c.end, "2024-06-01"), c.active) << c.name;
    }
}

TEST_F(Suggestions, feedback_is_one_log_line_and_null) {
    log::Capture capture;
    // No meeting "m" was inserted, so feedback does not depend on the meeting being stored. The
    // three ids may be left out.
    EXPECT_TRUE(ok("meeting_suggestion_feedback", {{"meetingId", "m"}, {"aceita", false}}).is_null());
    ASSERT_TRUE(capture.has("sugestão de classificação"));
    EXPECT_TRUE(
        ok("meeting_suggestion_feedback",
           {{"meetingId", "m"}, {"aceita", true}, {"projectId", "p"}, {"groupId", nullptr}, {"meetingTypeId", "t"}})
            .is_null());
    auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    // Fields are compared in order and as text, so the boolean becomes "true" and an explicit null
    // becomes "null".
    EXPECT_EQ(records[1].fields,
              (std::vector<std::pair<std::string, std::string>>{
                  {"reuniao", "m"}, {"aceita", "true"}, {"projeto", "p"}, {"grupo", "null"}, {"tipo", "t"}}));
    // Leaving out "aceita" is an error, unlike leaving out the ids.
    EXPECT_FALSE(t.invoke("meeting_suggestion_feedback", {{"meetingId", "m"}}).has_value());
}

TEST_F(Suggestions, a_read_that_fails_is_the_storage_code_after_a_warning) {
    // The meeting must exist, or the answer could be the empty array of an unknown id.
    add("m", "Portal", 1);
    EXPECT_FALSE(t.invoke("meeting_suggestion", {{"meetingId", "m"}}).has_value());  // "hoje" is required
    // Dropping the table comes after the missing-argument check, so that failure cannot be put
    // down to storage.
    ASSERT_TRUE(store().with([](db::Connection& db) { return db.run("DROP TABLE project_people"); }).has_value());
    log::Capture capture;
    auto failed = t.invoke("meeting_suggestion", {{"meetingId", "m"}, {"hoje", "2024-06-01"}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, "storage_query");
    EXPECT_TRUE(capture.has("a sugestão de classificação não leu o banco"));
}

}  // namespace
}  // namespace zub

/*
 * Checks the local copies of settings, meeting groups, meeting types, clients and projects, and
 * how a meeting finds its own group, type path and project in them. The tests fill a copy with a
 * replace call, read it back in its defined order, then try a replacement with a repeated id and
 * expect the old content to survive. Meetings refer to these copies by plain ids that may match
 * nothing, and such a lookup gives an empty result, not an error.
 */
#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/settings_store.hpp"

namespace zub {
namespace {

// GoogleTest builds a new fixture object for each test, so each one starts with its own store and
// no rows left from another.
class Mirrors : public ::testing::Test {
protected:
    // The ids are stored without a check that they exist, which later tests use to make dangling
    // references. A failed ASSERT here leaves this helper and not the calling test.
    void meeting(std::string id, std::optional<std::string> type = std::nullopt,
                 std::optional<std::string> group = std::nullopt, std::optional<std::string> project = std::nullopt) {
        Meeting m;
        m.id = std::move(id);
        m.startedAtMs = 1;
        m.meetingTypeId = std::move(type);
        m.groupId = std::move(group);
        m.projectId = std::move(project);
        ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
    }
    // No project means the groups that belong to none, not the groups of all projects. The names
    // come back in the order of the read, so callers can check the sorting.
    std::vector<std::string> group_names(const std::optional<std::string>& project) {
        std::vector<std::string> out;
        // Held in a variable because looping directly over value() of a temporary result could
        // leave the loop with a destroyed list.
        auto groups = groups_of_project(*db.store, project).value();
        for (const auto& g : groups) out.push_back(g.name);
        return out;
    }
    test::StoreFixture db;
};

// A key that was never set gives an empty optional, not an error. Setting a key again overwrites
// its row, so two writes leave a count of 1.
TEST_F(Mirrors, settings_keep_one_row_per_key) {
    EXPECT_EQ(get_setting(*db.store, "audio").value(), std::nullopt);
    ASSERT_TRUE(set_setting(*db.store, "buddy.enabled", "1").has_value());
    ASSERT_TRUE(set_setting(*db.store, "buddy.enabled", "0").has_value());
    EXPECT_EQ(get_setting(*db.store, "buddy.enabled").value(), "0");
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM settings"), 1);
}

TEST_F(Mirrors, group_replacement_touches_one_project_and_a_repeated_id_changes_nothing) {
    ASSERT_TRUE(replace_groups(*db.store, std::string("p1"),
                               {{"g1", "Beta", std::nullopt, std::nullopt, std::nullopt},
                                {"g2", "alfa", "icon", "#fff", std::nullopt}})
                    .has_value());
    ASSERT_TRUE(
        replace_groups(*db.store, std::nullopt, {{"gen", "Geral", std::nullopt, std::nullopt, "ctx"}}).has_value());
    ASSERT_TRUE(
        replace_groups(*db.store, std::string("p2"), {{"g3", "Outro", std::nullopt, std::nullopt, std::nullopt}})
            .has_value());
    // Groups sort without regard to case: in byte order "Beta" would come before "alfa".
    EXPECT_EQ(group_names(std::string("p1")), (std::vector<std::string>{"alfa", "Beta"}));
    EXPECT_EQ(group_names(std::nullopt), (std::vector<std::string>{"Geral"}));

    // g3 is still held by p2: the whole replacement of p1 fails and p1 keeps its groups.
    EXPECT_EQ(replace_groups(*db.store, std::string("p1"),
                             {{"new", "Novo", std::nullopt, std::nullopt, std::nullopt},
                              {"g3", "Roubado", std::nullopt, std::nullopt, std::nullopt}})
                  .error(),
              StorageError::query);
    // The same id twice in one list fails like an id held by another project. In both calls the
    // first entry is valid by itself, so a replacement that stopped halfway would show up in the
    // next check.
    EXPECT_EQ(replace_groups(*db.store, std::string("p1"),
                             {{"x", "X", std::nullopt, std::nullopt, std::nullopt},
                              {"x", "X", std::nullopt, std::nullopt, std::nullopt}})
                  .error(),
              StorageError::query);
    EXPECT_EQ(group_names(std::string("p1")), (std::vector<std::string>{"alfa", "Beta"}));

    // An empty list is a valid replacement that removes the groups of p1 and leaves those of p2
    // and of no project.
    ASSERT_TRUE(replace_groups(*db.store, std::string("p1"), {}).has_value());
    EXPECT_TRUE(group_names(std::string("p1")).empty());
    EXPECT_EQ(group_names(std::string("p2")), (std::vector<std::string>{"Outro"}));
    EXPECT_EQ(group_names(std::nullopt), (std::vector<std::string>{"Geral"}));

    // The outer value() unwraps the storage result and the inner one the optional, which is empty
    // for an unknown id. The pair holds the group and its project id.
    auto gen = group_by_id(*db.store, "gen").value().value();
    EXPECT_EQ(gen.first.context, "ctx");
    EXPECT_EQ(gen.second, std::nullopt);
    EXPECT_EQ(group_by_id(*db.store, "g3").value()->second, "p2");
    EXPECT_EQ(group_by_id(*db.store, "nope").value(), std::nullopt);
}

TEST_F(Mirrors, a_meetings_group_is_read_through_the_mirror_and_ungrouping_queues_the_meetings) {
    ASSERT_TRUE(
        replace_groups(*db.store, std::nullopt, {{"g", "G", std::nullopt, std::nullopt, std::nullopt}}).has_value());
    // Meeting b names a group that is not in the mirror. It reads as having no group, the same
    // answer as for a meeting that does not exist.
    meeting("a", std::nullopt, std::string("g"));
    meeting("b", std::nullopt, std::string("gone"));
    EXPECT_EQ(group_of_meeting(*db.store, "a").value()->id, "g");
    EXPECT_EQ(group_of_meeting(*db.store, "b").value(), std::nullopt);
    EXPECT_EQ(group_of_meeting(*db.store, "ghost").value(), std::nullopt);
    // Empties the queue so that what is found in it below comes from the ungrouping and not from
    // inserting the meetings.
    db.exec("DELETE FROM sync_queue");
    EXPECT_EQ(ungroup_meetings(*db.store, "unused").value(), 0);
    EXPECT_EQ(ungroup_meetings(*db.store, "g").value(), 1);
    EXPECT_EQ(test::text(db, "SELECT meeting_id FROM sync_queue"), "a");
    EXPECT_EQ(meeting_by_id(*db.store, "a").value()->groupId, std::nullopt);
}

// Sets just the fields the tests vary, so types without a given sort tie at 0 and their names
// decide the order.
MeetingType type(std::string id, std::optional<std::string> parent, std::string name, std::int64_t sort = 0) {
    MeetingType t;
    t.id = std::move(id);
    t.parentId = std::move(parent);
    t.name = std::move(name);
    t.sort = sort;
    return t;
}

TEST_F(Mirrors, meeting_types_read_by_sort_then_byte_order_of_name) {
    auto root = type("r", std::nullopt, "zeta", 0);
    root.sections = {{"Pauta", "itens"}};
    root.active = false;
    ASSERT_TRUE(
        replace_meeting_types(*db.store, {type("b", std::nullopt, "alfa", 1), root, type("c", std::nullopt, "Beta", 1),
                                          type("d", std::nullopt, "alfa", 0)})
            .has_value());
    auto all = all_meeting_types(*db.store).value();
    std::vector<std::string> ids;
    for (const auto& t : all) ids.push_back(t.id);
    // With sort 0 come "alfa" (d) and "zeta" (r), then with sort 1 "Beta" (c) and "alfa" (b),
    // because a capital B has a lower byte than a small a. The inactive type is listed too.
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "r", "c", "b"}));
    EXPECT_EQ(all[1], root);

    // Sections are stored as JSON text. Text that does not parse reads as no sections, so one bad
    // row does not make the whole list fail.
    db.exec("UPDATE meeting_types SET sections = 'not json' WHERE id = 'r'");
    EXPECT_TRUE(all_meeting_types(*db.store).value()[1].sections.empty());

    EXPECT_EQ(replace_meeting_types(*db.store, {type("x", std::nullopt, "x"), type("x", std::nullopt, "y")}).error(),
              StorageError::query);
    EXPECT_EQ(all_meeting_types(*db.store).value().size(), 4u);
}

// The path is found by following parents upwards from the meeting's type and is returned the other
// way round, so the meeting's own type comes last.
TEST_F(Mirrors, the_type_path_runs_root_first_and_stops_at_a_loop_or_a_gap) {
    ASSERT_TRUE(replace_meeting_types(*db.store, {type("root", std::nullopt, "Root"), type("mid", "root", "Mid"),
                                                  type("leaf", "mid", "Leaf"), type("loop1", "loop2", "L1"),
                                                  type("loop2", "loop1", "L2"), type("stray", "missing", "S")})
                    .has_value());
    auto path_of = [&](const char* meeting_id) {
        std::vector<std::string> ids;
        auto path = meeting_type_of_meeting(*db.store, meeting_id).value();
        for (const auto& t : path) ids.push_back(t.id);
        return ids;
    };
    meeting("leaf", std::string("leaf"));
    meeting("root", std::string("root"));
    meeting("loop", std::string("loop1"));
    meeting("stray", std::string("stray"));
    meeting("unknown", std::string("nope"));
    meeting("untyped");
    EXPECT_EQ(path_of("leaf"), (std::vector<std::string>{"root", "mid", "leaf"}));
    EXPECT_EQ(path_of("root"), (std::vector<std::string>{"root"}));
    // The two types are each other's parent, so the walk has no natural end and stops at 32
    // entries. loop1 is last because it is where the walk began.
    EXPECT_EQ(path_of("loop").size(), 32u);
    EXPECT_EQ(path_of("loop").back(), "loop1");
    EXPECT_EQ(path_of("stray"), (std::vector<std::string>{"stray"}));
    EXPECT_TRUE(path_of("unknown").empty());
    EXPECT_TRUE(path_of("untyped").empty());
    EXPECT_TRUE(path_of("ghost").empty());
    // Counts meetings that carry exactly this type. The meeting of type leaf does not count for
    // mid, although mid is its parent.
    EXPECT_EQ(count_meetings_of_type(*db.store, "leaf").value(), 1);
    EXPECT_EQ(count_meetings_of_type(*db.store, "mid").value(), 0);
}

Person person(std::string id, PersonSide side, std::string name) {
    Person p;
    p.id = std::move(id);
    p.side = side;
    p.name = std::move(name);
    return p;
}

// The client is given by id alone, so a test can name one that is not in the mirror.
Project project(std::string id, std::string client, std::string title, std::optional<std::string> start, bool done,
                std::vector<Person> people = {}) {
    Project p;
    p.id = std::move(id);
    p.clientId = std::move(client);
    p.title = std::move(title);
    p.startDate = std::move(start);
    p.done = done;
    p.people = std::move(people);
    return p;
}

TEST_F(Mirrors, the_workspace_mirror_is_replaced_whole_and_read_in_order) {
    Client acme{"c1", "Acme", "logo", std::nullopt, "Recife", "PE", true};
    auto with_people = project("p-open-old", "c1", "B", "2023-01-01", false,
                               {person("u2", PersonSide::client, "Zé"), person("u1", PersonSide::internal, "Yara"),
                                person("u3", PersonSide::client, "Ana"), person("u1", PersonSide::internal, "Yara 2")});
    with_people.people[0].image = "img";
    ASSERT_TRUE(replace_workspace_mirror(*db.store, {acme},
                                         {project("p-done", "c1", "A", "2025-01-01", true), with_people,
                                          project("p-no-date", "c1", "A", std::nullopt, false),
                                          project("p-open-new", "missing", "Z", "2024-06-01", false)})
                    .has_value());
    auto all = projects_with_people(*db.store).value();
    std::vector<std::string> ids;
    for (const auto& p : all) ids.push_back(p.id);
    // Open projects come before finished ones, so p-done is last despite having the newest date.
    // Among the open ones the latest start date comes first and a missing date goes to the end.
    EXPECT_EQ(ids, (std::vector<std::string>{"p-open-new", "p-open-old", "p-no-date", "p-done"}));
    // The client id "missing" matches no client, and the project is still listed, just without
    // one.
    EXPECT_EQ(all[0].client, std::nullopt);
    EXPECT_EQ(all[1].client, acme);
    // Four entries went in and three come out, because u1 appears twice on the same side. Internal
    // people come before clients and each side is sorted by name, which puts Yara 2 ahead of Ana
    // and Zé.
    ASSERT_EQ(all[1].people.size(), 3u);
    EXPECT_EQ(all[1].people[0].name, "Yara 2");  // the last entry of a repeated person wins
    EXPECT_EQ(all[1].people[1].name, "Ana");
    EXPECT_EQ(all[1].people[2].image, "img");

    // A repeated project id fails the whole replacement; the old mirror stays.
    EXPECT_EQ(
        replace_workspace_mirror(
            *db.store, {}, {project("x", "c", "X", std::nullopt, false), project("x", "c", "X", std::nullopt, false)})
            .error(),
        StorageError::query);
    EXPECT_EQ(projects_with_people(*db.store).value(), all);
    // A repeated client fails the replacement just as a repeated project does, unlike a repeated
    // person, who is merged.
    EXPECT_EQ(replace_workspace_mirror(*db.store, {acme, acme}, {}).error(), StorageError::query);
    EXPECT_EQ(projects_with_people(*db.store).value(), all);

    meeting("m", std::nullopt, std::nullopt, std::string("p-open-old"));
    meeting("m-lost", std::nullopt, std::nullopt, std::string("nope"));
    meeting("m-none");
    // The project of a meeting comes with its people loaded. An unknown project id and no project
    // at all both give an empty optional below.
    EXPECT_EQ(project_of_meeting(*db.store, "m").value()->people.size(), 3u);
    EXPECT_EQ(project_of_meeting(*db.store, "m-lost").value(), std::nullopt);
    EXPECT_EQ(project_of_meeting(*db.store, "m-none").value(), std::nullopt);
}

}  // namespace
}  // namespace zub

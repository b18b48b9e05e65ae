// The suggestions' lean reads against the whole mirror reads they stand in for: the same
// projects in the same order, people without an address left out, and every group with its
// project.
#include <algorithm>

#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "storage/mirrors.hpp"
#include "storage/suggestion_reads.hpp"

namespace zub {
namespace {

TEST(SuggestionReads, projects_come_in_the_mirrors_order_with_their_addressed_people) {
    test::StoreFixture db;
    // The rows cover the edges: undated names a client that has no row and holds an empty end date
    // where new holds NULL, k2 has no address, and the person under orphan belongs to no project.
    db.exec(R"(
        INSERT INTO clients (id, name) VALUES ('c1', 'ACME');
        INSERT INTO projects (id, client_id, title, start_date, end_date, done) VALUES
          ('old', 'c1', 'B', '2023-01-01', '2023-12-31', 0),
          ('new', 'c1', 'A', '2024-01-01', NULL, 0),
          ('undated', 'gone', 'C', NULL, '', 0),
          ('done', 'c1', 'A', '2025-01-01', NULL, 1);
        INSERT INTO project_people (project_id, person_id, side, name, email) VALUES
          ('new', 'u1', 'internal', 'Bia', 'bia@o.com'),
          ('new', 'k1', 'client', 'Zé', 'ze@acme.com'),
          ('new', 'k2', 'client', 'Sem', NULL),
          ('orphan', 'x', 'client', 'X', 'x@x.com');
    )");
    auto lean = suggestion_projects(*db.store).value();
    auto whole = projects_with_people(*db.store).value();
    ASSERT_EQ(lean.size(), whole.size());
    for (std::size_t i = 0; i < lean.size(); ++i) {
        // Comparing index by index makes a different order fail as well as a different value.
        EXPECT_EQ(lean[i].id, whole[i].id) << i;
        EXPECT_EQ(lean[i].title, whole[i].title) << i;
        EXPECT_EQ(lean[i].done, whole[i].done) << i;
        EXPECT_EQ(lean[i].end_date, whole[i].endDate) << i;
        EXPECT_EQ(lean[i].client_name, whole[i].client ? std::optional(whole[i].client->name) : std::nullopt) << i;
    }
    EXPECT_EQ(lean[0].id, "new");
    // Only undated lacks a client row, so this also pins it to third place.
    EXPECT_EQ(lean[2].client_name, std::nullopt);
    // Sorted by address so that the check does not depend on the order of people in the lean read.
    // Sem is absent because k2 has no address.
    auto people = lean[0].people;
    std::ranges::sort(people, {}, &SuggestionProject::Someone::email);
    EXPECT_EQ(people, (std::vector<SuggestionProject::Someone>{{"bia@o.com", PersonSide::internal},
                                                               {"ze@acme.com", PersonSide::client}}));
    // The whole read keeps its order: internal people first, then by name.
    ASSERT_EQ(whole[0].people.size(), 3u);
    EXPECT_EQ(whole[0].people[0].name, "Bia");
    // Sem has no address and still appears here, between the internal person and the other client.
    EXPECT_EQ(whole[0].people[1].name, "Sem");
    EXPECT_EQ(whole[0].people[2].name, "Zé");
}

TEST(SuggestionReads, every_group_comes_with_its_project) {
    test::StoreFixture db;
    // The argument after the store is the scope to replace: none for groups without a project, p
    // for one project's. The second call has to leave g0 alone, or the count of two below fails.
    // No project row p exists, so the read does not depend on one.
    ASSERT_TRUE(replace_groups(*db.store, std::nullopt, {Grupo{"g0", "Geral", {}, {}, {}}}).has_value());
    ASSERT_TRUE(
        replace_groups(*db.store, std::string("p"), {Grupo{"g1", "Time", std::string("i"), {}, {}}}).has_value());
    auto groups = all_groups(*db.store).value();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].first.name, "Geral");
    EXPECT_EQ(groups[0].second, std::nullopt);
    EXPECT_EQ(groups[1].first.icon, "i");
    EXPECT_EQ(groups[1].second, "p");
}

}  // namespace
}  // namespace zub

/*
 * Checks the queries that summarise meetings: counts per folder, totals per project and the list
 * of recently classified ones. Each test fills a new store through the two helpers, plus raw SQL
 * for the project and group rows, then compares whole result values. Meetings may name projects or
 * groups that have no row, and several cases depend on that.
 */
#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/stats.hpp"

namespace zub {
namespace {

// Googletest builds a new object of this class for each test, so no rows carry over. The helpers
// return void because ASSERT_TRUE needs it; a failed one ends the helper, not the test that called
// it.
class Stats : public ::testing::Test {
protected:
    void meeting(std::string id, std::int64_t at, std::optional<std::string> project, std::optional<std::string> group,
                 std::string title = "t") {
        Meeting m;
        m.id = std::move(id);
        m.startedAtMs = at;
        m.title = std::move(title);
        m.projectId = std::move(project);
        m.groupId = std::move(group);
        ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
    }
    void segment(const char* meeting_id, std::int64_t at) {
        ASSERT_TRUE(insert_segment(*db.store, meeting_id, SpeakerSource::me, at, "x", std::nullopt).has_value());
    }
    test::StoreFixture db;
};

TEST_F(Stats, folder_counts_follow_the_mirrors_and_the_orphan_rule) {
    db.exec(
        "INSERT INTO projects (id, client_id, title) VALUES ('p', 'c', 'P');"
        "INSERT INTO meeting_groups (id, project_id, name) VALUES ('gp', 'p', 'G'), ('gg', NULL, 'Geral');");
    // A meeting with both ids counts in both maps: "in-project-2" is one of the two under p and
    // one of the two under gp. "project-group-only" counts under gp and as an orphan too, because
    // gp belongs to a project the meeting doesn't name; "general" is no orphan, as gg has no
    // project. Ids without a row get no entry in the maps.
    meeting("in-project", 1, std::string("p"), std::nullopt);
    meeting("in-project-2", 2, std::string("p"), std::string("gp"));
    meeting("lost-project", 3, std::string("gone"), std::nullopt);
    meeting("general", 4, std::nullopt, std::string("gg"));
    meeting("project-group-only", 5, std::nullopt, std::string("gp"));
    meeting("lost-group", 6, std::nullopt, std::string("deleted"));
    auto counts = count_meetings_by_folder(*db.store).value();
    EXPECT_EQ(counts.byProject, (std::map<std::string, std::int64_t>{{"p", 2}}));
    EXPECT_EQ(counts.byGroup, (std::map<std::string, std::int64_t>{{"gp", 2}, {"gg", 1}}));
    EXPECT_EQ(counts.orphan, 3);  // lost-project, project-group-only, lost-group
}

TEST_F(Stats, project_totals_sum_meetings_and_recorded_time) {
    EXPECT_EQ(project_totals(*db.store, {}).value(), ProjectStats{});
    meeting("a", 100, std::string("p1"), std::nullopt);
    meeting("b", 300, std::string("p1"), std::nullopt);
    meeting("c", 200, std::string("p2"), std::nullopt);
    meeting("quiet", 50, std::string("p3"), std::nullopt);
    segment("a", 1000);
    segment("a", 4000);
    segment("c", 2500);
    // p1 is given twice but counted once: 3 meetings, the earliest at 100 and the latest at 300.
    // Recorded time adds up each meeting's last segment, 4000 for a and 2500 for c, giving 6500; b
    // has no segments and adds nothing. The final 3 counts the segments.
    EXPECT_EQ(project_totals(*db.store, {"p1", "p2", "p1"}).value(), (ProjectStats{3, 100, 300, 6500, 3}));
    EXPECT_EQ(project_totals(*db.store, {"p3"}).value(), (ProjectStats{1, 50, 50, 0, 0}));
    // With no meetings the two times are absent rather than zero.
    EXPECT_EQ(project_totals(*db.store, {"none"}).value(), (ProjectStats{0, std::nullopt, std::nullopt, 0, 0}));
}

TEST_F(Stats, recent_classified_meetings_skip_the_excluded_hidden_blank_and_unclassified) {
    meeting("old", 1, std::string("p"), std::nullopt, "Antiga");
    meeting("excluded", 2, std::string("p"), std::nullopt, "Esta");
    meeting("hidden", 3, std::string("p"), std::nullopt, "Oculta");
    meeting("blank", 4, std::string("p"), std::nullopt, "   ");
    meeting("plain", 5, std::nullopt, std::nullopt, "Sem nada");
    meeting("empty-ids", 6, std::string(""), std::string(""), "Vazia");
    meeting("spaces", 7, std::string("  "), std::nullopt, "Espaços");
    meeting("new", 8, std::nullopt, std::string("g"), "Nova");
    ASSERT_TRUE(set_classification_hidden(*db.store, "hidden", true).has_value());
    auto recent = recent_classified_meetings(*db.store, "excluded", 10).value();
    // Newest first, three of the eight remain. Empty ids count as unclassified, while a project id
    // of blanks is enough to be listed, though the entry then carries just its title and time.
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0], (ClassifiedMeeting{"Nova", std::nullopt, "g", std::nullopt, 8}));
    EXPECT_EQ(recent[1], (ClassifiedMeeting{"Espaços", std::nullopt, std::nullopt, std::nullopt, 7}));
    EXPECT_EQ(recent[2].title, "Antiga");
    EXPECT_EQ(recent_classified_meetings(*db.store, "excluded", 1).value().size(), 1u);
}

}  // namespace
}  // namespace zub

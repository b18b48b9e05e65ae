/*
 * Checks, without opening a database, how meetings are paged and how the list of present people is
 * stored as JSON. A cursor, a filter and a limit become SQL with bound values, and the fetched
 * rows are then cut to a page with a cursor for the next one. Both halves depend on the same
 * order, newest start first and then greater id, and on the query asking for one row more than the
 * page holds.
 */
#include <gtest/gtest.h>

#include "storage/meetings.hpp"

namespace zub {
namespace {

Meeting meeting(std::string id, std::int64_t at) {
    Meeting m;
    m.id = std::move(id);
    m.startedAtMs = at;
    return m;
}

TEST(PageQuery, builds_conditions_in_fixed_order_with_bound_values_only) {
    MeetingFilter filter;
    filter.query = "  50%  o'brien ";
    filter.projectId = "  p1 ";
    filter.projectIds = std::vector<std::string>{" a", "b"};
    filter.meetingTypeId = "t";
    filter.groupId = "   ";
    filter.orphan = true;
    filter.ungrouped = true;
    filter.sinceMs = 10;
    auto q = build_page_query(MeetingCursor{100, "m'; DROP TABLE meetings;--"}, filter, 4'294'967'295u);
    EXPECT_EQ(q.sql.find("DROP"), std::string::npos);
    EXPECT_EQ(q.sql.find("o'brien"), std::string::npos);
    // Values follow the order of the placeholders. The single project id is trimmed but the listed
    // ones are not, each query word gets its own pattern with its percent sign escaped, and the
    // limit plus one must not wrap to 0 in 32 bits.
    const std::vector<PageQueryValue> expected{std::int64_t{100},        std::string("m'; DROP TABLE meetings;--"),
                                               std::int64_t{10},         std::string("p1"),
                                               std::string(" a"),        std::string("b"),
                                               std::string("t"),         std::string("%50\\%%"),
                                               std::string("%o'brien%"), std::int64_t{4'294'967'296}};
    EXPECT_EQ(q.values, expected);
    auto at = [&](const char* piece) { return q.sql.find(piece); };
    EXPECT_LT(at("(started_at_ms, id) < (?, ?)"), at("started_at_ms >= ?"));
    EXPECT_LT(at("started_at_ms >= ?"), at("project_id = ?"));
    EXPECT_LT(at("project_id IN (?, ?)"), at("meeting_type_id = ?"));
    EXPECT_EQ(at("group_id = ?"), std::string::npos);  // blank group filters nothing
    EXPECT_NE(at("ORDER BY started_at_ms DESC, id DESC LIMIT ?"), std::string::npos);
}

TEST(PageQuery, no_condition_gives_no_where_and_an_empty_id_list_matches_nothing) {
    auto q = build_page_query(std::nullopt, {}, 10);
    EXPECT_EQ(q.sql.find("WHERE"), std::string::npos);
    MeetingFilter none;
    // An empty list differs from an absent one, which adds no condition.
    none.projectIds = std::vector<std::string>{};
    EXPECT_NE(build_page_query(std::nullopt, none, 10).sql.find("WHERE 0"), std::string::npos);
}

TEST(FinishPage, sets_the_cursor_only_when_more_rows_follow) {
    std::vector<Meeting> three{meeting("c", 3), meeting("b", 2), meeting("a", 1)};
    auto exact = finish_page(three, 3);
    EXPECT_EQ(exact.items.size(), 3u);
    EXPECT_FALSE(exact.nextCursor);

    auto more = finish_page(three, 2);
    EXPECT_EQ(more.items.size(), 2u);
    // The cursor names the last row kept, so the strict comparison in the next query resumes at
    // "a".
    EXPECT_EQ(more.nextCursor, (MeetingCursor{2, "b"}));

    // An empty page has no last row to continue from.
    auto zero = finish_page(three, 0);
    EXPECT_TRUE(zero.items.empty());
    EXPECT_FALSE(zero.nextCursor);
}

TEST(PresentPeople, written_compact_and_read_only_as_an_array_of_texts) {
    EXPECT_EQ(present_people_json_text({"a", "b"}), R"(["a","b"])");
    EXPECT_EQ(present_people_json_text({}), "[]");
    EXPECT_EQ(read_present_people(R"( ["a"] )"), (std::vector<std::string>{"a"}));
    // One element that is not text rejects the whole array.
    EXPECT_FALSE(read_present_people(R"(["a",1])"));
    EXPECT_FALSE(read_present_people(R"({"a":1})"));
    EXPECT_FALSE(read_present_people("x"));
}

}  // namespace
}  // namespace zub

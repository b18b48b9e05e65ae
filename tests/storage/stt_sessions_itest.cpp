/*
 * Takes one store through opening, closing and reopening stt sessions and checks the open list
 * after each stage. The stages build on each other: s1 has to be closed first, or its reopening
 * could not show that a closed row comes back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/stt_sessions.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

TEST(SttSessions, open_close_and_reopen_follow_the_first_close_rule) {
    test::StoreFixture f;
    ASSERT_TRUE(open_stt_session(*f.store, "s2", "m1", "mixed", 200));
    ASSERT_TRUE(open_stt_session(*f.store, "s1", "m1", "mixed", 100));
    ASSERT_TRUE(open_stt_session(*f.store, "s3", "m2", "mixed", 300));
    // Rows go in as s2, s1, s3 and come back as s1, s2, s3, so the list does not follow insert
    // order.
    EXPECT_EQ(*open_stt_sessions(*f.store),
              (std::vector<SttSession>{{"s1", "m1", 100}, {"s2", "m1", 200}, {"s3", "m2", 300}}));

    ASSERT_TRUE(close_stt_session(*f.store, "s1", 150));
    ASSERT_TRUE(close_stt_session(*f.store, "s1", 999));       // already closed: the first close wins
    ASSERT_TRUE(close_stt_session(*f.store, "unknown", 999));  // unknown: nothing changes
    EXPECT_EQ(f.value("SELECT closed_at_ms FROM stt_sessions WHERE id = 's1'"), "150");
    EXPECT_EQ(*open_stt_sessions(*f.store), (std::vector<SttSession>{{"s2", "m1", 200}, {"s3", "m2", 300}}));

    ASSERT_TRUE(open_stt_session(*f.store, "s1", "m9", "mic", 50));  // opened again, whole row replaced
    // s1 can be listed again only if reopening it also dropped its close time of 150.
    EXPECT_EQ(open_stt_sessions(*f.store)->front(), (SttSession{"s1", "m9", 50}));
    EXPECT_EQ(f.value("SELECT channel || ':' || usd_per_hour FROM stt_sessions WHERE id = 's1'"), "mic:0.0");
    EXPECT_EQ(nlohmann::json(SttSession{"s1", "m9", 50}).dump(), R"({"id":"s1","meetingId":"m9","openedAtMs":50})");
}

}  // namespace
}  // namespace zub

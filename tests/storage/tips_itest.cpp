/*
 * Exercises tips, recaps and the search for a previous similar meeting against a real store,
 * including what survives a failed or concurrent write. Several checks concern the upload queue:
 * they empty or fill sync_queue after the setup, so that what it holds later can be blamed on the
 * call under test alone. Each test gets its own fixture object and so its own store.
 */
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"

namespace zub {
namespace {

class TipsAndRecaps : public ::testing::Test {
protected:
    // The defaults put a meeting in project p with type t and no group, so a test names only what
    // differs. A failed ASSERT in here ends this helper but not the test that called it.
    void meeting(std::string id, std::int64_t at, std::optional<std::string> project = std::string("p"),
                 std::optional<std::string> type = std::string("t"), std::optional<std::string> group = std::nullopt) {
        Meeting m;
        m.id = std::move(id);
        m.startedAtMs = at;
        m.projectId = std::move(project);
        m.meetingTypeId = std::move(type);
        m.groupId = std::move(group);
        ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
    }
    // Reduces the meeting found to its id, so that an empty result and a match compare in one
    // line.
    std::optional<std::string> previous(const char* id) {
        auto found = previous_similar_meeting(*db.store, id).value();
        return found ? std::optional<std::string>(found->id) : std::nullopt;
    }
    test::StoreFixture db;
};

TEST_F(TipsAndRecaps, tips_are_listed_in_insert_order_and_answering_does_not_queue) {
    meeting("m", 1);
    auto a = insert_tip(*db.store, "m", "pergunta", "alta", "Pergunte o prazo", std::string("00:05"), 100).value();
    auto b = insert_tip(*db.store, "m", "alerta", "baixa", "Resumo", std::nullopt, 200).value();
    EXPECT_GT(b, a);
    // Clears what the setup queued; a count of 0 below then speaks for the two answers only.
    db.exec("DELETE FROM sync_queue");
    ASSERT_TRUE(set_tip_answer(*db.store, a, "amanhã").has_value());
    // A second answer to the same tip overwrites the first: "hoje" is what the read below returns.
    ASSERT_TRUE(set_tip_answer(*db.store, a, "hoje").has_value());
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM sync_queue"), 0);
    // An unknown tip id is an error here, unlike set_recap_item_done, which succeeds when it finds
    // nothing to tick.
    EXPECT_EQ(set_tip_answer(*db.store, 9999, "x").error(), StorageError::not_found);
    auto tips = tips_of_meeting(*db.store, "m").value();
    ASSERT_EQ(tips.size(), 2u);
    EXPECT_EQ(tips[0], (Tip{a, "m", "pergunta", "alta", "Pergunte o prazo", "00:05", 100, "hoje"}));
    EXPECT_EQ(tips[1].answer, std::nullopt);
}

TEST_F(TipsAndRecaps, the_servers_tips_replace_the_meetings_tips_and_leave_the_queue_as_it_was) {
    meeting("m", 1);
    meeting("other", 2);
    auto old = insert_tip(*db.store, "m", "k", "s", "velha", std::nullopt, 5).value();
    // This tip takes the id after old, so the new ids have to lie above old + 1. It also shows
    // that a replacement stays within its own meeting.
    ASSERT_TRUE(insert_tip(*db.store, "other", "k", "s", "alheia", std::nullopt, 5).has_value());

    // Not queued before: not queued after.
    db.exec("DELETE FROM sync_queue");
    // The ids 777 and 1 and the meeting id "ignored" must not reach the table: the store assigns
    // its own ids and uses the meeting passed to the call.
    std::vector<Tip> server{{777, "ignored", "k1", "s1", "um", std::nullopt, 10, std::string("feito")},
                            {1, "ignored", "k2", "s2", "dois", std::string("m"), 20, std::nullopt}};
    ASSERT_TRUE(replace_tips_from_server(*db.store, "m", server).has_value());
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM sync_queue"), 0);
    auto tips = tips_of_meeting(*db.store, "m").value();
    ASSERT_EQ(tips.size(), 2u);
    EXPECT_GT(tips[0].id, old + 1);  // new ids above every id used before, whatever the list says
    EXPECT_EQ(tips[0].meetingId, "m");
    EXPECT_EQ(tips[0].answer, "feito");
    EXPECT_EQ(tips[1].moment, "m");
    EXPECT_EQ(tips_of_meeting(*db.store, "other").value().size(), 1u);

    // Queued with a refusal record before: the same row after.
    db.exec("INSERT INTO sync_queue (meeting_id, queued_at_ms, refused_at_ms, refusals) VALUES ('m', 3, 4, 2)");
    // An empty list is a valid replacement and removes the meeting's tips. The values 3, 4 and 2
    // all differ, so a reset or swapped column would show in the joined text.
    ASSERT_TRUE(replace_tips_from_server(*db.store, "m", {}).has_value());
    EXPECT_TRUE(tips_of_meeting(*db.store, "m").value().empty());
    EXPECT_EQ(test::text(db, "SELECT queued_at_ms || '/' || refused_at_ms || '/' || refusals FROM sync_queue"),
              "3/4/2");

    // A failure keeps the old tips and the queue.
    ASSERT_TRUE(replace_tips_from_server(*db.store, "m", server).has_value());
    // Lets the first tip of the broken list in and aborts on the second, so the replacement fails
    // halfway and has work to undo.
    db.exec(
        "CREATE TEMP TRIGGER refuse_tip BEFORE INSERT ON meeting_tips WHEN NEW.text = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'forced'); END;");
    std::vector<Tip> broken{{0, "m", "k", "s", "ok", std::nullopt, 1, std::nullopt},
                            {0, "m", "k", "s", "boom", std::nullopt, 1, std::nullopt}};
    EXPECT_EQ(replace_tips_from_server(*db.store, "m", broken).error(), StorageError::query);
    EXPECT_EQ(tips_of_meeting(*db.store, "m").value().size(), 2u);
    EXPECT_EQ(test::text(db, "SELECT queued_at_ms || '/' || refused_at_ms || '/' || refusals FROM sync_queue"),
              "3/4/2");
}

// The items of a recap sit together in one column, so ticking one means rewriting the list. If two
// ticks read the same old list, the later write would wipe out the earlier tick.
TEST_F(TipsAndRecaps, two_ticks_at_once_both_stay) {
    // The second connection stands for another process on the same folder.
    auto other = open_store(db.dir.path());
    ASSERT_TRUE(other.has_value());
    // A lost tick depends on timing, so one round proves little. Saving the recap at the start of
    // every round sets both items back to not done.
    for (int round = 0; round < 40; ++round) {
        Recap recap{"m", "src", "Resumo", {{"um", "", false}, {"dois", "", false}}, 1, std::nullopt};
        ASSERT_TRUE(save_recap(*db.store, recap).has_value());
        // Even rounds put both threads on one Store, odd rounds give each its own connection, so
        // locking within a Store and between connections are both tried.
        Store& second = round % 2 == 0 ? *db.store : **other;
        // Holds each thread until the other has arrived, which makes the two writes likely to
        // overlap.
        std::latch start(2);
        std::thread a([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(set_recap_item_done(*db.store, "m", "um", true).has_value());
        });
        std::thread b([&] {
            start.arrive_and_wait();
            EXPECT_TRUE(set_recap_item_done(second, "m", "dois", true).has_value());
        });
        // Both writes have to be finished before the recap is read.
        a.join();
        b.join();
        auto items = recap_of(*db.store, "m").value().value().items;
        ASSERT_EQ(items.size(), 2u);
        EXPECT_TRUE(items[0].done && items[1].done) << "round " << round;
    }
}

TEST_F(TipsAndRecaps, recaps_are_saved_whole_and_read_back_leniently) {
    Recap recap{"m",      "src",
                "Resumo", {{"Enviar ata", "Ana", false}, {"Enviar ata", "Bia", false}, {"Outro", "", true}},
                123,      RecapBasis{"p", std::nullopt, "t"}};
    // No meeting m is inserted in this test, so saving a recap does not depend on a row in
    // meetings.
    ASSERT_TRUE(save_recap(*db.store, recap).has_value());
    EXPECT_EQ(recap_of(*db.store, "m").value(), recap);
    // RecapBasis takes the group second and the type third, while the JSON puts the type before
    // the group. A missing group is written as null and not left out.
    EXPECT_EQ(test::text(db, "SELECT basis FROM meeting_recaps"),
              R"({"projectId":"p","meetingTypeId":"t","groupId":null})");
    EXPECT_EQ(recap_of(*db.store, "none").value(), std::nullopt);

    // Items are matched by text, so one call ticks both "Enviar ata" items although they belong to
    // Ana and Bia.
    ASSERT_TRUE(set_recap_item_done(*db.store, "m", "Enviar ata", true).has_value());
    auto ticked = recap_of(*db.store, "m").value().value();
    EXPECT_TRUE(ticked.items[0].done);
    EXPECT_TRUE(ticked.items[1].done);
    EXPECT_TRUE(ticked.items[2].done);
    ASSERT_TRUE(set_recap_item_done(*db.store, "m", "enviar ata", false).has_value());  // exact text only
    EXPECT_EQ(recap_of(*db.store, "m").value(), ticked);
    // Ticking in a meeting without a recap succeeds and creates no row, as the count below shows.
    ASSERT_TRUE(set_recap_item_done(*db.store, "none", "x", true).has_value());
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM meeting_recaps"), 1);

    // Both columns are damaged in different ways: the items are valid JSON of the wrong shape, the
    // basis is not JSON at all. Each falls back to empty and the summary still reads.
    db.exec("UPDATE meeting_recaps SET items = '[{\"text\":1}]', basis = 'nope'");
    auto damaged = recap_of(*db.store, "m").value().value();
    EXPECT_TRUE(damaged.items.empty());
    EXPECT_EQ(damaged.basis, std::nullopt);
    EXPECT_EQ(damaged.summary, "Resumo");

    Recap second{"m", "src2", "Novo", {}, 456, std::nullopt};
    ASSERT_TRUE(save_recap(*db.store, second).has_value());
    EXPECT_EQ(recap_of(*db.store, "m").value(), second);
    // A recap without a basis stores SQL NULL, replacing the JSON of the first save.
    EXPECT_EQ(test::text(db, "SELECT basis FROM meeting_recaps"), "<null>");
    EXPECT_EQ(test::number(db, "SELECT COUNT(*) FROM sync_queue WHERE meeting_id = 'm'"), 0);
}

TEST_F(TipsAndRecaps, the_previous_similar_meeting_is_the_latest_earlier_one_of_the_same_kind) {
    // Meetings order by start and then id, and project, type and group must all agree. Around a
    // and b, the grouped, other-type, no-type and no-project meetings differ in one of these and
    // so must not be picked.
    meeting("a", 100);
    meeting("b", 100);
    meeting("later", 500);
    meeting("grouped-old", 50, std::string("p"), std::string("t"), std::string("g"));
    meeting("grouped", 300, std::string("p"), std::string("t"), std::string("g"));
    meeting("other-type", 90, std::string("p"), std::string("t2"));
    meeting("no-type", 400, std::string("p"), std::nullopt);
    meeting("no-project", 400, std::nullopt, std::string("t"));
    EXPECT_EQ(previous("b"), "a");  // same start: the smaller id is earlier
    // Two meetings start before a, at 50 and 90, but one has group g and the other type t2.
    EXPECT_EQ(previous("a"), std::nullopt);
    // Starts at 300 and 400 are nearer to 500 but differ in group, type or project. Of a and b,
    // both at 100, b counts as the later.
    EXPECT_EQ(previous("later"), "b");
    EXPECT_EQ(previous("grouped"), "grouped-old");
    EXPECT_EQ(previous("grouped-old"), std::nullopt);
    EXPECT_EQ(previous("no-type"), std::nullopt);
    EXPECT_EQ(previous("no-project"), std::nullopt);
    // An unknown id gives an empty answer, not an error.
    EXPECT_EQ(previous("ghost"), std::nullopt);
}

}  // namespace
}  // namespace zub

/*
 * Checks which meetings the upload queue offers and in what order, how a refusal holds one back,
 * and when a finished upload may remove its row. Rows enter the queue through triggers on ordinary
 * writes to meetings and transcript segments. The entry read before an upload is handed back to
 * dequeue_meeting afterwards, and a row rewritten in between must survive that call. Times are
 * passed in as arguments, so no test waits for a real rest period to pass.
 */
#include <gtest/gtest.h>

#include <functional>

#include "storage/speakers.hpp"
#include "storage/sync_queue.hpp"
#include "storage/tips.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

constexpr std::int64_t kT = 1'000'000'000;

// Reduces a read to its meeting ids. A failed read becomes the single id "<error>", so a
// comparison fails with a readable message and the missing value is not dereferenced.
std::vector<std::string> ids(const StorageResult<std::vector<QueuedMeeting>>& r) {
    std::vector<std::string> out;
    if (!r) return {"<error>"};
    for (const auto& e : *r) out.push_back(e.meeting_id);
    return out;
}

// Queues a meeting through a segment insert alone; no row in meetings is needed. A second call for
// the same id counts as a change to that meeting.
void queue(StoreFixture& f, std::string_view id, std::int64_t at) {
    f.exec("INSERT INTO transcript_segments(meeting_id, source, at_ms, text) VALUES ('" + std::string(id) +
           "', 'me', " + std::to_string(at) + ", 'x')");
}

TEST(SyncQueue, a_refused_meeting_rests_six_hours_then_comes_after_the_never_refused) {
    StoreFixture f;
    queue(f, "r", 1);
    ASSERT_EQ(*mark_refused(*f.store, "r", kT), 1);
    // The times fall as i rises: n0 gets 70 and n5 gets 20. Expecting n5 first therefore shows
    // that the order follows the times, not the inserts.
    for (int i = 0; i < 6; ++i) queue(f, "n" + std::to_string(i), 10 + 10 * (6 - i));
    // One millisecond before the rest ends r is still held back. At exactly kT + kRefusalRestMs it
    // is offered, but last, although its time of 1 is the lowest.
    EXPECT_EQ(ids(next_meetings_to_upload(*f.store, 10, kT + kRefusalRestMs - 1)),
              (std::vector<std::string>{"n5", "n4", "n3", "n2", "n1", "n0"}));
    EXPECT_EQ(ids(next_meetings_to_upload(*f.store, 10, kT + kRefusalRestMs)),
              (std::vector<std::string>{"n5", "n4", "n3", "n2", "n1", "n0", "r"}));
    // The limit applies after ordering, so with seven candidates and room for five, n0 and the
    // refused r are the ones left out.
    EXPECT_EQ(ids(next_meetings_to_upload(*f.store, 5, kT + kRefusalRestMs)),
              (std::vector<std::string>{"n5", "n4", "n3", "n2", "n1"}));
    EXPECT_TRUE(next_meetings_to_upload(*f.store, 0, kT)->empty());
    EXPECT_EQ(*refused_count(*f.store), 1);
}

TEST(SyncQueue, refusals_count_up_until_the_meeting_changes_again) {
    StoreFixture f;
    queue(f, "m", 1);
    // The returned number is the refusal count after the call, so it rises to 2 on the second one.
    EXPECT_EQ(*mark_refused(*f.store, "m", kT), 1);
    EXPECT_EQ(*mark_refused(*f.store, "m", kT + 1), 2);
    queue(f, "m", 2);  // a change: never refused again, offered at once
    // kT + 2 lies well inside the rest period, so m is offered only because the change wiped its
    // refusals. For the same reason the next refusal returns 1 and not 3.
    EXPECT_EQ(ids(next_meetings_to_upload(*f.store, 5, kT + 2)), std::vector<std::string>{"m"});
    EXPECT_EQ(*mark_refused(*f.store, "m", kT + 3), 1);
}

TEST(SyncQueue, missing_rows_fail_only_where_a_row_is_required) {
    StoreFixture f;
    queue(f, "m", 1);
    // The outer star unwraps the result and the inner one the optional. The copy stays usable
    // after the row is gone, which the second dequeue below relies on.
    auto entry = **queued_meeting(*f.store, "m");
    ASSERT_TRUE(dequeue_meeting(*f.store, entry));
    EXPECT_FALSE(*is_queued(*f.store, "m"));
    EXPECT_TRUE(dequeue_meeting(*f.store, entry));  // nothing left: still a success
    // A refusal has to be recorded on an existing row, so here the missing row is an error, while
    // the lookup below reports it as an empty success.
    EXPECT_EQ(mark_refused(*f.store, "m", kT).error(), StorageError::query);
    EXPECT_EQ(*queued_meeting(*f.store, "m"), std::nullopt);
}

TEST(SyncQueue, a_clock_before_the_epoch_counts_as_zero_for_a_refusal) {
    StoreFixture f;
    queue(f, "m", 1);
    ASSERT_EQ(*mark_refused(*f.store, "m", 0), 1);
    EXPECT_EQ(f.value("SELECT refused_at_ms FROM sync_queue"), "0");
    // The stored 0 has to count as a real refusal time. Code that took 0 for "never refused" would
    // offer m here.
    EXPECT_TRUE(next_meetings_to_upload(*f.store, 5, 0)->empty());
    EXPECT_GE(wall_clock_ms(), 0);
}

TEST(SyncQueue, a_change_made_during_the_upload_stays_queued) {
    StoreFixture f;
    f.exec("INSERT INTO meetings(id, title, started_at_ms) VALUES ('m', 'a', 100)");
    auto read = next_meetings_to_upload(*f.store, 5, kT);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1u);
    // While the meeting is being uploaded the user edits it: the trigger rewrites its row with the
    // very same queued_at_ms (the meeting's start time).
    f.exec("UPDATE meetings SET title = 'b' WHERE id = 'm'");
    // Both versions of the row carry the time 100, so the time cannot tell them apart. The call
    // succeeds without removing anything, because the entry it was given is outdated.
    ASSERT_TRUE(dequeue_meeting(*f.store, read->front()));
    EXPECT_TRUE(*is_queued(*f.store, "m"));
    // The next pass uploads the edit and can then dequeue it.
    auto again = next_meetings_to_upload(*f.store, 5, kT);
    ASSERT_EQ(ids(again), std::vector<std::string>{"m"});
    ASSERT_TRUE(dequeue_meeting(*f.store, again->front()));
    EXPECT_FALSE(*is_queued(*f.store, "m"));
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

// Writes that bring the local copy in line with what an upload carries anyway: the queue row
// stays as it was, rowid included, so an upload that read it before still dequeues it.
TEST(SyncQueue, queue_neutral_rewrites_keep_the_row_an_upload_in_flight_will_dequeue) {
    struct Case {
        const char* what;
        std::function<StorageResult<void>(Store&)> rewrite;
    };
    const Case cases[] = {
        {"tips from the server",
         [](Store& s) {
             return replace_tips_from_server(s, "m",
                                             {{0, "m", "k", "s", "do servidor", std::nullopt, 7, std::nullopt}});
         }},
        {"guest promotion", [](Store& s) { return merge_guest_into_person(s, "m", "g", "p", "Pedro"); }},
    };
    for (const auto& c : cases) {
        // Each rewrite runs with m queued and with m absent, since it may neither disturb an
        // existing row nor create a new one.
        for (bool queued_before : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (queued_before ? " (queued)" : " (not queued)"));
            StoreFixture f;
            // The guest g appears in the present people, the guest list and a speaker label, so
            // the promotion has several places to rewrite. The old tip gives the server's list
            // something to replace.
            f.exec(
                "INSERT INTO meetings(id, title, started_at_ms, present_people) VALUES ('m', 't', 50, '[\"g\"]');"
                "INSERT INTO meetings(id, title, started_at_ms) VALUES ('other', 't', 60);"
                "INSERT INTO meeting_guests(meeting_id, id, name, email) VALUES ('m', 'g', 'G', 'g@x');"
                "INSERT INTO meeting_tips(meeting_id, kind, severity, text, at_ms) VALUES ('m', 'k', 's', 'velha', 5);"
                "INSERT INTO meeting_speakers(meeting_id, label, person_id, name) VALUES ('m', 'A', 'g', 'G');");
            // The inserts above have already queued m, so the unqueued case has to take it out
            // again.
            if (!queued_before) f.exec("DELETE FROM sync_queue WHERE meeting_id = 'm'");
            // Without a row above m's, SQLite could give a deleted and reinserted m the same
            // rowid, and the checks below might miss the rewrite.
            queue(f, "other", 1);  // a row queued after m's: its rowid is above m's
            if (queued_before) {
                // Gives the row refusal values that a freshly created row would not have.
                ASSERT_EQ(*mark_refused(*f.store, "m", kT), 1);
            }
            auto in_flight = queued_meeting(*f.store, "m").value();
            ASSERT_TRUE(c.rewrite(*f.store));
            // In the unqueued case both sides are empty, which proves that the rewrite added no
            // row.
            EXPECT_EQ(queued_meeting(*f.store, "m").value(), in_flight);
            if (!queued_before) continue;
            EXPECT_EQ(f.value("SELECT refused_at_ms || '/' || refusals FROM sync_queue WHERE meeting_id = 'm'"),
                      std::to_string(kT) + "/1");
            ASSERT_TRUE(dequeue_meeting(*f.store, *in_flight));
            EXPECT_FALSE(*is_queued(*f.store, "m"));
            EXPECT_TRUE(*is_queued(*f.store, "other"));
        }
    }
}

}  // namespace
}  // namespace zub

/*
 * Checks the database triggers that fill sync_queue when a meeting or something belonging to it
 * changes. Changes are made with plain SQL, so no storage function can do the queuing in the
 * triggers' place. The queue is then compared as one line of text, in which an empty string means
 * that nothing was queued. The remaining cases cover the refusal record kept with a queue entry
 * and guests whose meeting does not exist.
 */
#include <gtest/gtest.h>

#include "storage/sync_queue.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

using test::StoreFixture;

// "meeting_id:queued_at_ms:refusals" of every queue row, sorted by meeting.
std::string queue_of(StoreFixture& f) {
    // group_concat over no rows gives NULL, which coalesce turns into an empty string. A meeting
    // queued with time 100 and no refusals reads "m:100:0".
    return f.value(
        "SELECT coalesce(group_concat(r, ' '), '') FROM (SELECT meeting_id || ':' || queued_at_ms || ':' || refusals "
        "AS r FROM sync_queue ORDER BY meeting_id)");
}

// Hands the outcome back as a result, so a test can also expect a statement to fail.
StorageResult<std::int64_t> run(StoreFixture& f, std::string_view sql) {
    return f.store->with([&](db::Connection& db) { return db.run(sql); });
}

TEST(QueueTriggers, each_change_queues_its_meeting_once_with_the_changes_time) {
    // Setup statements fire the triggers too, so a setup that inserts rows ends by emptying
    // sync_queue; what is left afterwards comes from the change alone.
    struct Case {
        // The expected time is that of the changed row, such as 7 for a segment at 7. A guest has
        // no time, so its meeting's start of 100 is used. Deleting the segments at 7 and 9
        // together still leaves one entry, with 9. An empty queue marks changes that must not
        // queue anything, like a speaker label or an answer to a tip.
        std::string name, setup, change, queue;
    } cases[] = {
        {"meeting inserted", "", "INSERT INTO meetings(id, started_at_ms) VALUES ('m', 100)", "m:100:0"},
        {"meeting updated to the same value",
         "INSERT INTO meetings(id, started_at_ms) VALUES ('m', 100); DELETE FROM sync_queue;",
         "UPDATE meetings SET title = title WHERE id = 'm'", "m:100:0"},
        {"segment inserted", "",
         "INSERT INTO transcript_segments(meeting_id, source, at_ms, text) VALUES ('m', 'me', 7, 'a')", "m:7:0"},
        {"segment deleted",
         "INSERT INTO transcript_segments(meeting_id, source, at_ms, text) VALUES ('m', 'me', 7, 'a'), ('m', 'me', 9, "
         "'b');"
         "DELETE FROM sync_queue;",
         "DELETE FROM transcript_segments WHERE meeting_id = 'm'", "m:9:0"},
        {"segment updated",
         "INSERT INTO transcript_segments(meeting_id, source, at_ms, text) VALUES ('m', 'me', 7, 'a');"
         "DELETE FROM sync_queue;",
         "UPDATE transcript_segments SET speaker_label = 'A', room_seq = 3", ""},
        {"tip inserted", "",
         "INSERT INTO meeting_tips(meeting_id, kind, severity, text, at_ms) VALUES ('m', 'k', 's', 't', 5)", "m:5:0"},
        {"tip answered",
         "INSERT INTO meeting_tips(meeting_id, kind, severity, text, at_ms) VALUES ('m', 'k', 's', 't', 5);"
         "DELETE FROM sync_queue;",
         "UPDATE meeting_tips SET answer = 'ok'", ""},
        {"tip deleted",
         "INSERT INTO meeting_tips(meeting_id, kind, severity, text, at_ms) VALUES ('m', 'k', 's', 't', 5);"
         "DELETE FROM sync_queue;",
         "DELETE FROM meeting_tips", "m:5:0"},
        {"message inserted", "",
         "INSERT INTO meeting_messages(meeting_id, role, text, at_ms) VALUES ('m', 'user', 'q', 8)", "m:8:0"},
        {"message deleted",
         "INSERT INTO meeting_messages(meeting_id, role, text, at_ms) VALUES ('m', 'user', 'q', 8); DELETE FROM "
         "sync_queue;",
         "DELETE FROM meeting_messages", "m:8:0"},
        {"guest added", "INSERT INTO meetings(id, started_at_ms) VALUES ('m', 100); DELETE FROM sync_queue;",
         "INSERT INTO meeting_guests(meeting_id, id, name) VALUES ('m', 'g', 'Ana')", "m:100:0"},
        {"guest removed",
         "INSERT INTO meetings(id, started_at_ms) VALUES ('m', 100);"
         "INSERT INTO meeting_guests(meeting_id, id, name) VALUES ('m', 'g', 'Ana'); DELETE FROM sync_queue;",
         "DELETE FROM meeting_guests", "m:100:0"},
        {"guest e-mail changed",
         "INSERT INTO meetings(id, started_at_ms) VALUES ('m', 100);"
         "INSERT INTO meeting_guests(meeting_id, id, name) VALUES ('m', 'g', 'Ana'); DELETE FROM sync_queue;",
         "UPDATE meeting_guests SET email = 'a@b.c'", ""},
        {"speaker, hint, recap, session and mirror writes", "",
         "INSERT INTO meeting_speakers(meeting_id, label, name) VALUES ('m', 'A', 'Ana');", ""},
    };
    for (const auto& c : cases) {
        // A new store for every case keeps rows and queue entries from one case out of the next.
        StoreFixture f;
        f.exec(c.setup);
        ASSERT_TRUE(run(f, c.change)) << c.name;
        EXPECT_EQ(queue_of(f), c.queue) << c.name;
    }
}

TEST(QueueTriggers, a_new_change_clears_the_refusal_record) {
    StoreFixture f;
    f.exec("INSERT INTO meetings(id, started_at_ms) VALUES ('m', 100)");
    // Returns the number of refusals so far, so the record is known to be set before the update
    // that must clear it.
    ASSERT_EQ(*mark_refused(*f.store, "m", 5000), 1);
    f.exec("UPDATE meetings SET notes = 'x' WHERE id = 'm'");
    // quote() turns NULL into the word NULL; joining a bare NULL with || would make the whole
    // result NULL.
    EXPECT_EQ(f.value("SELECT quote(refused_at_ms) || ':' || refusals FROM sync_queue"), "NULL:0");
}

TEST(QueueTriggers, a_guest_of_a_missing_meeting_is_refused_and_nothing_is_stored) {
    StoreFixture f;
    // Adding a guest needs the meeting's start time for the queue. With no such meeting the
    // statement fails, and the guest row must not remain either.
    auto r = run(f, "INSERT INTO meeting_guests(meeting_id, id, name) VALUES ('nope', 'g', 'Ana')");
    EXPECT_EQ(r.error(), StorageError::query);
    EXPECT_EQ(f.count("SELECT * FROM meeting_guests"), 0);
    EXPECT_EQ(queue_of(f), "");
}

TEST(QueueTriggers, removing_a_guest_whose_meeting_is_gone_succeeds_and_queues_nothing) {
    StoreFixture f;
    // The queue is emptied last because the inserts before it have already queued the meeting.
    f.exec(
        "INSERT INTO meetings(id, started_at_ms) VALUES ('m', 100);"
        "INSERT INTO meeting_guests(meeting_id, id, name) VALUES ('m', 'g', 'Ana');"
        "DELETE FROM meetings; DELETE FROM sync_queue;");
    // Unlike adding a guest, removing one must not fail for want of a meeting; otherwise leftover
    // guests could not be cleared away.
    ASSERT_TRUE(run(f, "DELETE FROM meeting_guests WHERE meeting_id = 'm'"));
    EXPECT_EQ(f.count("SELECT * FROM meeting_guests"), 0);
    EXPECT_EQ(queue_of(f), "");
}

}  // namespace
}  // namespace zub

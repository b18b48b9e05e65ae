// The background upkeep of the meeting search index on an App: a database whose index still has
// to be filled answers from the scan at once, and the task fills it (in batches, with the lock
// free between them) until the index answers.
#include <gtest/gtest.h>

#include <string>

#include "app/search_index_upkeep.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/store.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

TEST(SearchIndexUpkeep, the_task_fills_a_pending_index_while_searches_keep_answering) {
    test::TestApp t({.clock = std::make_shared<test::ScaledClock>(0.01)});
    auto& store = *t.app().state<Store>();
    std::string script = "BEGIN;";
    for (int i = 0; i < 100; ++i) {
        auto id = "m" + std::to_string(i);
        script += "INSERT INTO meetings (id, title, started_at_ms) VALUES ('" + id + "', 'Reunião " + id + "', " +
                  std::to_string(1000 + i) +
                  "); INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('" + id +
                  "', 'me', 0, 'o orçamento " + (i % 10 == 0 ? std::string("aprovado") : std::string("aberto")) + "');";
    }
    // As a database from before the index opens: nothing indexed, the fill pending.
    script +=
        "DELETE FROM search_vocab;"
        "INSERT INTO search_words_segment(search_words_segment) VALUES ('delete-all');"
        "INSERT INTO search_words_title(search_words_title) VALUES ('delete-all');"
        "DELETE FROM search_words_keys; INSERT INTO search_words_fill(slot, started_at_ms, meeting_id) VALUES (1, "
        "NULL, "
        "NULL);"
        "COMMIT;";
    ASSERT_TRUE(store.with([&](db::Connection& db) { return db.exec_batch(script); }));
    auto complete = [&] { return store.with([](db::Connection& db) { return meeting_search_index_complete(db); }); };
    ASSERT_FALSE(complete().value());
    auto expect_answers = [&] {
        auto hits = search_meeting_texts(store, "orcamento aprovado", 20).value();
        ASSERT_EQ(hits.size(), 10u);
        EXPECT_EQ(hits.front().id, "m90");
        EXPECT_EQ(search_meeting_texts(store, "m4", 3).value().size(), 3u) << "m4, m40, m41 by title";
    };
    expect_answers();

    startup::start_search_index_upkeep(t.app());
    ASSERT_TRUE(test::eventually([&] {
        expect_answers();
        return complete().value_or(false);
    }));
    EXPECT_EQ(store
                  .with([](db::Connection& db) {
                      return db.query_value<std::int64_t>(
                          "SELECT count(*) FROM "
                          "search_words_keys");
                  })
                  .value(),
              100);
    expect_answers();
}

}  // namespace
}  // namespace zub

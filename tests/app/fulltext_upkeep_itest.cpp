// The background upkeep of the full-text index on an App: an index left to fill (as the opening
// leaves that of a database from before it) is filled by the task, chat messages included.
#include <gtest/gtest.h>

#include <string>

#include "app/search_index_upkeep.hpp"
#include "storage/fts_query.hpp"
#include "storage/fulltext.hpp"
#include "storage/fulltext_fill.hpp"
#include "storage/store.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

TEST(FulltextUpkeep, the_task_fills_a_pending_index_chat_messages_included) {
    test::TestApp t({.clock = std::make_shared<test::ScaledClock>(0.01)});
    auto& store = *t.app().state<Store>();
    std::string script =
        "BEGIN; INSERT INTO chats (id, folder_id, title, created_at_ms, updated_at_ms) VALUES ('c', NULL, '', 1, 1);";
    for (int i = 0; i < 600; ++i) {
        auto n = std::to_string(i);
        script += "INSERT INTO meetings (id, title, started_at_ms, notes) VALUES ('m" + n + "', 'Reunião " + n + "', " +
                  n +
                  ", 'orçamento');"
                  "INSERT INTO transcript_segments (meeting_id, source, at_ms, text) VALUES ('m" +
                  n +
                  "', 'me', 0, 'o prazo');"
                  "INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES ('c', 'user', 'cronograma " +
                  n + "', 1);";
    }
    // Nothing indexed and the fill pending, as after the first opening of an older file.
    script +=
        "DELETE FROM busca_documentos; DELETE FROM busca_ids;"
        "INSERT INTO busca_transcricao(busca_transcricao) VALUES ('delete-all');"
        "INSERT INTO busca_preenchimento(slot) VALUES (1); COMMIT;";
    ASSERT_TRUE(store.with([&](db::Connection& db) { return db.exec_batch(script); }));
    auto complete = [&] { return store.with([](db::Connection& db) { return fulltext_index_complete(db); }); };
    ASSERT_FALSE(complete().value());

    startup::start_search_index_upkeep(t.app());
    ASSERT_TRUE(test::eventually([&] { return complete().value_or(false); }));
    auto count = [&](std::string_view sql) {
        return store.with([&](db::Connection& db) { return db.query_value<std::int64_t>(sql); }).value().value_or(-1);
    };
    EXPECT_EQ(count("SELECT count(*) FROM busca_ids WHERE tipo = 'chat_msg'"), 600);
    EXPECT_EQ(count("SELECT count(*) FROM busca_documentos"), 3 * 600);
    EXPECT_EQ(count("SELECT count(*) FROM busca_transcricao WHERE busca_transcricao MATCH 'prazo'"), 600);
    EXPECT_EQ(search_chat_messages(store, fts_query("cronograma 599").value(), 10).value().size(), 1u);
}

}  // namespace
}  // namespace zub

/*
 * Answers a meeting search by scanning the tables directly, and takes a test store back to a state
 * without the search index. The scan runs one statement for each of title, notes, shared notes and
 * transcript, gathers the hits in one list and leaves ranking and cutting to merge_meeting_hits.
 * For the index itself, forget_meeting_search_index drops it and reopens the store, after which
 * meeting_search_fill_step is called until it answers false.
 */
#include "support/meeting_search_oracle.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "storage/meeting_search_index.hpp"

namespace zub {
// A failed comparison shows the hits, not their bytes.
void PrintTo(const MeetingHit& hit, std::ostream* os) {
    *os << "{" << hit.id << " " << meeting_hit_field_text(hit.field) << " " << hit.startedAtMs << "}";
}
}  // namespace zub

namespace zub::test {

StorageResult<std::vector<MeetingHit>> scan_meeting_texts(Store& store, std::string_view query, std::uint32_t limit) {
    auto words = search_words(query);
    // A query with no words has nothing to match and answers no hits, without touching the store.
    if (words.empty()) return std::vector<MeetingHit>{};
    std::vector<std::string> patterns;
    for (const auto& w : words) patterns.push_back(search_pattern(w));
    std::vector<MeetingHit> hits;
    // Runs one statement and appends its rows to hits. The SQL must select id, title, start,
    // project and text in that order, and take one placeholder per word followed by the limit: two
    // words bind at 1 and 2, the limit at 3.
    auto read = [&](const std::string& sql, MeetingHitField field) {
        return store.with([&](db::Connection& db) -> StorageResult<void> {
            auto st = ZUB_TRY(db.prepare(sql));
            int i = 0;
            for (const auto& p : patterns) st.bind(++i, p);
            st.bind(++i, static_cast<std::int64_t>(limit));
            while (ZUB_TRY(st.step())) {
                auto [id, title, started, project, text] = ZUB_TRY(
                    (st.row<std::string, std::string, std::int64_t, std::optional<std::string>, std::string>()));
                // A title hit carries its title already, so its snippet stays empty. Other
                // excerpts are built around the first word of the query only.
                auto snippet = field == MeetingHitField::title ? std::string() : meeting_excerpt(text, words.front());
                hits.push_back(MeetingHit{std::move(id), std::move(title), started, std::move(project), field,
                                          std::move(snippet)});
            }
            return {};
        });
    };
    const std::pair<MeetingHitField, std::string> fields[] = {{MeetingHitField::title, "title"},
                                                              {MeetingHitField::notes, "notes"},
                                                              {MeetingHitField::shared, "shared_notes"}};
    for (const auto& [field, column] : fields) {
        // The column name is joined into the SQL because a placeholder cannot stand for one; it
        // comes from the fixed list above, while the words are bound. The limit applies to each
        // field, so a limit of 10 can gather 30 hits here and 10 more from the transcript before
        // the merge.
        ZUB_TRY_VOID(read("SELECT id, title, started_at_ms, project_id, " + column + " FROM meetings WHERE " +
                              condicoes_like_sem_acento(column, words.size()) +
                              " ORDER BY started_at_ms DESC, id DESC LIMIT ?",
                          field));
    }
    // The subquery picks one segment per meeting, so a meeting gives at most one row however many
    // segments match. With no match max is NULL, the join condition fails and the meeting drops
    // out.
    ZUB_TRY_VOID(read(
        "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM meetings m "
        "JOIN transcript_segments s ON s.id = (SELECT max(s2.id) FROM transcript_segments s2 "
        "WHERE s2.meeting_id = m.id AND " +
            condicoes_like_sem_acento("s2.text", words.size()) + ") ORDER BY m.started_at_ms DESC, m.id DESC LIMIT ?",
        MeetingHitField::transcript));
    return merge_meeting_hits(std::move(hits), limit);
}

std::string forget_meeting_search_index_sql() {
    std::string script;
    // Dropping a table removes only the triggers attached to that table, so those on other tables
    // have to be dropped by name.
    for (auto trigger : {"search_meeting_added", "search_meeting_changed", "search_meeting_removed",
                         "search_segment_added", "search_segment_changed", "search_segment_removed",
                         "search_vocab_added", "search_vocab_counted", "search_vocab_removed"}) {
        script += "DROP TRIGGER IF EXISTS " + std::string(trigger) + ";";
    }
    for (auto table :
         {"search_grams_title", "search_grams_notes", "search_grams_shared", "search_grams_segment",
          "search_meeting_keys", "search_grams_fill", "search_words_title", "search_words_notes", "search_words_shared",
          "search_words_segment", "search_words_keys", "search_words_fill", "search_vocab", "search_vocab_grams",
          "search_long_words", "search_long_title", "search_long_notes", "search_long_shared", "search_long_segment"}) {
        script += "DROP TABLE IF EXISTS " + std::string(table) + ";";
    }
    return script;
}

void forget_meeting_search_index(StoreFixture& db) {
    // The store is closed first so that the script has the file to itself.
    db.store.reset();
    run_raw_sql(db.db_path(), forget_meeting_search_index_sql());
    auto reopened = open_store(db.dir.path());
    // On failure this returns at once and leaves db.store empty.
    ASSERT_TRUE(reopened.has_value());
    db.store = std::move(*reopened);
    // This setting belongs to a connection, not to the file, so the reopened store needs it set.
    db.exec("PRAGMA synchronous = OFF");
}

bool meeting_search_fill_step(StoreFixture& db, int meetings) {
    auto more = db.store->with([&](db::Connection& c) { return fill_meeting_search_index_step(c, meetings); });
    EXPECT_TRUE(more.has_value());
    // A failure reads as nothing left to do, so a loop that runs until false still ends.
    return more.value_or(false);
}

}  // namespace zub::test

#include "support/meeting_search_oracle.hpp"

#include <optional>
#include <string>
#include <utility>

namespace zub::test {

StorageResult<std::vector<MeetingHit>> scan_meeting_texts(Store& store, std::string_view query, std::uint32_t limit) {
    auto words = search_words(query);
    if (words.empty()) return std::vector<MeetingHit>{};
    std::vector<std::string> patterns;
    for (const auto& w : words) patterns.push_back(search_pattern(w));
    std::vector<MeetingHit> hits;
    auto read = [&](const std::string& sql, MeetingHitField field) {
        return store.with([&](db::Connection& db) -> StorageResult<void> {
            auto st = ZUB_TRY(db.prepare(sql));
            int i = 0;
            for (const auto& p : patterns) st.bind(++i, p);
            st.bind(++i, static_cast<std::int64_t>(limit));
            while (ZUB_TRY(st.step())) {
                auto [id, title, started, project, text] = ZUB_TRY(
                    (st.row<std::string, std::string, std::int64_t, std::optional<std::string>, std::string>()));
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
        ZUB_TRY_VOID(read("SELECT id, title, started_at_ms, project_id, " + column + " FROM meetings WHERE " +
                              condicoes_like_sem_acento(column, words.size()) +
                              " ORDER BY started_at_ms DESC, id DESC LIMIT ?",
                          field));
    }
    ZUB_TRY_VOID(read(
        "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM meetings m "
        "JOIN transcript_segments s ON s.id = (SELECT max(s2.id) FROM transcript_segments s2 "
        "WHERE s2.meeting_id = m.id AND " +
            condicoes_like_sem_acento("s2.text", words.size()) + ") ORDER BY m.started_at_ms DESC, m.id DESC LIMIT ?",
        MeetingHitField::transcript));
    return merge_meeting_hits(std::move(hits), limit);
}

}  // namespace zub::test

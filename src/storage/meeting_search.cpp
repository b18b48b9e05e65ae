// The statements of the meeting search: one per field, each under its own hold of the lock.
#include "lib/text.hpp"
#include "storage/meeting_search.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"

namespace zub {
namespace {

struct FieldStatement {
    MeetingHitField field;
    std::string_view column;
};

constexpr FieldStatement kMeetingFields[] = {
    {MeetingHitField::title, "title"},
    {MeetingHitField::notes, "notes"},
    {MeetingHitField::shared, "shared_notes"},
};

// Runs one statement whose columns are id, title, started_at_ms, project_id and the matched text,
// and turns each row into a hit of `field`.
StorageResult<void> read_hits(db::Connection& db, const std::string& sql, const std::vector<std::string>& patterns,
                              std::uint32_t limit, MeetingHitField field, std::string_view first_word,
                              std::vector<MeetingHit>& hits) {
    auto st = ZUB_TRY(db.prepare(sql));
    int index = 0;
    for (const auto& pattern : patterns) st.bind(++index, pattern);
    st.bind(++index, static_cast<std::int64_t>(limit));
    while (ZUB_TRY(st.step())) {
        auto [id, title, started, project, text] =
            ZUB_TRY((st.row<std::string, std::string, std::int64_t, std::optional<std::string>, std::string>()));
        auto snippet = field == MeetingHitField::title ? std::string() : meeting_excerpt(text, first_word);
        hits.push_back(MeetingHit{std::move(id), std::move(title), started, std::move(project), field, std::move(snippet)});
    }
    return {};
}

}  // namespace

std::string search_pattern(std::string_view escaped_word) {
    auto lower = to_lower_unicode(escaped_word).value_or(words::lower(escaped_word));
    return "%" + fold_accents(lower) + "%";
}

StorageResult<std::vector<MeetingHit>> search_meeting_texts(Store& store, std::string_view query, std::uint32_t limit) {
    auto words = search_words(query);
    if (words.empty()) return std::vector<MeetingHit>{};
    std::vector<std::string> patterns;
    patterns.reserve(words.size());
    for (const auto& word : words) patterns.push_back(search_pattern(word));
    const auto& first_word = words.front();

    std::vector<MeetingHit> hits;
    for (const auto& f : kMeetingFields) {
        auto sql = "SELECT id, title, started_at_ms, project_id, " + std::string(f.column) + " FROM meetings WHERE " +
                   condicoes_like_sem_acento(f.column, words.size()) + " ORDER BY started_at_ms DESC LIMIT ?";
        ZUB_TRY_VOID(store.with([&](db::Connection& db) {
            return read_hits(db, sql, patterns, limit, f.field, first_word, hits);
        }));
    }
    auto sql = "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM transcript_segments s "
               "JOIN meetings m ON m.id = s.meeting_id WHERE " +
               condicoes_like_sem_acento("s.text", words.size()) +
               " GROUP BY m.id ORDER BY m.started_at_ms DESC LIMIT ?";
    ZUB_TRY_VOID(store.with([&](db::Connection& db) {
        return read_hits(db, sql, patterns, limit, MeetingHitField::transcript, first_word, hits);
    }));
    return merge_meeting_hits(std::move(hits), limit);
}

}  // namespace zub

/*
 * Keeps one row per speech-to-text session in stt_sessions: opening writes the row without a close
 * time, closing stamps it, and the listing returns the rows that were never stamped. A session
 * whose process ended early therefore stays in that listing until something closes it.
 */
#include "storage/stt_sessions.hpp"

#include "lib/json/instances.hpp"

namespace zub {

void to_json(nlohmann::json& out, const SttSession& session) {
    out = nlohmann::json{{"id", session.id}, {"meetingId", session.meeting_id}, {"openedAtMs", session.opened_at_ms}};
}

StorageResult<void> open_stt_session(Store& store, std::string_view id, std::string_view meeting_id,
                                     std::string_view channel, std::int64_t opened_at_ms) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // closed_at_ms is not among the columns written, so replacing a closed row also drops its
        // close time and the session is listed as open again.
        ZUB_TRY(
            db.run("INSERT OR REPLACE INTO stt_sessions(id, meeting_id, channel, opened_at_ms) VALUES (?1, ?2, ?3, ?4)",
                   id, meeting_id, channel, opened_at_ms));
        return {};
    });
}

StorageResult<void> close_stt_session(Store& store, std::string_view id, std::int64_t closed_at_ms) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        // The IS NULL test keeps the first close: after a close at 5000, one at 9000 matches no
        // row and 5000 stays.
        ZUB_TRY(db.run("UPDATE stt_sessions SET closed_at_ms = ?2 WHERE id = ?1 AND closed_at_ms IS NULL", id,
                       closed_at_ms));
        return {};
    });
}

StorageResult<std::vector<SttSession>> open_stt_sessions(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<SttSession>> {
        auto rows = ZUB_TRY((db.query_rows<std::string, std::string, std::int64_t>(
            "SELECT id, meeting_id, opened_at_ms FROM stt_sessions WHERE closed_at_ms IS NULL ORDER BY opened_at_ms")));
        std::vector<SttSession> out;
        out.reserve(rows.size());
        for (auto& [id, meeting, opened] : rows) out.push_back({std::move(id), std::move(meeting), opened});
        return out;
    });
}

}  // namespace zub

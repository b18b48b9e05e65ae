#include "storage/speaker_labels.hpp"

#include <algorithm>
#include <set>
#include <vector>

namespace zub {

std::string speaker_label(std::uint64_t n) {
    std::string out;
    for (;;) {
        out.push_back(static_cast<char>('A' + n % 26));
        if (n < 26) break;
        n = n / 26 - 1;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

StorageResult<std::int64_t> migrate_speaker_labels(db::Connection& db, std::optional<std::string_view> meeting_id) {
    std::vector<std::string> meetings;
    if (meeting_id) {
        meetings.emplace_back(*meeting_id);
    } else {
        auto ids = db.query_column<std::string>(
            "SELECT DISTINCT meeting_id FROM transcript_segments WHERE speaker IS NOT NULL AND speaker_label IS NULL");
        if (!ids) return std::unexpected(ids.error());
        meetings = std::move(*ids);
    }

    std::int64_t total = 0;
    for (const auto& meeting : meetings) {
        auto names = db.query_column<std::string>(
            "SELECT speaker FROM transcript_segments "
            "WHERE meeting_id = ?1 AND speaker IS NOT NULL AND speaker_label IS NULL "
            "GROUP BY speaker ORDER BY MIN(at_ms), MIN(id)",
            meeting);
        if (!names) return std::unexpected(names.error());
        if (names->empty()) continue;

        auto used_list = db.query_column<std::string>(
            "SELECT DISTINCT speaker_label FROM transcript_segments WHERE meeting_id = ?1 AND speaker_label IS NOT NULL",
            meeting);
        if (!used_list) return std::unexpected(used_list.error());
        std::set<std::string> used(used_list->begin(), used_list->end());

        std::uint64_t counter = 0;
        for (const auto& name : *names) {
            std::string label = speaker_label(counter++);
            while (used.contains(label)) label = speaker_label(counter++);
            auto changed = db.run(
                "UPDATE transcript_segments SET speaker_label = ?3, speaker = NULL "
                "WHERE meeting_id = ?1 AND speaker = ?2 AND speaker_label IS NULL",
                meeting, name, label);
            if (!changed) return std::unexpected(changed.error());
            auto hint = db.run("INSERT OR REPLACE INTO meeting_voice_hints(meeting_id, label, hint) VALUES (?1, ?2, ?3)",
                               meeting, label, name);
            if (!hint) return std::unexpected(hint.error());
            total += *changed;
        }
    }
    return total;
}

}  // namespace zub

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

namespace {

// Labels already taken in the meeting: on its segments, given to somebody (a label assigned before
// its voice has spoken) or holding an imported name. A new name never takes one of them, or its
// words would be shown under someone else's name.
StorageResult<std::set<std::string>> used_labels(db::Connection& db, const std::string& meeting) {
    auto used_list = db.query_column<std::string>(
        "SELECT speaker_label FROM transcript_segments WHERE meeting_id = ?1 AND speaker_label IS NOT NULL "
        "UNION SELECT label FROM meeting_speakers WHERE meeting_id = ?1 "
        "UNION SELECT label FROM meeting_voice_hints WHERE meeting_id = ?1",
        meeting);
    if (!used_list) return std::unexpected(used_list.error());
    return std::set<std::string>(used_list->begin(), used_list->end());
}

// One meeting in one pass over its segments: the name → label pairs go to a temporary table, then
// a single UPDATE relabels every segment and a single INSERT writes the hints. (One UPDATE per name
// walked the meeting's segments once per voice: quadratic in an import with many voices.)
StorageResult<std::int64_t> relabel_meeting(db::Connection& db, const std::string& meeting) {
    auto names = db.query_column<std::string>(
        "SELECT speaker FROM transcript_segments "
        "WHERE meeting_id = ?1 AND speaker IS NOT NULL AND speaker_label IS NULL "
        "GROUP BY speaker ORDER BY MIN(at_ms), MIN(id)",
        meeting);
    if (!names) return std::unexpected(names.error());
    if (names->empty()) return 0;

    auto used = used_labels(db, meeting);
    if (!used) return std::unexpected(used.error());

    if (auto r = db.exec_batch("CREATE TEMP TABLE IF NOT EXISTS speaker_relabel "
                               "(name TEXT PRIMARY KEY, label TEXT NOT NULL); "
                               "DELETE FROM temp.speaker_relabel;");
        !r) {
        return std::unexpected(r.error());
    }
    {
        auto pair = db.prepare("INSERT INTO temp.speaker_relabel(name, label) VALUES (?1, ?2)");
        if (!pair) return std::unexpected(pair.error());
        std::uint64_t counter = 0;
        for (const auto& name : *names) {
            std::string label = speaker_label(counter++);
            while (used->contains(label)) label = speaker_label(counter++);
            pair->reset();
            pair->bind_all(name, label);
            if (auto r = pair->run(); !r) return std::unexpected(r.error());
        }
    }
    // Written so that the outer loop is over the meeting's segments and each name is one lookup in
    // the pairs' key (a join could be planned the other way round, a segment scan per name).
    auto changed = db.run(
        "UPDATE transcript_segments SET speaker = NULL, speaker_label = "
        "(SELECT label FROM temp.speaker_relabel WHERE name = transcript_segments.speaker) "
        "WHERE meeting_id = ?1 AND speaker IS NOT NULL AND speaker_label IS NULL "
        "AND speaker IN (SELECT name FROM temp.speaker_relabel)",
        meeting);
    if (!changed) return std::unexpected(changed.error());
    auto hints = db.run(
        "INSERT OR REPLACE INTO meeting_voice_hints(meeting_id, label, hint) "
        "SELECT ?1, label, name FROM temp.speaker_relabel",
        meeting);
    if (!hints) return std::unexpected(hints.error());
    if (auto r = db.exec_batch("DELETE FROM temp.speaker_relabel"); !r) return std::unexpected(r.error());
    return *changed;
}

}  // namespace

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
        auto changed = relabel_meeting(db, meeting);
        if (!changed) return std::unexpected(changed.error());
        total += *changed;
    }
    return total;
}

}  // namespace zub

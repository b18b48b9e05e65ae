/*
 * Counts and lists meetings for overviews by running read-only SQL inside store.with, so each
 * function does all its queries under one hold of the lock. A failed prepare, step or strict
 * column read leaves the lambda early with the error, and the partly filled result is dropped. Id
 * lists go in as bound parameters, with only the question marks built into the text.
 */
#include "storage/stats.hpp"

#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"

namespace zub {
namespace {

// Gives "?, ?, ?" for 3 and an empty string for 0. SQLite numbers bare question marks from 1 in
// order of appearance, which is what the callers' ++index relies on.
std::string placeholders(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
    return out;
}

// Turns a value that trims to nothing into none, so callers test one thing for "not set"; none
// stays none.
std::optional<std::string> unless_blank(std::optional<std::string> value) {
    if (value && words::trim(*value).empty()) return std::nullopt;
    return value;
}

}  // namespace

StorageResult<MeetingCounts> count_meetings_by_folder(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<MeetingCounts> {
        MeetingCounts counts;
        // The inner join drops meetings whose project_id has no row in projects, and a project
        // without meetings gets no entry rather than a zero. A meeting with both a project and a
        // group is counted in both maps.
        auto projects = ZUB_TRY(
            (db.query_rows<std::string, std::int64_t>("SELECT m.project_id, COUNT(*) FROM meetings m JOIN projects p "
                                                      "ON p.id = m.project_id GROUP BY m.project_id")));
        for (auto& [id, n] : projects) counts.byProject[std::move(id)] = n;
        auto groups = ZUB_TRY(
            (db.query_rows<std::string, std::int64_t>("SELECT m.group_id, COUNT(*) FROM meetings m JOIN meeting_groups "
                                                      "g ON g.id = m.group_id GROUP BY m.group_id")));
        for (auto& [id, n] : groups) counts.byGroup[std::move(id)] = n;
        auto orphans = ZUB_TRY(
            db.query_value<std::int64_t>("SELECT COUNT(*) FROM meetings WHERE " + std::string(kOrphanCondition)));
        counts.orphan = orphans.value_or(0);
        return counts;
    });
}

StorageResult<ProjectStats> project_totals(Store& store, const std::vector<std::string>& project_ids) {
    if (project_ids.empty()) return ProjectStats{};
    auto in = placeholders(project_ids.size());
    return store.with([&](db::Connection& db) -> StorageResult<ProjectStats> {
        ProjectStats stats;
        auto meetings = ZUB_TRY(db.prepare(
            "SELECT COUNT(*), MIN(started_at_ms), MAX(started_at_ms) FROM meetings WHERE project_id IN (" + in + ")"));
        int index = 0;
        for (const auto& id : project_ids) meetings.bind(++index, id);
        // An aggregate without GROUP BY yields one row even when nothing matches: the count is
        // then 0 and MIN and MAX are NULL, hence the optional reads.
        if (ZUB_TRY(meetings.step())) {
            auto [n, first, last] =
                ZUB_TRY((meetings.row<std::int64_t, std::optional<std::int64_t>, std::optional<std::int64_t>>()));
            stats.meetings = n;
            stats.firstMs = first;
            stats.lastMs = last;
        }
        // Adds up the latest at_ms of each meeting: segments at 1000 and 5000 in one and at 2000
        // in another give 7000 recorded and 3 segments. COALESCE matters because SUM over no rows
        // is NULL, which the strict integer read would refuse.
        auto segments =
            ZUB_TRY(db.prepare("SELECT COALESCE(SUM(last_at), 0), COALESCE(SUM(n), 0) FROM ("
                               "SELECT MAX(s.at_ms) AS last_at, COUNT(*) AS n FROM transcript_segments s "
                               "WHERE s.meeting_id IN (SELECT id FROM meetings WHERE project_id IN (" +
                               in +
                               ")) "
                               "GROUP BY s.meeting_id)"));
        index = 0;
        for (const auto& id : project_ids) segments.bind(++index, id);
        if (ZUB_TRY(segments.step())) {
            auto [recorded, n] = ZUB_TRY((segments.row<std::int64_t, std::int64_t>()));
            stats.recordedMs = recorded;
            stats.segments = n;
        }
        return stats;
    });
}

StorageResult<std::vector<ClassifiedMeeting>> recent_classified_meetings(Store& store, std::string_view excluded_id,
                                                                         std::int64_t limit) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<ClassifiedMeeting>> {
        // A NULL title fails the trim test, so the strict string read of title is not given one. A
        // negative limit means no limit to SQLite.
        auto rows = ZUB_TRY((db.query_rows<std::string, std::optional<std::string>, std::optional<std::string>,
                                           std::optional<std::string>, std::int64_t>(
            "SELECT title, project_id, group_id, meeting_type_id, started_at_ms FROM meetings "
            "WHERE id <> ?1 AND classificacao_oculta = 0 AND trim(title) <> '' AND ("
            "(project_id IS NOT NULL AND project_id <> '') OR (group_id IS NOT NULL AND group_id <> '') OR "
            "(meeting_type_id IS NOT NULL AND meeting_type_id <> '')) "
            "ORDER BY started_at_ms DESC LIMIT ?2",
            excluded_id, limit)));
        std::vector<ClassifiedMeeting> out;
        out.reserve(rows.size());
        for (auto& [title, project, group, type, started] : rows) {
            // The SQL rules out only NULL and '', so an id of spaces gets this far and becomes
            // none here.
            out.push_back(ClassifiedMeeting{std::move(title), unless_blank(std::move(project)),
                                            unless_blank(std::move(group)), unless_blank(std::move(type)), started});
        }
        return out;
    });
}

}  // namespace zub

#pragma once
// Read-only counts over meetings, each computed under one hold of the Store lock (blocking).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_error.hpp"

namespace zub {

class Store;

struct MeetingCounts {
    std::map<std::string, std::int64_t> byProject;
    std::map<std::string, std::int64_t> byGroup;
    std::int64_t orphan = 0;
    bool operator==(const MeetingCounts&) const = default;
};

struct ProjectStats {
    std::int64_t meetings = 0;
    std::optional<std::int64_t> firstMs;
    std::optional<std::int64_t> lastMs;
    std::int64_t recordedMs = 0;
    std::int64_t segments = 0;
    bool operator==(const ProjectStats&) const = default;
};

struct ClassifiedMeeting {
    std::string title;
    std::optional<std::string> project_id;
    std::optional<std::string> group_id;
    std::optional<std::string> meeting_type_id;
    std::int64_t started_at_ms = 0;
    bool operator==(const ClassifiedMeeting&) const = default;
};

/// Meetings per mirrored project, per mirrored group, and orphans.
StorageResult<MeetingCounts> count_meetings_by_folder(Store& store);
/// Totals over the meetings of these projects (an id listed twice counts once).
StorageResult<ProjectStats> project_totals(Store& store, const std::vector<std::string>& project_ids);
/// The latest classified meetings other than `excluded_id`, newest first.
StorageResult<std::vector<ClassifiedMeeting>> recent_classified_meetings(Store& store, std::string_view excluded_id,
                                                                         std::int64_t limit);

}  // namespace zub

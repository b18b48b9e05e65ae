#pragma once
// The meeting records that the storage reads and writes: a whole meeting, the page cursor and
// filter of the meeting list, and one page.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/attendee.hpp"

namespace zub {

/// A whole meeting: the thirteen columns of every whole-meeting read and write.
struct Meeting {
    std::string id;
    std::string title;
    std::int64_t startedAtMs = 0;
    std::string notes;
    std::string enhancedNotes;
    std::optional<std::int64_t> enhancedAtMs;
    std::vector<Attendee> attendees;
    std::optional<std::string> calendarEventId;
    std::optional<std::string> projectId;
    std::optional<std::string> meetingTypeId;
    std::optional<std::vector<std::string>> presentPeople;
    std::string sharedNotes;
    std::optional<std::string> groupId;
    bool operator==(const Meeting&) const = default;
};

/// The last meeting of the previous page.
struct MeetingCursor {
    std::int64_t startedAtMs = 0;
    std::string id;
    bool operator==(const MeetingCursor&) const = default;
};

/// Every member optional: each present member narrows the list.
struct MeetingFilter {
    std::optional<std::string> query;                    ///< words that must all occur in the title
    std::optional<std::string> projectId;                ///< one project (blank: no filter)
    std::optional<std::vector<std::string>> projectIds;  ///< any of these (empty: nothing)
    std::optional<std::string> meetingTypeId;
    std::optional<std::string> groupId;
    bool orphan = false;                  ///< only meetings without a project and a general group
    bool ungrouped = false;               ///< only meetings without a mirrored group
    std::optional<std::int64_t> sinceMs;  ///< started at or after
};

struct MeetingPage {
    std::vector<Meeting> items;               ///< newest first
    std::optional<MeetingCursor> nextCursor;  ///< present when more meetings follow
};

}  // namespace zub

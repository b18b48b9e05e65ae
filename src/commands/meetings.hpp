#pragma once
// Meeting commands that read the local database: listing by pages, lookup, text search, project
// totals and folder counts, and the meeting's live room id. Each runs on the blocking pool, makes
// its storage calls (each under the Store lock for its own length) and fails with the storage
// code after `db_error_code` logged the command's name.
#include <cstdint>
#include <optional>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// Page size of `list_meetings`: none gives 10, 0 gives 1, above 200 gives 200.
std::uint32_t meeting_page_size(std::optional<std::uint32_t> limit);
/// Result size of `search_meetings`: none gives 12, 0 gives 1, above 200 gives 200.
std::uint32_t meeting_search_size(std::optional<std::uint32_t> limit);

/// `list_meetings {cursor?, filter?, limit?}` → {"items", "nextCursor"}.
Result<nlohmann::ordered_json> list_meetings(const Args& args);
/// `get_meeting {id}` → the meeting, or null.
Result<nlohmann::ordered_json> get_meeting(const Args& args);
/// `find_meeting_by_event {eventId}` → the latest meeting made from that event, or null.
Result<nlohmann::ordered_json> find_meeting_by_event(const Args& args);
/// `search_meetings {query, limit?}` → the hits, one per meeting.
Result<nlohmann::ordered_json> search_meetings(const Args& args);
/// `project_stats {projectIds}` → the totals of those projects together.
Result<nlohmann::ordered_json> project_stats(const Args& args);
/// `meeting_counts` → {"byProject", "byGroup", "orphan"}.
Result<nlohmann::ordered_json> meeting_counts(const Args& args);
/// `meeting_room {meetingId}` → the meeting's live room id, or null.
Result<nlohmann::json> meeting_room(const Args& args);

}  // namespace zub::commands

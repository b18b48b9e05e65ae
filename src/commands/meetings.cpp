/*
 * Answers read-only questions about stored meetings: pages, single lookups, text search, totals,
 * counts and the live room. A command takes the store, parses its arguments, makes at most one
 * query and hands the result on as JSON. A bad argument returns before the query, and a failed
 * query is logged under the command's name. A lookup that finds nothing is a success with null,
 * not an error.
 */
#include "commands/meetings.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "commands/db_error.hpp"
#include "lib/json/convert.hpp"
#include "meetings/records.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meetings.hpp"
#include "storage/stats.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

using nlohmann::json;

constexpr std::uint32_t kDefaultPage = 10;
constexpr std::uint32_t kDefaultSearch = 12;
constexpr std::uint32_t kMaxResults = 200;

// The fallback is returned without clamping, so it must itself lie between 1 and kMaxResults. A
// given limit is forced into that range: 50 stays 50, and 1000 becomes 200.
std::uint32_t clamp_limit(std::optional<std::uint32_t> limit, std::uint32_t fallback) {
    if (!limit) return fallback;
    return std::clamp<std::uint32_t>(*limit, 1, kMaxResults);
}

}  // namespace

std::uint32_t meeting_page_size(std::optional<std::uint32_t> limit) {
    return clamp_limit(limit, kDefaultPage);
}
std::uint32_t meeting_search_size(std::optional<std::uint32_t> limit) {
    return clamp_limit(limit, kDefaultSearch);
}

Result<nlohmann::ordered_json> list_meetings(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto cursor = ZUB_TRY(args.optional<MeetingCursor>("cursor"));
    auto filter = ZUB_TRY(args.optional<MeetingFilter>("filter"));
    auto limit = ZUB_TRY(args.optional<std::uint32_t>("limit"));
    // An absent filter and a default-constructed one lead to the same query. The cursor stays
    // optional all the way down to storage.
    auto page = meetings_page(*store, cursor, filter.value_or(MeetingFilter{}), meeting_page_size(limit));
    if (!page) return logged_storage_failure(args, page.error());
    return meetings_page_to_json(*page);
}

Result<nlohmann::ordered_json> get_meeting(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto meeting = meeting_by_id(*store, id);
    // Only the outer layer is an error. The inner optional may be empty, and the writer below
    // takes it in either state.
    if (!meeting) return logged_storage_failure(args, meeting.error());
    return write_optional_meeting(*meeting);
}

Result<nlohmann::ordered_json> find_meeting_by_event(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto event_id = ZUB_TRY(args.required<std::string>("eventId"));
    auto meeting = meeting_by_calendar_event(*store, event_id);
    if (!meeting) return logged_storage_failure(args, meeting.error());
    return write_optional_meeting(*meeting);
}

Result<nlohmann::ordered_json> search_meetings(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto query = ZUB_TRY(args.required<std::string>("query"));
    auto limit = ZUB_TRY(args.optional<std::uint32_t>("limit"));
    auto hits = search_meeting_texts(*store, query, meeting_search_size(limit));
    if (!hits) return logged_storage_failure(args, hits.error());
    auto out = nlohmann::ordered_json::array();
    for (const auto& hit : *hits) out.push_back(write_meeting_hit(hit));
    return out;
}

Result<nlohmann::ordered_json> project_stats(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto ids = ZUB_TRY(args.required<std::vector<std::string>>("projectIds"));
    // An empty project list answers with default totals and skips the query, so this case cannot
    // end in a storage failure.
    if (ids.empty()) return meeting_stats_to_json(ProjectStats{});
    auto totals = project_totals(*store, ids);
    if (!totals) return logged_storage_failure(args, totals.error());
    return meeting_stats_to_json(*totals);
}

Result<nlohmann::ordered_json> meeting_counts(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto counts = count_meetings_by_folder(*store);
    if (!counts) return logged_storage_failure(args, counts.error());
    return meeting_counts_to_json(*counts);
}

Result<json> meeting_room(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto room = live_meeting_id_of(*store, meeting_id);
    if (!room) return logged_storage_failure(args, room.error());
    // Two layers are unwrapped here: the result was checked above, *room is the optional id, and
    // **room is the id itself.
    return *room ? json(**room) : json(nullptr);
}

}  // namespace zub::commands

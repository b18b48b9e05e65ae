/*
 * Fetches the user's calendar events between two times from Microsoft Graph. upcoming_events
 * builds the address with calendar_view_query, sends the request, and checks in turn the
 * connection, the status and the body. Each step that fails ends the coroutine with its own error
 * kind, so a caller gets either the whole list or one error.
 */
#include "graph/calendar.hpp"

#include <utility>

#include "context/app.hpp"
#include "lib/http/client.hpp"
#include "lib/http/url.hpp"
#include "lib/log.hpp"

namespace zub::graph {
namespace {

namespace asio = boost::asio;

// Only the fields the interface receives; every date-time comes back in UTC.
constexpr std::string_view kSelectedFields =
    "id,iCalUId,subject,start,end,organizer,attendees,isOnlineMeeting,onlineMeeting";
constexpr std::string_view kPageSize = "50";
constexpr std::string_view kPreferUtc = R"(outlook.timezone="UTC")";

std::unexpected<GraphError> graph_fail(GraphError::Kind kind) {
    return std::unexpected(GraphError{kind});
}

}  // namespace

// The bounds are passed on as given, with no check of their format or order. Sorting by start
// makes the page limit keep the earliest events: of 60 in the range, the first 50 come back.
std::string calendar_view_query(std::string_view start, std::string_view end) {
    return http::form_urlencoded({
        {"startDateTime", std::string(start)},
        {"endDateTime", std::string(end)},
        {"$orderby", "start/dateTime"},
        {"$top", std::string(kPageSize)},
        {"$select", std::string(kSelectedFields)},
    });
}

asio::awaitable<std::expected<std::vector<GraphEvent>, GraphError>> upcoming_events(App& app, std::string access_token,
                                                                                    std::string start,
                                                                                    std::string end) {
    // The client's defaults: a connect time-out, no total time-out.
    http::Client client(app);
    // The path is appended directly, so the setting must not end in a slash.
    auto request = http::Request::get(app.settings().graph_url + "/me/calendarView?" + calendar_view_query(start, end));
    request.bearer(access_token).header("Prefer", std::string(kPreferUtc));
    auto answer = co_await client.open(std::move(request));
    if (!answer) co_return graph_fail(GraphError::Kind::Network);
    // The status is checked before the body is read, so an error answer is never parsed as events.
    if (!answer->head().success()) {
        log::warn(kGraphTarget, "Graph /me/calendarView recusou", {{"status", std::to_string(answer->status())}});
        co_return graph_fail(GraphError::Kind::Rejected);
    }
    auto body = co_await answer->read_all();
    if (!body) co_return graph_fail(GraphError::Kind::BadResponse);
    auto events = read_events_response(*body);
    if (!events) co_return graph_fail(GraphError::Kind::BadResponse);
    co_return std::move(events->value);
}

}  // namespace zub::graph

#pragma once
// The user's calendar on Microsoft Graph: one request to the calendar view, read whole. No cache,
// no retry and no total time-out. Log lines go to zub_desktop_lib::graph and never hold the token.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "graph/records.hpp"

namespace zub {
class App;
}

namespace zub::graph {

inline constexpr std::string_view kGraphTarget = "zub_desktop_lib::graph";

/// The calendar view's query: startDateTime, endDateTime, $orderby, $top and $select, in that
/// order, form-encoded ("$" travels as %24, "/" as %2F, "," as %2C, ":" as %3A, a space as "+").
std::string calendar_view_query(std::string_view start, std::string_view end);

/// GET <graph_url setting> + "/me/calendarView" with the access token as bearer and
/// Prefer: outlook.timezone="UTC": the events of "value" in the order received (at most 50; a
/// next page is not followed). Network when no answer head arrives; Rejected for a status
/// outside 200-299 (logged WARN with the status; the body is left unread); BadResponse for a
/// body that cannot be read or is not an `EventsResponse`. Awaits on the runtime.
boost::asio::awaitable<std::expected<std::vector<GraphEvent>, GraphError>> upcoming_events(App& app,
                                                                                           std::string access_token,
                                                                                           std::string start,
                                                                                           std::string end);

}  // namespace zub::graph

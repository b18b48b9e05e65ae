/*
 * Answers the interface's request for calendar events between two bounds. It gets a valid access
 * token first, uses it for one Graph query, then converts each event to the interface's shape.
 * Token and query failures are each logged with their own text and answered with their own code.
 */
#include "commands/calendar.hpp"

#include <string>
#include <string_view>

#include "auth/token.hpp"
#include "graph/calendar.hpp"
#include "lib/log.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kCalendarTarget = "zub_desktop_lib::commands::calendar";

}  // namespace

asio::awaitable<Result<nlohmann::ordered_json>> list_upcoming_meetings(Args args) {
    auto start = args.required<std::string>("start");
    // Both bounds are read before a token is requested, so a missing argument fails without any
    // auth work.
    if (!start) co_return std::unexpected(std::move(start).error());
    auto end = args.required<std::string>("end");
    if (!end) co_return std::unexpected(std::move(end).error());
    App& app = args.app();

    auto token = co_await auth::valid_access_token(app);
    if (!token) {
        log::warn(kCalendarTarget, "sem token do Graph", {{"error", token.error().log_text()}});
        co_return fail(token.error());
    }
    auto events = co_await graph::upcoming_events(app, std::move(*token), std::move(*start), std::move(*end));
    if (!events) {
        log::warn(kCalendarTarget, "consulta ao calendário falhou",
                  {{"error", std::string(events.error().log_text())}});
        co_return fail(events.error());
    }
    // Starting from an explicit array makes an empty window answer [] and not null.
    auto answer = nlohmann::ordered_json::array();
    for (auto& event : *events) answer.push_back(graph::to_json(graph::upcoming_from_event(std::move(event))));
    co_return answer;
}

}  // namespace zub::commands

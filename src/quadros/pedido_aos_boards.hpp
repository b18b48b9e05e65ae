#pragma once
// The one request to the backend's boards routes, shared with the plugin routes: the method,
// a path below "/api/v1" (used as given: checking it is the caller's business) and an optional
// JSON body go out with the session's bearer token; the answer comes back as one JSON value or
// a short code. No state, no cache, no retry; any number may run at once. Log lines go to
// zub_desktop_lib::quadros.
//
//     auto answer = co_await quadros::pedido_aos_boards(app, "GET", "/boards/" + segment, std::nullopt);
//     if (!answer) co_return fail(answer.error().code());
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/json/instances.hpp"
#include "quadros/board_error.hpp"

namespace zub {
class App;
}

namespace zub::quadros {

inline constexpr std::string_view kTarget = "zub_desktop_lib::quadros";

/// Sends the request and answers the server's JSON (null for an empty, non-JSON or cut-off
/// body). Failures: invalid_method (nothing sent, no log), offline (no token, or no answer:
/// DEBUG lines), refused (a status outside 2xx: the answer's string "error", else "http_N";
/// INFO {status, path, codigo}). No status means more than a refusal (401 and 404 included).
/// Runs in the caller's coroutine; no total time-out (the low-speed limit finds a dead peer).
boost::asio::awaitable<std::expected<nlohmann::json, BoardError>> pedido_aos_boards(App& app, std::string method,
                                                                                    std::string path,
                                                                                    std::optional<nlohmann::json> body);

}  // namespace zub::quadros

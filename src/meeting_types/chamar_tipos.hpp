#pragma once
// The meeting-type routes of the backend: the one request of the commands that create, change
// or delete a type, and the refresh that reads the whole tree and rewrites the local mirror in
// one transaction. Nothing is kept between calls, nothing is retried. Log lines go to
// zub_desktop_lib::meeting_types.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/http/client.hpp"
#include "lib/json/instances.hpp"
#include "meeting_types/erro_dos_tipos.hpp"
#include "storage/mirrors.hpp"

namespace zub {
class App;
}

namespace zub::meeting_types {

/// The collection route; one type is kRoute + "/" + its id as one encoded segment.
inline constexpr std::string_view kRoute = "/meeting-types";

/// "/" + `id` as one encoded path segment; none for "", "." and "..".
std::optional<std::string> type_suffix(std::string_view id);

/// Sends `method` to the collection (`suffix` empty) or to one type (`suffix` from
/// `type_suffix`) with the bearer header and the JSON body when given. Answers the 2xx body as
/// JSON (null for an empty body: the server applied the change and had nothing to say).
/// Failures: unauthorized (no token: WARN; 401: no line), fetch (no answer, a 2xx body that is
/// not JSON: WARN), outdated (404 on the collection: WARN), message (any other status, a 404 on
/// one type included: the refusal's "error" text, else "fetch"; WARN {status, code}). Runs in
/// the caller's coroutine.
boost::asio::awaitable<std::expected<nlohmann::json, ErroDosTipos>> chamar_tipos(
    App& app, http::Method method, std::string suffix, std::optional<nlohmann::json> body = std::nullopt);

/// GET on the collection (the token, status and log rules of `chamar_tipos`), the answer read as
/// the list of types, then the mirror replaced whole on the blocking pool. Answers the list in
/// the server's order. An unreadable list is fetch and leaves the mirror alone; a failed
/// rewrite is storage and rolls back (the previous mirror stays). INFO "espelho de tipos
/// atualizado" {tipos} on success.
boost::asio::awaitable<std::expected<std::vector<MeetingType>, ErroDosTipos>> espelhar_tipos(App& app);

}  // namespace zub::meeting_types

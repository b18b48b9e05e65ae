#pragma once
// The one request function of the group routes and of the meeting-to-group routes, its error and
// the error's interface code; and the move of a meeting into a group, which uploads the meeting
// first when the backend does not hold it yet.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/backend_request.hpp"
#include "lib/http/client.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::grupos {

/// The failure of one group route call.
struct ErroDosGrupos {
    enum class Kind {
        unauthorized,  ///< no valid token, or 401
        fetch,         ///< no answer, or a 2xx body that is not JSON
        outdated,      ///< 404 without an error text: an older backend
        refused,       ///< any other status (or a 404 with an error text): `message`
    };
    Kind kind = Kind::fetch;
    std::string message;
    bool operator==(const ErroDosGrupos&) const = default;

    /// "unauthorized", "fetch", "outdated", or the refusal's message unchanged. Logs nothing.
    std::string_view code() const;
    /// The error's log text: "sessão expirada — entre de novo", "não deu para falar com o
    /// servidor", "o servidor ainda não tem a rota de grupos", "o servidor recusou ({message})".
    std::string log_text() const;
};

/// The error's interface code (`error.code()`).
std::string groups_error_code(const ErroDosGrupos& error);

/// Sends `method` backend_url + "/api/v1" + `path` (already encoded) with the query pairs
/// form-encoded and the JSON body when given; the bearer header is the only header of ours.
/// Answers the 2xx body as JSON, or the error (each failure logged WARN under
/// zub_desktop_lib::grupos, except 401 and a 404 with an error text). `kind` sets the body cap
/// and time-outs: `list` for the meeting lists and one meeting's copy, `small` for the rest. Runs
/// in the caller's coroutine; no retry.
boost::asio::awaitable<std::expected<nlohmann::json, ErroDosGrupos>> chamar_grupos(
    App& app, http::Method method, std::string path, std::vector<std::pair<std::string, std::string>> query = {},
    std::optional<nlohmann::json> body = std::nullopt, backend::RouteKind kind = backend::RouteKind::small);

/// PATCH /meetings/{id} with {"groupId": group or null}. When the backend refuses with exactly
/// "sem_projeto" or "nao_encontrada", uploads the meeting (`subir_reuniao`) and sends the PATCH
/// once more; a failed upload answers the first refusal. Answers the backend's value of the
/// (last) PATCH. A meeting id that cannot be one path segment is refused as "invalid" without a
/// request.
boost::asio::awaitable<std::expected<nlohmann::json, ErroDosGrupos>> mover_reuniao_de_grupo(
    App& app, std::string meeting_id, std::optional<std::string> group_id);

}  // namespace zub::grupos

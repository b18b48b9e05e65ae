#pragma once
// Server calls of the synchronisation that concern one meeting or one path: the authorized read
// of any backend path and the push of changed meeting fields to a live room. Each asks
// `valid_id_token` just before its request, sets only the bearer header, sets no time-out of
// its own and is never retried. Runs in the caller's coroutine.
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/json/instances.hpp"
#include "sync/estado_da_sala.hpp"

namespace zub {
class App;
}

namespace zub::sync {

/// "o servidor respondeu " followed by the status number, a blank and its reason phrase
/// ("<unknown status code>" for a status without one).
std::string server_answered(long status);

/// GET backend_url + "/api/v1" + `path` (already encoded): the answer's JSON body, or a failure
/// text (the sign-in error's text, the client's description, `server_answered`, or the JSON
/// reader's description).
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> consultar_servidor(App& app, std::string path);

/// Why a room change did not land: a transient failure (with its text) or the room's refusal
/// (with the backend's code, "recusado" when it gave none).
struct FalhaDoAviso {
    enum class Kind { transitoria, recusa };
    Kind kind = Kind::transitoria;
    std::string text;
};

/// PATCH backend_url + "/api/v1/live/meetings/" + the room id (one encoded segment) with
/// `changes` as the JSON body: the room's new state on 2xx; a refusal for 4xx other than 401, 408
/// and 429; a transient failure otherwise (no token, no answer, a room id that is not one path
/// segment, a 2xx body that is not an `EstadoDaSala`, other statuses).
boost::asio::awaitable<std::expected<EstadoDaSala, FalhaDoAviso>> avisar_a_sala(App& app, std::string room_id,
                                                                                nlohmann::json changes);

}  // namespace zub::sync

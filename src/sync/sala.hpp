#pragma once
// Reading a meeting's live room and the room records of the synchronisation: the room's state
// (`ler_sala`), the deleted sweep's answer (`Apagadas`), the room's transcript and the server's
// tips; and the re-read of one room after a room notice (`agendar_releitura_da_sala`). Each
// request asks `valid_id_token` just before it, sets only the bearer header, no retry; failure
// texts reach only logs.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/backend_request.hpp"
#include "lib/json/instances.hpp"
#include "storage/tips.hpp"
#include "sync/estado_da_sala.hpp"
#include "sync/local_copies.hpp"

namespace zub {
class App;
}

namespace zub::sync {

/// One entry of the sweep's "rooms": the room id with its state.
struct SalaListada {
    std::string id;
    EstadoDaSala estado;
};

/// The deleted sweep's answer: "deleted" (array of strings, required) and "rooms" (array of
/// `SalaListada`, absent: empty); other keys ignored.
struct Apagadas {
    std::vector<std::string> deleted;
    std::vector<SalaListada> rooms;
};

/// Readers of the room answers (already parsed strictly); the reader's text on failure.
/// The text a failed backend call leaves in the logs: the token's refusal, the transport's or
/// reader's detail, or "o servidor respondeu {status}".
std::string call_error_text(const backend::CallError& e);

std::expected<Apagadas, std::string> read_deleted(const nlohmann::json& value);
/// {"segments": [TrechoDaSala...]} (required).
std::expected<std::vector<TrechoDaSala>, std::string> read_room_transcript(const nlohmann::json& value);
/// {"tips": [Tip...]} (required).
std::expected<std::vector<Tip>, std::string> read_tips(const nlohmann::json& value);

/// GET /live/meetings/{room}: the room's state, or a failure text (no token, no answer, a room id
/// that is not one path segment, a status outside 2xx, a body that is not an `EstadoDaSala`).
/// Runs in the caller's coroutine.
boost::asio::awaitable<std::expected<EstadoDaSala, std::string>> ler_sala(App& app, std::string room_id);

/// GET of a synchronisation route (path already encoded), the 2xx body parsed strictly; the same
/// failure texts as `ler_sala`.
boost::asio::awaitable<std::expected<nlohmann::json, std::string>> read_route(App& app, std::string path);

/// The re-read task: reads the meeting's room id (none or a failed read: ends quietly), reads
/// the room and follows it with `acompanhar_a_sala`; a failed read logs INFO "não deu para reler
/// a sala depois do aviso" {error, reuniao}.
boost::asio::awaitable<void> reler_sala_depois_do_aviso(App& app, std::string meeting_id);

/// Spawns `reler_sala_depois_do_aviso` on the App's runtime and returns at once; any thread.
/// Notices are combined per meeting: at most one re-read runs and one more waits; a notice that
/// finds one waiting joins it (a room can send notices far faster than it can be read).
void agendar_releitura_da_sala(App& app, std::string_view meeting_id);

}  // namespace zub::sync

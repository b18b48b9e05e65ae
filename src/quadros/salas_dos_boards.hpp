#pragma once
// Live board rooms: a shared board is edited together through a room of the same kind as a
// meeting's, reached at the address and with the token the boards API hands out. At most one
// room per board; joins of every board run one at a time (`QuadrosAoVivo::trava_de_entrada`);
// each room has a number, so a reader that ends late never takes a newer room of its board
// down. The edits and presence states are the interface's own texts, never looked inside. Log
// lines go to zub_desktop_lib::quadros.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lib/async/chan.hpp"
#include "lib/json/instances.hpp"
#include "live/room_socket.hpp"
#include "quadros/board_error.hpp"

namespace zub {
class App;
}

namespace zub::quadros {

inline constexpr std::string_view kBoardUpdate = "board:update";
inline constexpr std::string_view kBoardPresence = "board:presence";
inline constexpr std::string_view kBoardCompact = "board:compact";
inline constexpr std::string_view kBoardClosed = "board:closed";

/// The join's answer: the room's address and token. An object {"url", "token"} (other keys
/// skipped) or an array [url, token].
struct Entrada {
    std::string url;
    std::string token;
    bool operator==(const Entrada&) const = default;
};
std::expected<Entrada, std::string> board_join_from_json(const nlohmann::json& value);

/// The payload of "board:update" and "board:presence": {"boardId", "update"}.
struct EventoDoBoard {
    std::string boardId;
    std::string update;
};
nlohmann::ordered_json to_json(const EventoDoBoard& event);

/// The route of a board's join: "/boards/" + the id as one segment + "/live"; none for "", "."
/// and "..".
std::optional<std::string> board_live_route(std::string_view board_id);

/// Joins the board's room unless it has one here: POST of the join route (the boards request's
/// codes), the answer read as `Entrada` (invalid_answer, WARN), the connection (offline, INFO
/// {codigo, board}); the room is registered before its reader starts. An id that cannot be one
/// path segment is invalid_path, nothing sent. Runs in the caller's coroutine.
boost::asio::awaitable<std::expected<void, BoardError>> board_live_join(App& app, std::string board_id);
/// Sends one JSON message (compact, keys sorted) to the board's room, waiting while its queue is
/// full; false without a room or once its writer has gone.
boost::asio::awaitable<bool> enviar_a_sala_do_board(App& app, std::string board_id, nlohmann::json message);
/// {"snapshot", "type": "note", "update"}.
nlohmann::json board_edit_message(std::string update, bool snapshot);
/// {"state", "type": "presence"}.
nlohmann::json board_presence_message(std::string state);
/// Takes the board's room out (its socket closes; INFO "saiu da sala do board" {board} when
/// there was one). Never waits; any thread.
void sair_da_sala_do_board(App& app, std::string_view board_id);

/// The reader of the room numbered `numero`: relays "note", "presence" and "note_compact" until
/// the stream ends, then, when the board's room is still its own, removes it (INFO "a sala do
/// board caiu" {board}, "board:closed"). A failure while relaying ends it the same way, after
/// WARN "a leitura da sala do board falhou" {board, error}.
boost::asio::awaitable<void> ler_sala_do_board(App& app, std::string board_id,
                                               async::Receiver<live::EventoDaSala> events, std::uint64_t numero);

}  // namespace zub::quadros

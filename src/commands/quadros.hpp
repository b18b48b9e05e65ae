#pragma once
// The interface's door to the backend's shared boards: one checked proxy over the boards
// request (`quadros::pedido_aos_boards`).
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `board_api {method, path, body?}` → the server's JSON answer unchanged (null when it carried
/// none). A path outside the boards routes fails with "caminho_invalido" before anything else;
/// then the request's codes ("metodo_invalido", "sync_offline", the server's "error" text or
/// "http_N"). A body that is absent or null sends no body.
boost::asio::awaitable<Result<nlohmann::json>> board_api(Args args);

/// `board_live_join {boardId}` → null once the board's room is open here (at once when it
/// already was). The request's codes, "resposta_invalida", "sync_offline", "caminho_invalido".
boost::asio::awaitable<Result<nlohmann::json>> board_live_join(Args args);
/// `board_live_send {boardId, update, snapshot?}` → whether the edit reached the room's queue.
boost::asio::awaitable<Result<nlohmann::json>> board_live_send(Args args);
/// `board_live_presence {boardId, state}` → whether the presence reached the room's queue.
boost::asio::awaitable<Result<nlohmann::json>> board_live_presence(Args args);
/// `board_live_leave {boardId}` → null; the board's room (if any) closes. Main thread.
Result<nlohmann::json> board_live_leave(const Args& args);

}  // namespace zub::commands

#pragma once
// The interface's door to the backend's shared boards: one checked proxy over the boards
// request (`quadros::pedido_aos_boards`).
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "commands/args.hpp"

namespace zub::commands {

/// `board_api {method, path, body?}` → the server's JSON answer unchanged (null when it carried
/// none). A path outside the boards routes fails with "caminho_invalido" before anything else;
/// then the request's codes ("metodo_invalido", "sync_offline", the server's "error" text or
/// "http_N"). A body that is absent or null sends no body.
boost::asio::awaitable<Result<nlohmann::json>> board_api(Args args);

}  // namespace zub::commands

/*
 * Forwards the interface's board calls to the backend and its live messages to the board's room.
 * board_api is plain request and answer. The live commands work on a room named by the board id:
 * join opens it, send and presence build a message and queue it there, and leave closes it.
 */
#include "commands/quadros.hpp"

#include <optional>
#include <string>

#include "quadros/caminho_de_board_valido.hpp"
#include "quadros/pedido_aos_boards.hpp"
#include "quadros/salas_dos_boards.hpp"

namespace zub::commands {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<Result<json>> board_api(Args args) {
    auto method = ZUB_CO_TRY(args.required<std::string>("method"));
    auto path = ZUB_CO_TRY(args.required<std::string>("path"));
    auto body = ZUB_CO_TRY(args.optional<json>("body"));
    // The check stands before the moves below, which give the path away.
    if (!quadros::caminho_de_board_valido(path)) co_return fail(quadros::BoardError::invalid_path().code());
    auto answer = co_await quadros::pedido_aos_boards(args.app(), std::move(method), std::move(path), std::move(body));
    if (!answer) co_return fail(answer.error().code());
    co_return std::move(*answer);
}

asio::awaitable<Result<json>> board_live_join(Args args) {
    auto board_id = ZUB_CO_TRY(args.required<std::string>("boardId"));
    auto joined = co_await quadros::board_live_join(args.app(), std::move(board_id));
    if (!joined) co_return fail(joined.error().code());
    co_return nullptr;
}

asio::awaitable<Result<json>> board_live_send(Args args) {
    auto board_id = ZUB_CO_TRY(args.required<std::string>("boardId"));
    auto update = ZUB_CO_TRY(args.required<std::string>("update"));
    auto snapshot = ZUB_CO_TRY(args.optional<bool>("snapshot"));
    // Without the "snapshot" flag the update is sent as an ordinary edit.
    auto message = quadros::board_edit_message(std::move(update), snapshot.value_or(false));
    // A message that did not reach the queue is a normal answer, not an error, so the caller must
    // look at the value.
    co_return json(co_await quadros::enviar_a_sala_do_board(args.app(), std::move(board_id), std::move(message)));
}

asio::awaitable<Result<json>> board_live_presence(Args args) {
    auto board_id = ZUB_CO_TRY(args.required<std::string>("boardId"));
    auto state = ZUB_CO_TRY(args.required<std::string>("state"));
    auto message = quadros::board_presence_message(std::move(state));
    co_return json(co_await quadros::enviar_a_sala_do_board(args.app(), std::move(board_id), std::move(message)));
}

// A plain function, unlike its neighbours: nothing is awaited, so borrowing Args is enough.
Result<json> board_live_leave(const Args& args) {
    auto board_id = ZUB_TRY(args.required<std::string>("boardId"));
    quadros::sair_da_sala_do_board(args.app(), board_id);
    return nullptr;
}

}  // namespace zub::commands

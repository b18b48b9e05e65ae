#include "commands/quadros.hpp"

#include <optional>
#include <string>

#include "quadros/caminho_de_board_valido.hpp"
#include "quadros/pedido_aos_boards.hpp"

namespace zub::commands {

namespace asio = boost::asio;
using nlohmann::json;

asio::awaitable<Result<json>> board_api(Args args) {
    auto method = ZUB_CO_TRY(args.required<std::string>("method"));
    auto path = ZUB_CO_TRY(args.required<std::string>("path"));
    auto body = ZUB_CO_TRY(args.optional<json>("body"));
    if (!quadros::caminho_de_board_valido(path)) co_return fail(quadros::BoardError::invalid_path().code());
    auto answer = co_await quadros::pedido_aos_boards(args.app(), std::move(method), std::move(path), std::move(body));
    if (!answer) co_return fail(answer.error().code());
    co_return std::move(*answer);
}

}  // namespace zub::commands

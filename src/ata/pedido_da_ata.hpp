#pragma once
// The one authorised request of the minutes module and its answer step: every minutes command
// and task talks to the backend through `pedido_da_ata`, and every failure comes out as an
// `ErroDaAta`. On these routes a 404 is a refusal like any other. Nothing is retried; the only
// log line is the INFO refusal line of `erro_da_ata` (zub_desktop_lib::ata).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ata/erro_da_ata.hpp"
#include "ata/records.hpp"
#include "auth/backend_request.hpp"
#include "lib/http/client.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::ata {

/// The code of a route that an id cannot be part of ("", ".", "..").
inline constexpr std::string_view kCaminhoInvalido = "caminho_invalido";

/// `prefix` + the id as one encoded path segment + `suffix`; Recusado("caminho_invalido") for
/// an id that cannot be one segment. Pure.
std::expected<std::string, ErroDaAta> rota_com_id(std::string_view prefix, std::string_view id,
                                                  std::string_view suffix = {});

/// A bearer token for the backend; any failure of the sign-in is SessaoExpirada (the sign-in's
/// own error is dropped). Sends nothing to the backend itself.
boost::asio::awaitable<std::expected<std::string, ErroDaAta>> token_da_ata(App& app);

/// The failure an answer outside 2xx stands for: 401 SessaoExpirada; any other status reads
/// the body as `Problema` (code: its "error", else the status in decimal; detail: its
/// "message", else empty), logs INFO "o servidor recusou: {detail}" {status, codigo}, and gives
/// VersaoMudou, OutroEditando(detail) or Recusado("code: detail" / "code").
ErroDaAta erro_da_ata(long status, std::string_view body);

/// A success body read as T (strictly: a key given twice, a missing key, a wrong type...), or
/// Rede. T = nlohmann::json accepts any JSON value (an empty body is not one).
template <class T>
std::expected<T, ErroDaAta> ler_resposta(std::string_view body);

/// Sends `method` to backend_url + "/api/v1" + `path` with the bearer token and `body`, reads
/// the answer whole within the route kind's limits and answers its 2xx body. Failures:
/// SessaoExpirada (no token; 401), Rede (no answer, a body that broke off), the refusals of
/// `erro_da_ata`. Runs in the caller's coroutine. Uploads pass their multipart form as a raw
/// body (`backend::Body::raw(form.body, form.content_type)`) with the upload route kind.
boost::asio::awaitable<std::expected<std::string, ErroDaAta>> pedido_da_ata(
    App& app, http::Method method, std::string path, backend::Body body = {},
    backend::RouteKind kind = backend::RouteKind::small);

/// `pedido_da_ata`, then the body read as T.
template <class T>
boost::asio::awaitable<std::expected<T, ErroDaAta>> pedido_da_ata_como(
    App& app, http::Method method, std::string path, backend::Body body = {},
    backend::RouteKind kind = backend::RouteKind::small) {
    auto answer = co_await pedido_da_ata(app, method, std::move(path), std::move(body), kind);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    co_return ler_resposta<T>(*answer);
}

/// The ErroDaAta of a request that got no 2xx answer through `backend::open`/`call`.
ErroDaAta erro_da_chamada(const backend::CallError& error);

}  // namespace zub::ata

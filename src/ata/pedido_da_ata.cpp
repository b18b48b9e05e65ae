/*
 * Builds a route, sends a request through backend::call and sorts its outcome into the body text
 * or an ErroDaAta. A failed call goes through erro_da_chamada, which answers session and network
 * failures itself and passes refusals, with status and body, to erro_da_ata. ler_resposta is the
 * separate second step that turns a 2xx body into a record. Nothing here keeps state between
 * calls.
 */
#include "ata/pedido_da_ata.hpp"

#include <utility>

#include "auth/refusal_bodies.hpp"
#include "auth/token.hpp"
#include "context/app.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"

namespace zub::ata {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::ata";
constexpr std::string_view kVersaoMudou = "versao_mudou";
constexpr std::string_view kOutroEditando = "outro_editando";

void log_refusal(long status, const std::string& code, const std::string& detail) {
    log::info(kTarget, "o servidor recusou: " + detail, {{"status", std::to_string(status)}, {"codigo", code}});
}

}  // namespace

std::expected<std::string, ErroDaAta> rota_com_id(std::string_view prefix, std::string_view id,
                                                  std::string_view suffix) {
    auto path = backend::route_with_id(prefix, id, suffix);
    if (!path) return std::unexpected(ErroDaAta::recusado(std::string(kCaminhoInvalido)));
    return std::move(*path);
}

asio::awaitable<std::expected<std::string, ErroDaAta>> token_da_ata(App& app) {
    auto token = co_await auth::valid_id_token(app, app.settings().backend_url);
    if (!token) co_return std::unexpected(ErroDaAta::sessao_expirada());
    co_return std::move(*token);
}

// A 401 returns before the body is read, so it leaves no log line. The code "versao_mudou" or
// "outro_editando" decides the result whatever the status is. With status 500 and no readable
// problem the result is Recusado("500"); with only the message "x" it is Recusado("500: x").
ErroDaAta erro_da_ata(long status, std::string_view body) {
    if (status == 401) return ErroDaAta::sessao_expirada();
    auto problema = read_problema(body);
    std::string code = problema && problema->error ? *problema->error : std::to_string(status);
    std::string detail = problema && problema->message ? *problema->message : std::string();
    // The line is logged before the choices below because outro_editando takes detail by move.
    log_refusal(status, code, detail);
    if (code == kVersaoMudou) return ErroDaAta::versao_mudou();
    if (code == kOutroEditando) return ErroDaAta::outro_editando(std::move(detail));
    if (detail.empty()) return ErroDaAta::recusado(std::move(code));
    return ErroDaAta::recusado(code + ": " + detail);
}

template <class T>
std::expected<T, ErroDaAta> ler_resposta(std::string_view body) {
    // Raw JSON only has to parse, while a record must also have the right shape. Both branches
    // drop the reader's own message and answer Rede.
    if constexpr (std::is_same_v<T, nlohmann::json>) {
        auto value = json::parse_strict(body);
        if (!value) return std::unexpected(ErroDaAta::rede());
        return std::move(*value);
    } else {
        auto record = read_answer<T>(body);
        if (!record) return std::unexpected(ErroDaAta::rede());
        return std::move(*record);
    }
}

// The template's body is visible only here, so a type used elsewhere needs its line in this list,
// and a record type also needs one for read_answer in records.cpp.
template std::expected<nlohmann::json, ErroDaAta> ler_resposta(std::string_view);
template std::expected<Lista<AtaGerada>, ErroDaAta> ler_resposta(std::string_view);
template std::expected<Lista<Modelo>, ErroDaAta> ler_resposta(std::string_view);
template std::expected<Uma, ErroDaAta> ler_resposta(std::string_view);
template std::expected<RespostaModelo, ErroDaAta> ler_resposta(std::string_view);
template std::expected<Volta, ErroDaAta> ler_resposta(std::string_view);

ErroDaAta erro_da_chamada(const backend::CallError& error) {
    using backend::Failure;
    switch (error.failure) {
        case Failure::no_token:
        case Failure::unauthorized:
            return ErroDaAta::sessao_expirada();
        case Failure::network:
        case Failure::unreadable:
            return ErroDaAta::rede();
        case Failure::not_found:
        case Failure::refused:
            return erro_da_ata(error.status, error.body);
    }
    // Reached only if failure holds none of the listed values.
    return ErroDaAta::rede();
}

asio::awaitable<std::expected<std::string, ErroDaAta>> pedido_da_ata(App& app, http::Method method, std::string path,
                                                                     backend::Body body, backend::RouteKind kind) {
    auto url = backend::route_url(app, path);
    auto answer = co_await backend::call(app, method, std::move(url), std::move(body), kind);
    if (!answer) co_return std::unexpected(erro_da_chamada(answer.error()));
    co_return std::move(answer->body);
}

}  // namespace zub::ata

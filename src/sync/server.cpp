/*
 * Makes authorized backend calls for the synchronisation: a plain read of any path, and a push of
 * changed fields to a live room. Both go through the shared backend call and translate its failure
 * kinds, the read into a log text, the push into a transient failure or a refusal. That split
 * tells the caller whether the room itself turned the change down or the attempt merely did not
 * get through.
 */
#include "sync/server.hpp"

#include <utility>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "lib/http/client.hpp"
#include "lib/http/url.hpp"
#include "lib/json/strict.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;

// Sign-in (401), time-out (408) and rate-limit (429) answers say nothing about the change itself,
// so they stay transient: 404 is a refusal, 429 and 503 are not.
bool room_refusal(long status) {
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

}  // namespace

std::string server_answered(long status) {
    return "o servidor respondeu " + http::status_text(status);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> consultar_servidor(App& app, std::string path) {
    auto value = co_await backend::call_json(app, http::Method::get, backend::route_url(app, path));
    if (value) co_return std::move(*value);
    const auto& e = value.error();
    switch (e.failure) {
        case backend::Failure::no_token:
            co_return std::unexpected(e.token ? e.token->log_text() : std::string());
        case backend::Failure::network:
        case backend::Failure::unreadable:
            co_return std::unexpected(e.detail);
        default:
            co_return std::unexpected(server_answered(e.status));
    }
}

asio::awaitable<std::expected<EstadoDaSala, FalhaDoAviso>> avisar_a_sala(App& app, std::string room_id,
                                                                         nlohmann::json changes) {
    using Kind = FalhaDoAviso::Kind;
    auto segment = http::path_segment(room_id);
    if (!segment) co_return std::unexpected(FalhaDoAviso{Kind::transitoria, "id de sala inválido"});
    auto answer = co_await backend::call(app, http::Method::patch,
                                         backend::route_url(app, "/live/meetings/" + *segment), changes);
    if (answer) {
        // A 2xx whose body is no room state counts as transient, although the server may already
        // have applied the change.
        auto estado = read_room_state(std::string_view(answer->body));
        if (!estado) co_return std::unexpected(FalhaDoAviso{Kind::transitoria, "corpo inválido"});
        co_return std::move(*estado);
    }
    const auto& e = answer.error();
    if (e.failure == backend::Failure::no_token) {
        co_return std::unexpected(FalhaDoAviso{Kind::transitoria, e.token ? e.token->log_text() : std::string()});
    }
    if (e.failure == backend::Failure::network) co_return std::unexpected(FalhaDoAviso{Kind::transitoria, e.detail});
    const long status = e.status;
    if (room_refusal(status)) {
        std::string code = "recusado";
        // The code is taken only from a string under "error" in a JSON object; an unreadable body
        // keeps the default and is still a refusal.
        if (auto body = json::parse_strict(e.body); body && body->is_object()) {
            if (auto it = body->find("error"); it != body->end() && it->is_string()) code = it->get<std::string>();
        }
        co_return std::unexpected(FalhaDoAviso{Kind::recusa, std::move(code)});
    }
    co_return std::unexpected(FalhaDoAviso{Kind::transitoria, server_answered(status)});
}

}  // namespace zub::sync

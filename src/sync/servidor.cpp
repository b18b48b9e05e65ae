/*
 * Sends the synchronisation's authorized requests directly through the HTTP client: one GET for
 * any backend path and one PATCH for a live room. Each call gets a valid token first, attaches it
 * as bearer, sends once, and then sorts the outcome by stage: token, transport, status, body. The
 * read flattens every failure into a text, while the push also says whether the room refused the
 * change or the failure was transient.
 */
#include "sync/servidor.hpp"

// GCC 12 reports a false mismatched-new-delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "auth/token.hpp"
#include "context/app.hpp"
#include "lib/http/client.hpp"
#include "lib/http/url.hpp"
#include "lib/json/strict.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kRefusalBodyCap = 64 * 1024;

// `path` must start with a slash and be encoded already, since it is appended as it stands.
std::string api(App& app, std::string_view path) { return app.settings().backend_url + "/api/v1" + std::string(path); }

// The 4xx statuses left out concern the sign-in, the timing or the request rate rather than the
// change: 409 is a refusal, 408 is not.
bool room_refusal(long status) { return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429; }

}  // namespace

std::string servidor_respondeu(long status) {
    return "o servidor respondeu " + http::status_text(status);
}

asio::awaitable<std::expected<nlohmann::json, std::string>> consultar_servidor(App& app, std::string path) {
    auto token = co_await auth::valid_id_token(app, app.settings().backend_url);
    if (!token) co_return std::unexpected(token.error().text());
    http::Client client(app);
    auto request = http::Request::get(api(app, path));
    request.bearer(*token);
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(http::describe_http_error(answer.error()));
    // The status is judged before the body is parsed, so an error page that is not JSON is
    // reported by its status and not as a parse failure.
    if (!answer->head.success()) co_return std::unexpected(servidor_respondeu(answer->status()));
    auto value = http::parse_json_body(answer->body);
    if (!value) co_return std::unexpected(http::describe_http_error(value.error()));
    co_return std::move(*value);
}

asio::awaitable<std::expected<nlohmann::json, FalhaDoAviso>> avisar_a_sala(App& app, std::string room_id,
                                                                         nlohmann::json changes) {
    using Kind = FalhaDoAviso::Kind;
    // Encoding the id as one segment keeps a slash in it from reaching another route; a bad id
    // returns before a token is asked for.
    auto segment = http::path_segment(room_id);
    if (!segment) co_return std::unexpected(FalhaDoAviso{Kind::transitoria, "id de sala inválido"});
    auto token = co_await auth::valid_id_token(app, app.settings().backend_url);
    if (!token) co_return std::unexpected(FalhaDoAviso{Kind::transitoria, token.error().text()});
    http::Client client(app);
    auto request = http::Request::json(http::Method::patch, api(app, "/live/meetings/" + *segment), changes);
    request.bearer(*token);
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(FalhaDoAviso{Kind::transitoria, http::describe_http_error(answer.error())});
    const long status = answer->status();
    if (answer->head.success()) {
        auto value = http::parse_json_body(answer->body);
        if (!value) co_return std::unexpected(FalhaDoAviso{Kind::transitoria, http::describe_http_error(value.error())});
        // The lookup is made only on an object; any other JSON value takes the end iterator and
        // fails the test below.
        auto id = value->is_object() ? value->find("id") : value->end();
        // Only "id" is checked, and the rest of the body goes to the caller unexamined: {"id":
        // "a"} passes, {"id": 7} and [] do not.
        if (!value->is_object() || id == value->end() || !id->is_string()) {
            co_return std::unexpected(FalhaDoAviso{Kind::transitoria, "corpo inválido"});
        }
        co_return std::move(*value);
    }
    if (room_refusal(status)) {
        std::string code = "recusado";
        // The strict parse may fail without harm: the refusal stands on the status alone, and the
        // body only supplies a more exact code.
        if (auto body = json::parse_strict(answer->body); body && body->is_object()) {
            if (auto it = body->find("error"); it != body->end() && it->is_string()) code = it->get<std::string>();
        }
        co_return std::unexpected(FalhaDoAviso{Kind::recusa, std::move(code)});
    }
    // What is left, such as 401, 429 or a 5xx, is transient and carries the status text instead of
    // a backend code.
    co_return std::unexpected(FalhaDoAviso{Kind::transitoria, servidor_respondeu(status)});
}

}  // namespace zub::sync

#include "auth/backend_request.hpp"

#include "auth/token.hpp"
#include "lib/app.hpp"

// GCC 12 reports a false mismatched-new-delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zub::backend {

namespace asio = boost::asio;

std::string route_url(App& app, std::string_view path, const std::vector<std::pair<std::string, std::string>>& query) {
    std::string url = app.settings().backend_url + "/api/v1" + std::string(path);
    if (!query.empty()) url += "?" + http::form_urlencoded(query);
    return url;
}

std::optional<std::string> route_with_id(std::string_view prefix, std::string_view id, std::string_view suffix) {
    auto segment = http::path_segment(id);
    if (!segment) return std::nullopt;
    return std::string(prefix) + *segment + std::string(suffix);
}

asio::awaitable<std::expected<http::Response, CallError>> call(App& app, http::Method method, std::string url,
                                                               std::optional<nlohmann::json> body,
                                                               http::ClientOptions options) {
    auto token = co_await auth::valid_id_token(app, app.settings().backend_url);
    if (!token) {
        CallError e;
        e.failure = Failure::no_token;
        e.token = token.error();
        co_return std::unexpected(std::move(e));
    }
    http::Request request = body ? http::Request::json(method, std::move(url), *body)
                                 : http::Request{method, std::move(url), {}, std::nullopt};
    request.bearer(*token);
    http::Client client(app, options);
    auto answer = co_await client.send(std::move(request));
    if (!answer) {
        CallError e;
        e.failure = Failure::network;
        e.detail = http::describe_http_error(answer.error());
        co_return std::unexpected(std::move(e));
    }
    long status = answer->status();
    if (answer->head.success()) co_return std::move(*answer);
    CallError e;
    e.failure = status == 401 ? Failure::unauthorized : status == 404 ? Failure::not_found : Failure::refused;
    e.status = status;
    e.body = std::move(answer->body);
    co_return std::unexpected(std::move(e));
}

asio::awaitable<std::expected<nlohmann::json, CallError>> call_json(App& app, http::Method method, std::string url,
                                                                    std::optional<nlohmann::json> body,
                                                                    http::ClientOptions options) {
    auto answer = co_await call(app, method, std::move(url), std::move(body), options);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto value = http::parse_json_body(answer->body);
    if (!value) {
        CallError e;
        e.failure = Failure::unreadable;
        e.status = answer->status();
        e.detail = http::describe_http_error(value.error());
        co_return std::unexpected(std::move(e));
    }
    co_return std::move(*value);
}

}  // namespace zub::backend

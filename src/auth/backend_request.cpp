#include "auth/backend_request.hpp"

#include "auth/token.hpp"
#include "context/app.hpp"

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

Failure failure_of_status(long status) {
    if (status == 401) return Failure::unauthorized;
    if (status == 404) return Failure::not_found;
    return Failure::refused;
}

asio::awaitable<std::expected<http::Stream, CallError>> open(App& app, http::Method method, std::string url,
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
    auto stream = co_await client.open(std::move(request));
    if (!stream) {
        CallError e;
        e.failure = Failure::network;
        e.detail = http::describe_http_error(stream.error());
        co_return std::unexpected(std::move(e));
    }
    co_return std::move(*stream);
}

asio::awaitable<std::expected<http::Response, CallError>> call(App& app, http::Method method, std::string url,
                                                               std::optional<nlohmann::json> body,
                                                               http::ClientOptions options) {
    const std::size_t max_body = options.max_body;
    auto stream = co_await open(app, method, std::move(url), std::move(body), options);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // A body that breaks off counts as no answer, whatever the status.
    auto whole = co_await stream->read_all(max_body);
    if (!whole) {
        CallError e;
        e.failure = Failure::network;
        e.detail = http::describe_http_error(whole.error());
        co_return std::unexpected(std::move(e));
    }
    http::Response answer{stream->head(), std::move(*whole)};
    if (answer.head.success()) co_return std::move(answer);
    CallError e;
    e.status = answer.status();
    e.failure = failure_of_status(e.status);
    e.body = std::move(answer.body);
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

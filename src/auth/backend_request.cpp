/*
 * Builds every backend call in layers: call_json parses what call returns, call reads whole the
 * stream that open gives, and open obtains the token, builds the request and hands it to the HTTP
 * client. The RouteKind overloads only turn the kind into ClientOptions through route_options and
 * forward. Each layer passes a CallError from below on unchanged, so a failure is classed once,
 * where it is found. The token is settled before the request is built, and a stop can end either
 * wait.
 */
#include "auth/backend_request.hpp"

#include <algorithm>
#include <exception>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "auth/token.hpp"
#include "context/app.hpp"
#include "lib/async/cancel.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/json/strict.hpp"

namespace zub::backend {

namespace asio = boost::asio;

namespace {

CallError network_error(http::Failure failure) {
    CallError e;
    e.failure = Failure::network;
    // The text is taken before the failure is moved into `cause` below; in the other order it
    // would describe a moved-from value.
    e.detail = http::describe_http_error(failure);
    e.cause = std::move(failure);
    return e;
}

// Gives a stop noticed here the form of a client failure, so callers test one thing, a `cause` of
// kind cancelled, whichever stage was stopped.
CallError cancelled_error() {
    return network_error(http::Failure{http::Failure::Kind::cancelled, "pedido cancelado", {}, {}});
}

// The token of a request whose caller may stop it. A renewal runs under the App's refresh lock
// and serves every request that waits for it, so the caller's stop must never reach it: it runs
// as a task of its own, and only this request's wait for it ends at the stop (the renewal then
// finishes, stores its tokens and frees the lock as if nobody had stopped). None when stopped.
asio::awaitable<std::optional<auth::AuthResult<std::string>>> token_unless_stopped(App& app,
                                                                                   const async::Cancel& cancel) {
    // A token still fresh in the cache needs no renewal, so no task is started and nothing is
    // waited for.
    if (auto token = auth::fresh_cached_id_token(app)) co_return auth::AuthResult<std::string>(std::move(*token));
    using Outcome = std::pair<std::exception_ptr, auth::AuthResult<std::string>>;
    auto [sender, receiver] = async::OneShot<Outcome>::make();
    // The handler's captures are const inside its call operator; the shared pointer still gives it
    // a sender it can use.
    auto handoff = std::make_shared<async::OneShot<Outcome>::Sender>(std::move(sender));
    // Spawned on the runtime instead of awaited here, which is what separates the renewal's life
    // from this request's.
    asio::co_spawn(app.runtime(), auth::valid_id_token(app, app.settings().backend_url),
                   [handoff](std::exception_ptr fault, auth::AuthResult<std::string> token) {
                       handoff->send(Outcome{fault, std::move(token)});
                   });
    auto outcome = co_await receiver.recv(async::WaitLimits{std::nullopt, &cancel});
    if (!outcome && outcome.error() == async::RecvError::cancelled) co_return std::nullopt;
    if (!outcome) {  // the renewal's task was destroyed unfinished: the runtime is going away
        co_return std::unexpected(auth::AuthError::of(auth::AuthError::Kind::Network));
    }
    // Must come before the token is used: when the task throws, Asio passes a default-constructed
    // result, which here is a success holding an empty string.
    if (outcome->first) std::rethrow_exception(outcome->first);
    co_return std::move(outcome->second);
}

}  // namespace

Body::Body(const nlohmann::json& value) : text(json::compact(value)) {}
Body::Body(const nlohmann::ordered_json& value) : text(json::compact(value)) {}
// An empty optional leaves `text` unset, so no body is sent; an optional that holds a JSON null
// still counts as a body.
Body::Body(const std::optional<nlohmann::json>& value) {
    if (value) text = json::compact(*value);
}

// `text` stays unset, so size() falls through to the size of the parts.
Body Body::in_parts(http::BodyParts parts, std::string content_type) {
    Body body;
    body.parts = std::move(parts);
    body.content_type = std::move(content_type);
    return body;
}

Body Body::raw(std::string bytes, std::string content_type) {
    Body body;
    body.text = std::move(bytes);
    body.content_type = std::move(content_type);
    return body;
}

http::ClientOptions route_options(App& app, RouteKind kind, std::size_t request_bytes) {
    const Settings& s = app.settings();
    http::ClientOptions options;
    switch (kind) {
        case RouteKind::small:
            options.total_timeout = s.backend_timeout;
            options.max_body = kSmallBodyCap;
            break;
        case RouteKind::list:
            options.total_timeout = s.backend_list_timeout;
            options.max_body = kListBodyCap;
            break;
        case RouteKind::upload: {
            // A configured rate of 0 becomes 1, which keeps the division below defined.
            const std::size_t rate = std::max<std::size_t>(s.upload_min_rate, 1);
            // Multiplying by 1000 before dividing keeps fractions of a second: at 32,768 bytes per
            // second a 16 KiB body adds 500 ms, and a 1 MiB body adds 32,000 ms.
            options.total_timeout = s.upload_timeout + std::chrono::milliseconds(request_bytes * 1000 / rate);
            options.max_body = kSmallBodyCap;
            break;
        }
        // Sets no total_timeout, since an event stream may stay open for as long as the server
        // sends.
        case RouteKind::stream:
            options.max_body = kSmallBodyCap;
            break;
    }
    // Connecting may not take longer than the whole request: a total of 5 s cuts a connect limit
    // of 10 s down to 5 s.
    if (options.total_timeout) options.connect_timeout = std::min(options.connect_timeout, *options.total_timeout);
    return options;
}

// Only the query is encoded. `path` is appended as it stands, so it must begin with "/" and any id
// in it must already have gone through route_with_id.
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

// Does not look for success: a 200 would come out as refused, so `call` tests success() first.
Failure failure_of_status(long status) {
    if (status == 401) return Failure::unauthorized;
    if (status == 404) return Failure::not_found;
    return Failure::refused;
}

// `url` and `body` are taken by value so that they live in the coroutine frame across suspensions;
// `app` and `*cancel` are only referred to and must outlive the call.
asio::awaitable<std::expected<http::Stream, CallError>> open(App& app, http::Method method, std::string url, Body body,
                                                             http::ClientOptions options, const async::Cancel* cancel) {
    // Checked before the token, so a request already stopped starts no renewal.
    if (cancel != nullptr && cancel->cancelled()) co_return std::unexpected(cancelled_error());
    // Two levels: an empty optional means stopped, while an inner error means that no token could
    // be had. The outer one has to be tested first.
    std::optional<auth::AuthResult<std::string>> token;
    if (cancel != nullptr)
        token = co_await token_unless_stopped(app, *cancel);
    else
        token = co_await auth::valid_id_token(app, app.settings().backend_url);
    if (!token) co_return std::unexpected(cancelled_error());
    if (!*token) {
        CallError e;
        e.failure = Failure::no_token;
        e.token = token->error();
        co_return std::unexpected(std::move(e));
    }
    http::Request request{method, std::move(url), {}, std::move(body.text), std::move(body.parts)};
    // `content_type` defaults to JSON even without a body, so the test for text or parts is what
    // keeps the header off a plain GET.
    if ((request.body || request.parts) && !body.content_type.empty())
        request.header("Content-Type", std::move(body.content_type));
    request.bearer(**token);
    http::Client client(app, options);
    auto stream = co_await client.open(std::move(request), cancel);
    if (!stream) co_return std::unexpected(network_error(std::move(stream.error())));
    co_return std::move(*stream);
}

asio::awaitable<std::expected<http::Stream, CallError>> open(App& app, http::Method method, std::string url, Body body,
                                                             RouteKind kind, const async::Cancel* cancel) {
    // Measured in a statement of its own: arguments are evaluated in no fixed order, so the body
    // could already be moved away when route_options needs its size.
    const std::size_t size = body.size();
    co_return co_await open(app, method, std::move(url), std::move(body), route_options(app, kind, size), cancel);
}

asio::awaitable<std::expected<http::Response, CallError>> call(App& app, http::Method method, std::string url,
                                                               Body body, http::ClientOptions options) {
    // The cap holds for refusals too, so a refusal body longer than this ends as a network failure
    // and not under its status.
    const std::size_t max_body = options.max_body;
    auto stream = co_await open(app, method, std::move(url), std::move(body), options);
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    // A body that breaks off counts as no answer, whatever the status.
    auto whole = co_await stream->read_all(max_body);
    // `status` stays 0 here although the headers did arrive, in keeping with treating a broken
    // body as no answer.
    if (!whole) {
        CallError e;
        e.failure = Failure::network;
        e.detail = http::describe_http_error(whole.error());
        e.cause = whole.error();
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

asio::awaitable<std::expected<http::Response, CallError>> call(App& app, http::Method method, std::string url,
                                                               Body body, RouteKind kind) {
    // Taken before the move, as in `open`.
    const std::size_t size = body.size();
    co_return co_await call(app, method, std::move(url), std::move(body), route_options(app, kind, size));
}

asio::awaitable<std::expected<nlohmann::json, CallError>> call_json(App& app, http::Method method, std::string url,
                                                                    Body body, http::ClientOptions options) {
    auto answer = co_await call(app, method, std::move(url), std::move(body), options);
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto value = http::parse_json_body(answer->body);
    if (!value) {
        // Keeps the 2xx status, which tells this case from a network failure; the body itself is
        // not carried, only the description of the parse error.
        CallError e;
        e.failure = Failure::unreadable;
        e.status = answer->status();
        e.detail = http::describe_http_error(value.error());
        co_return std::unexpected(std::move(e));
    }
    co_return std::move(*value);
}

asio::awaitable<std::expected<nlohmann::json, CallError>> call_json(App& app, http::Method method, std::string url,
                                                                    Body body, RouteKind kind) {
    const std::size_t size = body.size();
    co_return co_await call_json(app, method, std::move(url), std::move(body), route_options(app, kind, size));
}

}  // namespace zub::backend

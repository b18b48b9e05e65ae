/*
 * Talks to the backend's meeting-type routes and turns each outcome into JSON, a list of types or
 * an ErroDosTipos. Both coroutines send through backend::call and give a failed answer to
 * from_call_error, which logs where a line is due and picks the error kind. chamar_tipos then
 * reads the answer as plain JSON. espelhar_tipos reads it as the full list first, and only then
 * looks up the store and has the mirror rewritten on the blocking pool.
 */
#include "meeting_types/chamar_tipos.hpp"

#include <functional>
#include <memory>
#include <utility>

#include "auth/backend_request.hpp"
#include "auth/refusal_bodies.hpp"
#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "meeting_types/records.hpp"
#include "storage/store.hpp"

namespace zub::meeting_types {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::meeting_types";

// Each line is logged outside the coroutines: their field lists are braced lists.
void log_no_token(const std::string& error) {
    log::warn(kTarget, "sem token de identidade para falar de tipos", {{"error", error}});
}
void log_network(const std::string& error) {
    log::warn(kTarget, "falha de rede na árvore de tipos", {{"error", error}});
}
void log_outdated() {
    log::warn(kTarget, "o backend não tem a rota de tipos — versão antiga no ar");
}
void log_unreadable(const std::string& error) {
    log::warn(kTarget, "tipos vieram num formato inesperado", {{"error", error}});
}
void log_refused(long status, const std::string& code) {
    log::warn(kTarget, "o backend recusou a chamada de tipos", {{"status", std::to_string(status)}, {"code", code}});
}
void log_mirrored(std::size_t count) {
    log::info(kTarget, "espelho de tipos atualizado", {{"tipos", std::to_string(count)}});
}

// The error of a request that got no 2xx answer; `collection` tells the 404 of an older backend
// from a 404 on one type, which is the server's refusal.
ErroDosTipos from_call_error(const backend::CallError& e, bool collection) {
    using backend::Failure;
    // Each case returns or falls through to one that does; a value that matches none of them ends
    // at the fetch() after the switch.
    switch (e.failure) {
        case Failure::no_token:
            // The token error may be absent; the line is then logged with an empty text.
            log_no_token(e.token ? e.token->log_text() : std::string());
            return ErroDosTipos::unauthorized();
        case Failure::unauthorized:
            return ErroDosTipos::unauthorized();
        case Failure::network:
            log_network(e.detail);
            return ErroDosTipos::fetch();
        case Failure::unreadable:
            log_unreadable(e.detail);
            return ErroDosTipos::fetch();
        case Failure::not_found:
            // A 404 for "/meeting-types" is outdated, while one for "/meeting-types/abc" falls
            // through and is handled as a refusal with its own reason.
            if (collection) {
                log_outdated();
                return ErroDosTipos::outdated();
            }
            [[fallthrough]];
        case Failure::refused: {
            auto reason = refusal_text(e.body).value_or("fetch");
            // Must come before the return, which moves the text out of `reason`.
            log_refused(e.status, reason);
            return ErroDosTipos::refused(std::move(reason));
        }
    }
    return ErroDosTipos::fetch();
}

// An empty view counts as blank too, since the search finds no character in it.
bool blank(std::string_view body) {
    return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::expected<json, ErroDosTipos> read_change_answer(std::string_view body) {
    // A 2xx without a body (204 No Content) is the server's acceptance as much as one with a body.
    if (blank(body)) return json(nullptr);
    auto value = http::parse_json_body(body);
    if (!value) {
        log_unreadable(http::describe_http_error(value.error()));
        return std::unexpected(ErroDosTipos::fetch());
    }
    return std::move(*value);
}

// The rewrite as a job for the blocking pool (made outside the co_await: see `async::on_pool`).
std::function<StorageResult<void>()> rewrite_job(std::shared_ptr<Store> store, std::vector<MeetingType> types) {
    // The job owns a reference to the store and its own list, so nothing it uses on the pool
    // thread depends on the caller's variables.
    return [store = std::move(store), types = std::move(types)] { return replace_meeting_types(*store, types); };
}

}  // namespace

std::optional<std::string> type_suffix(std::string_view id) {
    return backend::route_with_id("/", id);
}

// `suffix` and `body` are taken by value so that they live in the coroutine frame across the
// await. `app` is only a reference and must outlive the call.
asio::awaitable<std::expected<json, ErroDosTipos>> chamar_tipos(App& app, http::Method method, std::string suffix,
                                                                std::optional<json> body) {
    const bool collection = suffix.empty();
    // The suffix brings its own slash: "/meeting-types" + "/abc" gives "/meeting-types/abc", and
    // an empty suffix leaves the collection route.
    auto url = backend::route_url(app, std::string(kRoute) + suffix);
    auto answer = co_await backend::call(app, method, std::move(url), backend::Body(body), backend::RouteKind::small);
    if (!answer) co_return std::unexpected(from_call_error(answer.error(), collection));
    co_return read_change_answer(answer->body);
}

asio::awaitable<std::expected<std::vector<MeetingType>, ErroDosTipos>> espelhar_tipos(App& app) {
    auto answer =
        co_await backend::call(app, http::Method::get, backend::route_url(app, kRoute), {}, backend::RouteKind::list);
    if (!answer) co_return std::unexpected(from_call_error(answer.error(), true));
    // The list is read in full before the store is touched, so a bad element cannot leave a
    // half-written mirror.
    auto types = read_type_list(answer->body);
    if (!types) {
        log_unreadable(types.error());
        co_return std::unexpected(ErroDosTipos::fetch());
    }
    auto store = app.state<Store>();
    // Without a store the fetched list is dropped and the caller gets the storage error, even
    // though the request itself succeeded.
    if (!store) co_return std::unexpected(ErroDosTipos::of_storage(StorageError::open));
    // `*types` is copied into the job, not moved, because the count and the returned list are
    // still needed afterwards.
    auto written = co_await async::on_pool(app.blocking(), rewrite_job(std::move(store), *types));
    if (!written) co_return std::unexpected(ErroDosTipos::of_storage(written.error()));
    // The size is read before the list is moved into the result.
    log_mirrored(types->size());
    co_return std::move(*types);
}

}  // namespace zub::meeting_types

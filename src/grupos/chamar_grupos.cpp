/*
 * Sends the requests for the group routes and reduces their failures to ErroDosGrupos.
 * chamar_grupos is the general path; mover_reuniao_de_grupo goes through move_once, which has its
 * own time-outs and accepts an empty success body. Both paths pass a failed call to
 * from_call_error, which logs it where needed and picks the kind. The refusal text is more than a
 * message: needs_upload compares it to decide whether the meeting is uploaded and the move sent
 * again, so it must arrive there unchanged.
 */
#include "grupos/chamar_grupos.hpp"

#include <algorithm>

#include "auth/backend_request.hpp"
#include "auth/refusal_bodies.hpp"
#include "context/app.hpp"
#include "lib/log.hpp"
#include "sync/upload.hpp"

namespace zub::grupos {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Kind = ErroDosGrupos::Kind;

constexpr std::string_view kTarget = "zub_desktop_lib::grupos";
constexpr std::string_view kInvalidId = "invalid";

ErroDosGrupos erro(Kind kind, std::string message = {}) {
    return ErroDosGrupos{kind, std::move(message)};
}

// Each line is logged outside the coroutines: their field lists are braced lists.
void log_no_token(const std::string& error) {
    log::warn(kTarget, "sem token de identidade para falar de grupos", {{"error", error}});
}
void log_network(const std::string& error) {
    log::warn(kTarget, "falha de rede ao falar com o servidor de grupos", {{"error", error}});
}
void log_outdated() {
    log::warn(kTarget, "o backend não tem as rotas de grupo — versão antiga no ar");
}
void log_unreadable(const std::string& error) {
    log::warn(kTarget, "grupos vieram num formato inesperado", {{"error", error}});
}
void log_refused(long status, const std::string& code) {
    log::warn(kTarget, "o backend recusou a chamada de grupos",
              {{"status", http::status_text(status)}, {"code", code}});
}
void log_uploading(const std::string& meeting_id, const std::string& code) {
    log::info(kTarget, "subindo a reunião antes de mexer no grupo", {{"reuniao", meeting_id}, {"code", code}});
}
void log_upload_failed(const std::string& error, const std::string& meeting_id) {
    log::warn(kTarget, "não deu para subir a reunião", {{"error", error}, {"reuniao", meeting_id}});
}

// Logs as well as converts, so it should run once for a given failure.
ErroDosGrupos from_call_error(const backend::CallError& e) {
    using backend::Failure;
    switch (e.failure) {
        case Failure::no_token:
            // The token error may be absent; the line is then logged with an empty error text.
            log_no_token(e.token ? e.token->log_text() : std::string());
            return erro(Kind::unauthorized);
        case Failure::unauthorized:
            return erro(Kind::unauthorized);
        case Failure::network:
            log_network(e.detail);
            return erro(Kind::fetch);
        case Failure::unreadable:
            log_unreadable(e.detail);
            return erro(Kind::fetch);
        case Failure::not_found:
            // The body is examined before the route is declared missing. A 404 carrying
            // "nao_encontrada" is a refusal, which mover_reuniao_de_grupo can answer with an
            // upload; a 404 without a refusal text means outdated.
            if (auto text = refusal_text(e.body)) return erro(Kind::refused, std::move(*text));
            log_outdated();
            return erro(Kind::outdated);
        case Failure::refused: {
            // Without a refusal text the message becomes "fetch", so code() gives the same code as
            // Kind::fetch although the kind stays refused.
            auto message = refusal_text(e.body).value_or("fetch");
            log_refused(e.status, message);
            return erro(Kind::refused, std::move(message));
        }
    }
    return erro(Kind::fetch);
}

json group_move_body(const std::optional<std::string>& group_id) {
    json body = json::object();
    // The key is sent in both cases: no group is an explicit null, not a missing "groupId".
    body["groupId"] = group_id ? json(*group_id) : json(nullptr);
    return body;
}

// The move's options: a short route with its own total time-out.
http::ClientOptions move_options(App& app) {
    http::ClientOptions options = backend::route_options(app, backend::RouteKind::small);
    options.total_timeout = app.settings().group_move_timeout;
    // Connecting may not take longer than the whole request. With a move time-out of 5 s, a
    // connect time-out of 10 s drops to 5 s and one of 3 s stays.
    options.connect_timeout = std::min(options.connect_timeout, app.settings().group_move_timeout);
    return options;
}

// True for an empty body too, since the search then finds nothing. The text "null" is not blank
// and goes on to the JSON parser.
bool blank(std::string_view body) {
    return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// One move request. A 2xx answer without a body (204 No Content) is the server's acceptance too.
asio::awaitable<std::expected<json, ErroDosGrupos>> move_once(App& app, std::string path,
                                                              std::optional<std::string> group_id) {
    auto answer = co_await backend::call(app, http::Method::patch, backend::route_url(app, path),
                                         group_move_body(group_id), move_options(app));
    if (!answer) co_return std::unexpected(from_call_error(answer.error()));
    // Has to come before the parse: empty text is not valid JSON, so an accepted move would
    // otherwise be reported as Kind::fetch.
    if (blank(answer->body)) co_return json(nullptr);
    auto value = http::parse_json_body(answer->body);
    if (!value) {
        log_unreadable(http::describe_http_error(value.error()));
        co_return std::unexpected(erro(Kind::fetch));
    }
    co_return std::move(*value);
}

// The kind is tested along with the text because the message has a meaning only for a refusal. The
// comparison is exact; other refusals go straight back to the caller.
bool needs_upload(const ErroDosGrupos& e) {
    return e.kind == Kind::refused && (e.message == "sem_projeto" || e.message == "nao_encontrada");
}

}  // namespace

// For a refusal the view points into this object's message, so it must not outlive the error or a
// change to it; the other codes are literals.
std::string_view ErroDosGrupos::code() const {
    switch (kind) {
        case Kind::unauthorized:
            return "unauthorized";
        case Kind::fetch:
            return "fetch";
        case Kind::outdated:
            return "outdated";
        case Kind::refused:
            return message;
    }
    return message;
}

std::string ErroDosGrupos::log_text() const {
    switch (kind) {
        case Kind::unauthorized:
            return "sessão expirada — entre de novo";
        case Kind::fetch:
            return "não deu para falar com o servidor";
        case Kind::outdated:
            return "o servidor ainda não tem a rota de grupos";
        case Kind::refused:
            return "o servidor recusou (" + message + ")";
    }
    return message;
}

// Returns an owned copy, which stays valid after the error is gone.
std::string groups_error_code(const ErroDosGrupos& error) {
    return std::string(error.code());
}

asio::awaitable<std::expected<json, ErroDosGrupos>> chamar_grupos(
    App& app, http::Method method, std::string path, std::vector<std::pair<std::string, std::string>> query,
    std::optional<json> body, backend::RouteKind kind) {
    auto answer = co_await backend::call_json(app, method, backend::route_url(app, path, query), std::move(body), kind);
    if (!answer) co_return std::unexpected(from_call_error(answer.error()));
    co_return std::move(*answer);
}

asio::awaitable<std::expected<json, ErroDosGrupos>> mover_reuniao_de_grupo(App& app, std::string meeting_id,
                                                                           std::optional<std::string> group_id) {
    auto path = backend::route_with_id("/meetings/", meeting_id);
    if (!path) co_return std::unexpected(erro(Kind::refused, std::string(kInvalidId)));
    // group_id is copied for the first attempt because the second one may still need it.
    auto moved = co_await move_once(app, *path, group_id);
    if (moved || !needs_upload(moved.error())) co_return moved;

    log_uploading(meeting_id, moved.error().message);
    auto uploaded = co_await sync::subir_reuniao(app, meeting_id);
    // Only subiu counts as uploaded. With any other result the move is not repeated, and moved
    // still holds the first refusal.
    if (uploaded.kind != sync::ResultadoDoEnvio::Kind::subiu) {
        log_upload_failed(sync::upload_result_text(uploaded), meeting_id);
        co_return moved;
    }
    // The second answer is final: a repeated "sem_projeto" goes to the caller and starts no
    // further upload, so there is no loop.
    co_return co_await move_once(app, *path, std::move(group_id));
}

}  // namespace zub::grupos

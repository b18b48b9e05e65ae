/*
 * Obtains the short-lived credential that opens the dictation service. One POST with an empty body
 * goes to the backend, and the answer passes through status check, strict parse and record reader
 * in turn. Each stage that fails ends the request with an error code for the interface.
 */
#include <string>
#include <utility>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "ditado/ditado.hpp"
#include "ditado/etapas.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"

namespace zub::ditado {
namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::expected<Credencial, std::string> read_credencial(const json& value) {
    // The record has two fields, and the numbers given to required are their positions, so a new
    // field needs both a new index and a higher count.
    auto r = zub::json::RecordReader::open(value, "Credencial", 2);
    Credencial c;
    c.url = r.required<std::string>("url", 0);
    c.token = r.required<std::string>("token", 1);
    return r.finish(std::move(c));
}

Result<Credencial> fail_code(std::string_view code) {
    return fail(code);
}

}  // namespace

std::chrono::milliseconds scaled_ms(const Clock& clock, std::chrono::seconds d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.scaled(d));
    // The cast truncates: a scaled wait of 400 microseconds becomes 0 and is raised to 1 ms.
    return ms.count() < 1 ? std::chrono::milliseconds(1) : ms;
}

asio::awaitable<Result<Credencial>> pedir_credencial(App& app) {
    auto options = backend::route_options(app, backend::RouteKind::small);
    options.total_timeout = scaled_ms(app.clock(), kCredentialTimeout);
    // Named, not built inside the co_await operand (GCC 12 destroys such temporaries twice).
    auto url = backend::route_url(app, kCredentialRoute);
    backend::Body no_body;
    auto opened = co_await backend::open(app, http::Method::post, std::move(url), std::move(no_body), options);
    if (!opened) {
        // Only a missing token means the user must sign in; other failures to open count as
        // network trouble.
        if (opened.error().failure == backend::Failure::no_token) co_return fail_code(kAuth);
        co_return fail_code(kNetwork);
    }
    auto answer = std::move(*opened);
    long status = answer.status();
    // Checked before the body is read, so a refusal is judged by its status alone: 503 and 401
    // have their own codes, and a 404 or 500 gives "dictation_failed".
    if (status < 200 || status > 299) {
        log::warn(kLogTarget, kCredencialRecusada, {{"status", std::to_string(status)}});
        if (status == 503) co_return fail_code(kUnavailable);
        if (status == 401) co_return fail_code(kAuth);
        co_return fail_code(kFailed);
    }
    auto body = co_await answer.read_all();
    // The backend has already answered here, so a broken body counts as "dictation_failed", not
    // "network".
    if (!body) co_return fail_code(kFailed);
    auto parsed = zub::json::parse_strict(*body);
    if (!parsed) co_return fail_code(kFailed);
    auto credencial = read_credencial(*parsed);
    if (!credencial) co_return fail_code(kFailed);
    co_return std::move(*credencial);
}

}  // namespace zub::ditado

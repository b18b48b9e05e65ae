/*
 * Stores and reads back the shared note of a live room through one backend route, a POST to save
 * and a GET to load. Both requests take their limits from the same options and pass the answer
 * body through the same strict reader, so a body that one rejects the other rejects too. A failed
 * call or an unreadable body turns into an empty answer instead of an error, and nothing is kept
 * between calls.
 */
#include "nota/nota_no_servidor.hpp"

#include <utility>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"

namespace zub::nota {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Each line is logged outside the coroutines: their field lists are braced lists.
void log_not_saved(long status) {
    log::warn(kTarget, "a nota não foi guardada no servidor", {{"status", std::to_string(status)}});
}
void log_not_asked() {
    log::debug(kTarget, "não deu para perguntar a nota ao servidor");
}
void log_refused(long status) {
    log::debug(kTarget, "o servidor recusou a nota", {{"status", std::to_string(status)}});
}

// Groups the failures in which the backend turned the request down, so their status is worth
// logging. Callers handle a network failure apart from these.
bool refusal(const backend::CallError& e) {
    return e.failure == backend::Failure::refused || e.failure == backend::Failure::unauthorized ||
           e.failure == backend::Failure::not_found;
}

// A shared note is a document like a board and grows as large: the boards' answer cap, and no
// total time-out (a load or save of a large note ends when the server answers or the
// connection dies; the low-speed limit of the settings notices a silent peer).
constexpr std::size_t kNoteAnswerCap = 64u << 20;

http::ClientOptions request_options(App& app) {
    auto options = backend::route_options(app, backend::RouteKind::stream);
    // Only the answer cap differs from the stream route's settings: 64u << 20 is 67,108,864 bytes.
    options.max_body = kNoteAnswerCap;
    return options;
}

json save_body(std::string live_meeting_id, std::string update) {
    json body = json::object();
    body["liveMeetingId"] = std::move(live_meeting_id);
    body["update"] = std::move(update);
    return body;
}

}  // namespace

std::expected<NotaGuardada, std::string> NotaGuardada::from_json(const json& value) {
    auto r = zub::json::RecordReader::object(value, "NotaGuardada");
    NotaGuardada out;
    // An object without "update" still reads successfully, with none in the field; that is what
    // lets the load tell an empty room from a failed read.
    out.update = r.optional<std::string>("update");
    return r.finish(std::move(out));
}

std::expected<NotaGuardada, std::string> read_nota_guardada(std::string_view body) {
    auto value = zub::json::parse_strict(body);
    if (!value) return std::unexpected(std::string("corpo inválido"));
    return NotaGuardada::from_json(*value);
}

nlohmann::ordered_json shared_note_answer_to_json(const RespostaDaNota& answer) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["respondeu"] = answer.respondeu;
    // The key is written even without a state: {"respondeu": true, "update": null} means the
    // backend answered and holds nothing, while false means there was no usable answer.
    out["update"] = answer.update ? nlohmann::ordered_json(*answer.update) : nlohmann::ordered_json(nullptr);
    return out;
}

asio::awaitable<std::optional<std::string>> save_shared_note(App& app, std::string live_meeting_id,
                                                             std::string update) {
    // The body is a local of the coroutine, so it stays alive in the frame while the request is
    // suspended.
    auto body = save_body(std::move(live_meeting_id), std::move(update));
    auto answer = co_await backend::call(app, http::Method::post, backend::route_url(app, kSharedNoteRoute),
                                         backend::Body(body), request_options(app));
    if (!answer) {
        if (refusal(answer.error())) log_not_saved(answer.error().status);
        co_return std::nullopt;
    }
    auto stored = read_nota_guardada(answer->body);
    // None here does not prove that the save failed: the backend accepted the call, but its answer
    // was unreadable. A null "update" gives the caller the same result.
    if (!stored) co_return std::nullopt;
    co_return std::move(stored->update);
}

asio::awaitable<RespostaDaNota> load_shared_note(App& app, std::string live_meeting_id) {
    std::vector<std::pair<std::string, std::string>> query;
    query.emplace_back("liveMeetingId", std::move(live_meeting_id));
    auto url = backend::route_url(app, kSharedNoteRoute, query);
    auto answer = co_await backend::call(app, http::Method::get, std::move(url), backend::Body(), request_options(app));
    if (!answer) {
        const auto& e = answer.error();
        if (refusal(e)) {
            log_refused(e.status);
        } else if (e.failure == backend::Failure::network) {
            // Failures that are neither a refusal nor a network error leave no log line here, but
            // still give the same empty answer.
            log_not_asked();
        }
        co_return RespostaDaNota{};
    }
    auto stored = read_nota_guardada(answer->body);
    if (!stored) co_return RespostaDaNota{};
    // The flag is true even when the update is none, which sets this answer apart from the
    // failures above.
    co_return RespostaDaNota{true, std::move(stored->update)};
}

}  // namespace zub::nota

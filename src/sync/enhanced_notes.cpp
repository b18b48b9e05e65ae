/*
 * Sends edited notes to a live room and sorts every way this can fail into one of four outcomes.
 * The answer reader serves accepted and refused requests alike: on success it supplies the new
 * version, on refusal the code and perhaps the room's own notes. The two job builders are separate
 * storage steps for a caller to run on the blocking pool, one finding the room id and the other
 * storing notes with their version.
 */
#include "sync/enhanced_notes.hpp"

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "lib/json/instances.hpp"
#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/server.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kSemCopia = "sem_copia";
constexpr std::string_view kMelhoradaMudou = "melhorada_mudou";
constexpr std::string_view kRecusado = "recusado";

FalhaDaMelhorada sem_rede(std::string text) {
    return {FalhaDaMelhorada::SemRede{std::move(text)}};
}
FalhaDaMelhorada recusado(std::string code) {
    return {FalhaDaMelhorada::Recusado{std::move(code)}};
}

json put_body(const std::string& text, std::optional<std::int64_t> base, BaseKey base_key) {
    // Leaving the key out and sending null are different requests: with no base, `written` gives
    // {"baseAtMs": null, "text": ...} while `left_out` gives {"text": ...} and ignores any base
    // passed in.
    if (base_key == BaseKey::left_out) return json{{"text", text}};
    return json{{"baseAtMs", base ? json(*base) : json(nullptr)}, {"text", text}};
}

bool room_refusal(long status) {
    // 401, 408 and 429 concern sign-in, timing and request rate rather than the notes, so they are
    // grouped with the failures to reach the room, as is any status outside 400 to 499.
    return status >= 400 && status <= 499 && status != 401 && status != 408 && status != 429;
}

}  // namespace

std::expected<RespostaDaMelhorada, std::string> read_enhanced_answer(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) return std::unexpected(parsed.error().message);
    auto reader = zub::json::RecordReader::object(*parsed, "RespostaDaMelhorada");
    RespostaDaMelhorada r;
    r.error = reader.optional<std::string>("error");
    r.enhancedNotes = reader.optional<std::string>("enhancedNotes");
    r.enhancedAtMs = reader.optional<std::int64_t>("enhancedAtMs");
    return reader.finish(std::move(r));
}

// Texts pass through a JSON dump so that quotes and line breaks in them come out escaped and the
// log entry stays on one line.
std::string FalhaDaMelhorada::log_text() const {
    struct Text {
        std::string operator()(const FalhaDaMelhorada::Mudou& m) const {
            return "Mudou { texto: " + json(m.texto).dump() + ", em_ms: " + std::to_string(m.em_ms) + " }";
        }
        std::string operator()(const FalhaDaMelhorada::Recusado& r) const {
            return "Recusado(" + json(r.code).dump() + ")";
        }
        std::string operator()(const FalhaDaMelhorada::SemRede& s) const {
            return "SemRede(" + json(s.text).dump() + ")";
        }
        std::string operator()(const FalhaDaMelhorada::SemCopia&) const { return "SemCopia"; }
    };
    return std::visit(Text{}, kind);
}

// The order matters: 404 is settled without looking at the body, and the body is read only for
// statuses that count as a refusal. For example, 409 with error "melhorada_mudou", notes "x" and
// time 5 gives Mudou{"x", 5}, while 503 gives SemRede whatever the body says.
FalhaDaMelhorada status_failure(long status, std::string_view body) {
    if (status == 404) return {FalhaDaMelhorada::SemCopia{}};
    if (!room_refusal(status)) return sem_rede(server_answered(status));
    auto answer = read_enhanced_answer(body);
    if (!answer || !answer->error) return recusado(std::string(kRecusado));
    if (*answer->error == kSemCopia) return {FalhaDaMelhorada::SemCopia{}};
    if (*answer->error == kMelhoradaMudou) {
        // A conflict is reported as Mudou only with both the room's notes and their time; with
        // either one missing the code is passed on as a plain refusal.
        if (answer->enhancedNotes && answer->enhancedAtMs) {
            return {FalhaDaMelhorada::Mudou{*answer->enhancedNotes, *answer->enhancedAtMs}};
        }
        return recusado(std::string(kMelhoradaMudou));
    }
    return recusado(*answer->error);
}

asio::awaitable<std::expected<std::int64_t, FalhaDaMelhorada>> enviar_melhorada_a_sala(
    App& app, std::string room_id, std::string text, std::optional<std::int64_t> base_at_ms, BaseKey base_key) {
    // The id has to form a valid route first; otherwise the call ends here with no request sent.
    auto path = backend::route_with_id("/live/meetings/", room_id, "/enhanced");
    if (!path) co_return std::unexpected(sem_rede("id de sala inválido"));
    auto answer = co_await backend::call(app, http::Method::put, backend::route_url(app, *path),
                                         put_body(text, base_at_ms, base_key));
    if (!answer) {
        const auto& e = answer.error();
        if (e.failure == backend::Failure::no_token)
            co_return std::unexpected(sem_rede(e.token ? e.token->log_text() : ""));
        if (e.failure == backend::Failure::network) co_return std::unexpected(sem_rede(e.detail));
        co_return std::unexpected(status_failure(e.status, e.body));
    }
    auto read = read_enhanced_answer(answer->body);
    // From here on the server has answered 2xx, so a SemRede below means the new version is
    // unknown, not that the room turned the notes down.
    if (!read) co_return std::unexpected(sem_rede(read.error()));
    if (!read->enhancedAtMs) co_return std::unexpected(sem_rede("resposta sem a versão"));
    co_return *read->enhancedAtMs;
}

std::function<std::optional<std::string>()> live_room_job(std::shared_ptr<Store> store, std::string meeting_id) {
    // The job owns its store pointer and id, so it stays valid on another thread after the
    // caller's variables are gone.
    return [store = std::move(store), meeting_id = std::move(meeting_id)]() -> std::optional<std::string> {
        auto room = live_meeting_id_of(*store, meeting_id);
        if (!room || !*room || (*room)->empty()) return std::nullopt;
        return **room;
    };
}

std::function<StorageResult<void>()> store_enhanced_notes_job(std::shared_ptr<Store> store, std::string meeting_id,
                                                              std::string text, std::int64_t at_ms) {
    return [store = std::move(store), meeting_id = std::move(meeting_id), text = std::move(text),
            at_ms]() -> StorageResult<void> {
        auto meeting = meeting_by_id(*store, meeting_id);
        // A failed lookup keeps its own storage error, distinct from the not_found given for a
        // missing row.
        if (!meeting) return std::unexpected(meeting.error());
        if (!*meeting) return std::unexpected(StorageError::not_found);
        return store_enhanced_notes(*store, meeting_id, text, at_ms);
    };
}

}  // namespace zub::sync

/*
 * Connects meetings held by the server with those in the local store. match_server_meetings adds
 * local ids to a list answer, while trazer_reuniao fetches one meeting, has read_server_meeting
 * turn it into a record, and stores that on the blocking pool before it announces the change.
 * Reading is lenient: the small field helpers turn a missing or mistyped value into none, and the
 * callers choose the default. Whether the meeting is the user's own decides its id, its private
 * notes and how the import looks for an existing copy.
 */
#include "grupos/reunioes_do_servidor.hpp"

#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "lib/uuid.hpp"
#include "storage/attendee.hpp"
#include "storage/meeting_import.hpp"
#include "storage/store.hpp"

namespace zub::grupos {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Kind = ErroDosGrupos::Kind;

constexpr std::string_view kTarget = "zub_desktop_lib::grupos";
using Query = std::vector<std::pair<std::string, std::string>>;

// The pointer leads into the given object and is valid only while that object lives unchanged. A
// key holding JSON null still gives a pointer, so callers test the type as well.
const json* member(const json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}
std::optional<std::string> text_of(const json& object, std::string_view key) {
    const json* v = member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}
// Used for ids and the room, where an empty text must count as none and not as a value to match or
// store.
std::optional<std::string> non_empty_text(const json& object, std::string_view key) {
    auto text = text_of(object, key);
    if (!text || text->empty()) return std::nullopt;
    return text;
}
// A JSON integer within the signed 64-bit range; a fraction or a larger number is none.
std::optional<std::int64_t> integer_of(const json& object, std::string_view key) {
    const json* v = member(object, key);
    if (v == nullptr) return std::nullopt;
    // is_number_integer is also true for unsigned values, so the two are told apart. Parsed text
    // stores -1 as signed and 1500 as unsigned; 9223372036854775808, one above the signed maximum,
    // gives none.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return std::nullopt;
}

NewSegment read_segment(const json& entry) {
    NewSegment s;
    // Only the exact text "me" gives me; a missing, mistyped or different source counts as them.
    s.source = text_of(entry, "source") == std::optional<std::string>("me") ? SpeakerSource::me : SpeakerSource::them;
    s.atMs = integer_of(entry, "atMs").value_or(0);
    s.text = text_of(entry, "text").value_or("");
    s.speaker = text_of(entry, "speaker");
    s.speakerLabel = text_of(entry, "speakerLabel");
    return s;
}

ErroDosGrupos fetch_failure() {
    return ErroDosGrupos{Kind::fetch, {}};
}
ErroDosGrupos invalid_id() {
    return ErroDosGrupos{Kind::refused, "invalid"};
}

// Log lines are written outside the coroutine: their field lists are braced lists.
void log_without_meeting() {
    log::warn(kTarget, "a reunião veio sem o campo `meeting`");
}
void log_not_stored(const std::string& error) {
    log::warn(kTarget, "não deu para gravar a reunião trazida", {{"error", error}});
}
// The room is read only for found_by_room, so that outcome requires trazida.room to be set.
// Outcomes other than the two named here log nothing.
void log_outcome(const ImportOutcome& outcome, const ReuniaoTrazida& trazida, const std::string& server_id) {
    if (outcome.kind == ImportOutcome::Kind::found_by_room) {
        log::info(kTarget, "a reunião já estava nesta máquina", {{"reuniao", outcome.id}, {"sala", *trazida.room}});
    } else if (outcome.kind == ImportOutcome::Kind::inserted) {
        log::info(kTarget, "reunião do projeto trazida para esta máquina",
                  {{"local", outcome.id}, {"remoto", server_id}, {"trechos", std::to_string(trazida.segments.size())}});
    }
}

// Shared ownership keeps the store and the record alive while the job runs on the pool, and the
// coroutine can still read the record for its log line. Looking up the meeting's own id makes
// sense only for the user's own meetings, which keep the server's id; the others carry a fresh
// one.
std::function<StorageResult<ImportOutcome>()> import_job(std::shared_ptr<Store> store,
                                                         std::shared_ptr<const ReuniaoTrazida> trazida) {
    return [store = std::move(store), trazida = std::move(trazida)] {
        return import_server_meeting(*store, trazida->meeting, trazida->room, trazida->segments,
                                     trazida->mine ? OwnIdMatch::looked_up : OwnIdMatch::never);
    };
}

}  // namespace

void match_server_meetings(Store& store, json& answer) {
    if (!answer.is_object()) return;
    auto meetings = answer.find("meetings");
    if (meetings == answer.end() || !meetings->is_array()) return;
    std::vector<ServerMeetingKey> keys;
    keys.reserve(meetings->size());
    // One key is added for every entry, even one that is not an object, because the results are
    // matched to the entries by position.
    for (const auto& entry : *meetings) keys.push_back({text_of(entry, "liveMeetingId"), text_of(entry, "id")});
    auto found = local_meetings_of(store, keys);
    std::size_t i = 0;
    for (auto& entry : *meetings) {
        // The index advances before the skip. In [A, 7, B] the number is passed over and B still
        // reads result 2.
        const std::size_t at = i++;
        if (!entry.is_object()) continue;
        // A failed lookup or a result list that is too short gives a null localId, so object
        // entries have the key in either case.
        const std::optional<std::string>* id = found && at < found->size() ? &(*found)[at] : nullptr;
        entry["localId"] = id && *id ? json(**id) : json(nullptr);
    }
}

ReuniaoTrazida read_server_meeting(const json& meeting, const json& segments, std::string_view server_id,
                                   std::string new_id) {
    ReuniaoTrazida out;
    const json* mine = member(meeting, "mine");
    // Anything but a true boolean counts as a colleague's meeting, which keeps the notes out when
    // ownership is unclear.
    out.mine = mine != nullptr && mine->is_boolean() && mine->get<bool>();
    out.room = non_empty_text(meeting, "liveMeetingId");
    Meeting& m = out.meeting;
    m.id = out.mine ? std::string(server_id) : std::move(new_id);
    m.title = text_of(meeting, "title").value_or("");
    m.startedAtMs = integer_of(meeting, "startedAtMs").value_or(0);
    // A colleague's private notes never come in.
    m.notes = out.mine ? text_of(meeting, "notes").value_or("") : "";
    m.sharedNotes = text_of(meeting, "sharedNotes").value_or("");
    m.enhancedNotes = text_of(meeting, "enhancedNotes").value_or("");
    // Stays none when absent, unlike the start time, which falls back to 0.
    m.enhancedAtMs = integer_of(meeting, "enhancedAtMs");
    if (const json* attendees = member(meeting, "attendees"); attendees != nullptr && attendees->is_array()) {
        // An unreadable attendee list becomes empty and does not stop the import.
        m.attendees = read_attendees(*attendees).value_or(std::vector<Attendee>{});
    }
    m.projectId = non_empty_text(meeting, "projectId");
    m.meetingTypeId = non_empty_text(meeting, "meetingTypeId");
    m.groupId = non_empty_text(meeting, "groupId");
    if (segments.is_array()) {
        out.segments.reserve(segments.size());
        // An entry with missing fields still becomes a segment with default values, so the count
        // matches the server's array.
        for (const auto& entry : segments) out.segments.push_back(read_segment(entry));
    }
    return out;
}

asio::awaitable<std::expected<std::string, ErroDosGrupos>> trazer_reuniao(App& app, std::string id) {
    auto path = backend::route_with_id("/meetings/", id);
    if (!path) co_return std::unexpected(invalid_id());
    // The store is looked up before the request, so nothing is downloaded that could not be kept.
    auto store = app.state<Store>();
    if (!store) co_return std::unexpected(fetch_failure());
    Query no_query;
    auto answer = co_await chamar_grupos(app, http::Method::get, std::move(*path), std::move(no_query), std::nullopt,
                                         backend::RouteKind::list);
    if (!answer) co_return std::unexpected(std::move(answer.error()));

    const json* meeting = member(*answer, "meeting");
    // A meeting that is not an object would come in blank under a new id: refused like none.
    if (meeting == nullptr || !meeting->is_object()) {
        log_without_meeting();
        co_return std::unexpected(fetch_failure());
    }
    const json* segments = member(*answer, "segments");
    // meeting and segments point into answer, which stays alive in the coroutine until the record
    // is built. Absent segments are passed as JSON null and give an empty list. The new UUID is
    // used only when the meeting is not the user's own.
    auto trazida = std::make_shared<const ReuniaoTrazida>(
        read_server_meeting(*meeting, segments ? *segments : json(), id, new_uuid_v4()));
    auto stored = co_await async::on_pool(app.blocking(), import_job(store, trazida));
    if (!stored) {
        log_not_stored(std::string(stored.error().log_text()));
        co_return std::unexpected(fetch_failure());
    }
    log_outcome(*stored, *trazida, id);
    // Emitted for any successful import, including one that found the meeting already here.
    emit_meetings_changed(app);
    // The id comes from the import, not from the request: it may be that of an existing local copy
    // or the newly made one.
    co_return stored->id;
}

}  // namespace zub::grupos

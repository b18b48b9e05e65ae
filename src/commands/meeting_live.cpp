/*
 * Joins the interface to a meeting's room, with local records going through the store and live
 * changes going out as JSON messages. The shared note passes through in two separate ways: an
 * update is relayed to the open room as given, while the whole state is decoded to bytes on save
 * and encoded again on load. The relays here write nothing to the store, so keeping the note
 * locally takes its own save call. Only joining can create a meeting.
 */
#include "commands/meeting_live.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "auth/backend_request.hpp"
#include "commands/db_error.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "lib/base64.hpp"
#include "lib/uuid.hpp"
#include "live/com_audio.hpp"
#include "live/sala.hpp"
#include "meetings/records.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kNotBase64 = "estado da nota não é base64";

// Makes an empty text count as absent, so that a join does not search by an empty event id. Unlike
// the key below, the text is not trimmed: " " stays a value.
std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

// The meeting's key: trimmed of white space, none when nothing is left.
std::optional<std::string> trimmed_key(const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    auto trimmed = std::string(words::trim(*key));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

Result<nlohmann::ordered_json> join_live_meeting(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto room = ZUB_TRY(args.required<std::string>("liveMeetingId"));
    auto title = ZUB_TRY(args.optional<std::string>("title"));
    auto project = ZUB_TRY(args.optional<std::string>("projectId"));
    auto type = ZUB_TRY(args.optional<std::string>("meetingTypeId"));
    auto event = non_empty(ZUB_TRY(args.optional<std::string>("calendarEventId")));
    auto key = trimmed_key(ZUB_TRY(args.optional<std::string>("meetingKey")));

    // A candidate, filled in completely before the search because the search and the creation are
    // one call. When an existing meeting is found, this one and its new id are dropped.
    Meeting m;
    m.id = new_uuid_v4();
    m.title = title.value_or(std::string());
    // The start is the moment of joining on this machine's clock, raised to 0 if the clock reads
    // below it.
    m.startedAtMs = std::max<std::int64_t>(0, args.app().clock().system_now_ms());
    m.calendarEventId = event;
    m.projectId = project;
    m.meetingTypeId = type;
    // The room's oldest meeting as it is (nothing written), else the event's or the key's
    // meeting linked to the room, else a new one: one transaction, so two joins at once agree.
    auto joined = find_or_create_room_meeting(*store, room, event, key, m);
    if (!joined) return logged_storage_failure(args, joined.error());
    // Joining a room that already has its meeting changes nothing and emits nothing, so repeated
    // joins do not make listeners reload.
    if (joined->changed) emit_meetings_changed(args.app());
    return write_meeting(joined->meeting);
}

asio::awaitable<Result<nlohmann::ordered_json>> live_meetings(Args args) {
    // Stays empty until the whole list has been read, so both early returns answer [] and not part
    // of a list. On success the same array is filled and returned.
    auto empty = nlohmann::ordered_json::array();
    auto answer =
        co_await backend::call(args.app(), http::Method::get, backend::route_url(args.app(), "/live/meetings"),
                               backend::Body{}, backend::RouteKind::list);
    if (!answer) co_return empty;
    auto list = read_in_progress(answer->body);
    if (!list) co_return empty;
    for (const auto& meeting : *list) empty.push_back(to_json(meeting));
    co_return empty;
}

Result<json> recording_room(const Args& args) {
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto room = live::sala_com_audio_da_reuniao(args.app(), meeting_id);
    if (!room) return nullptr;
    return *room;
}

Result<json> send_presence_update(const Args& args) {
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto state = ZUB_TRY(args.required<std::string>("state"));
    return send_to_open_room(args.app(), meeting_id, json{{"state", state}, {"type", "presence"}});
}

Result<json> send_note_update(const Args& args) {
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto update = ZUB_TRY(args.required<std::string>("update"));
    auto snapshot = ZUB_TRY(args.optional<bool>("snapshot")).value_or(false);
    // The update is passed on as text without being decoded; the base64 requirement belongs to the
    // saving command below.
    return send_to_open_room(args.app(), meeting_id,
                             json{{"snapshot", snapshot}, {"type", "note"}, {"update", update}});
}

Result<json> save_local_note_state(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto state = ZUB_TRY(args.required<std::string>("state"));
    // Decoded before the first storage call, so a malformed state is reported even when the
    // meeting is unknown too.
    auto bytes = base64::decode(state);
    if (!bytes) return fail(kNotBase64);
    // The column write succeeds on a missing row: the meeting is looked up first.
    auto meeting = meeting_by_id(*store, meeting_id);
    // Two layers are tested in turn: the outer result says whether the read worked, the inner one
    // whether a row was found. Only an empty inner one becomes not_found.
    if (!meeting) return logged_storage_failure(args, meeting.error());
    if (!*meeting) return logged_storage_failure(args, StorageError::not_found);
    auto stored = store_shared_note_state(*store, meeting_id, *bytes);
    if (!stored) return logged_storage_failure(args, stored.error());
    return nullptr;
}

Result<json> load_local_note_state(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto state = shared_note_state(*store, meeting_id);
    if (!state) return logged_storage_failure(args, state.error());
    if (!*state) return nullptr;
    // The double dereference relies on both checks above: the first rules out a failed read, the
    // second a meeting with no saved state.
    return base64::encode(std::span<const std::uint8_t>(**state));
}

}  // namespace zub::commands

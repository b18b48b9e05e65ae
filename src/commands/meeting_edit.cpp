/*
 * Creates meetings and edits their texts, keeping the local database in step with the backend.
 * Creation stores the row first and treats the upload and the group as extras whose failures are
 * only logged. Editing goes the other way round: a new title is offered to the live room first and
 * is stored only if the room took it or there was no room to tell. Notes are written in either
 * case. Blocking storage calls run as jobs on the pool, and the coroutines carry on with their
 * results.
 */
#include "commands/meeting_edit.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include "commands/db_error.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "grupos/chamar_grupos.hpp"
#include "lib/async/oneshot.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "lib/uuid.hpp"
#include "meetings/records.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"
#include "sync/server.hpp"
#include "sync/upload.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";
constexpr std::string_view kSyncOffline = "sync_offline";

// The room's change and the open room's message (built outside the coroutine: braced lists).
json title_change(const std::string& title) {
    return json{{"title", title}};
}
json title_message(const std::string& title) {
    return json{{"title", title}, {"type", "meeting"}};
}

// Storage jobs for the blocking pool, made outside the co_await (see `async::on_pool`).
std::function<StorageResult<std::optional<std::string>>()> live_room_job(std::shared_ptr<Store> store, std::string id) {
    // Returns an optional inside a result: a failed read and a meeting without a room stay
    // distinct here, though `update_meeting` treats them alike.
    return [store = std::move(store), id = std::move(id)] { return live_meeting_id_of(*store, id); };
}
std::function<StorageResult<void>()> write_texts_job(std::shared_ptr<Store> store, std::string id,
                                                     std::optional<std::string> title, std::optional<std::string> notes,
                                                     std::optional<std::string> shared_notes) {
    // Captures copies of everything, the store pointer included, so the job does not depend on the
    // caller's locals while it runs on the pool.
    return [=] { return update_meeting_texts(*store, id, title, notes, shared_notes); };
}

// The new row and, when given, its key: the first failure is the answer (the row stays).
std::function<StorageResult<void>()> insert_job(std::shared_ptr<Store> store, Meeting meeting,
                                                std::optional<std::string> key) {
    return [store = std::move(store), meeting = std::move(meeting), key = std::move(key)]() -> StorageResult<void> {
        auto inserted = insert_meeting(*store, meeting);
        // Covers two cases with one return: the insert's error, or its success when there is no
        // key to store.
        if (!inserted || !key) return inserted;
        return set_meeting_key(*store, meeting.id, *key);
    };
}
std::function<StorageResult<void>()> group_job(std::shared_ptr<Store> store, std::string id, std::string group_id) {
    return [store = std::move(store), id = std::move(id), group_id = std::move(group_id)] {
        return set_meeting_group_id(*store, id, group_id);
    };
}

// The new meeting from what the interface knows of it.
Meeting new_meeting(App& app, const NovaReuniao& nova) {
    Meeting m;
    m.id = new_uuid_v4();
    m.title = nova.title.value_or(std::string());
    // Only the clock's value is held at 0 or above, for a clock set before 1970; a start time
    // given by the interface is used as it is.
    m.startedAtMs = nova.startedAtMs ? *nova.startedAtMs : std::max<std::int64_t>(0, app.clock().system_now_ms());
    m.attendees = nova.attendees.value_or(std::vector<Attendee>{});
    m.calendarEventId = nova.calendarEventId;
    m.projectId = nova.projectId;
    return m;
}

// A text that is not blank after trimming white space, trimmed.
std::optional<std::string> trimmed_text(const std::optional<std::string>& text) {
    // Absent and blank texts both give none, so callers need one test: "  " gives none and " abc "
    // gives "abc".
    if (!text) return std::nullopt;
    auto trimmed = std::string(words::trim(*text));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// Logged outside the coroutines: their field lists are braced lists.
void title_not_delivered(const std::string& error, const std::string& room) {
    log::warn(kTarget, "o novo título não chegou à sala", {{"error", error}, {"sala", room}});
}
void upload_failed(const std::string& error) {
    log::warn(kTarget, "a reunião nova não subiu; o grupo fica para depois", {{"error", error}});
}
void group_refused(const std::string& error) {
    log::warn(kTarget, "a reunião nova ficou sem o grupo da página", {{"error", error}});
}
void group_not_mirrored(StorageError error) {
    log::warn(kTarget, "grupo aceito no servidor, espelho local não", {{"error", std::string(error.log_text())}});
}

using RoomNotice = std::expected<sync::EstadoDaSala, sync::FalhaDoAviso>;

// Gives the room its new title, waiting at most the room_notice_timeout setting: a stalled room
// must not keep the user's notes from being stored. When the wait runs out the notice carries
// on by itself and its answer is dropped; the wait counts as a transient failure.
asio::awaitable<RoomNotice> notify_room_bounded(App& app, std::string room, json changes) {
    auto [sender, receiver] = async::OneShot<RoomNotice>::make();
    // Shared with the completion handler, so the sender still exists when a late answer arrives
    // after this coroutine has timed out and ended.
    auto shared_sender = std::make_shared<async::OneShot<RoomNotice>::Sender>(std::move(sender));
    auto executor = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so that the wait below can end before the call does. The call
    // may then go on using `app`, which must outlive it.
    asio::co_spawn(executor, sync::avisar_a_sala(app, std::move(room), std::move(changes)),
                   [shared_sender](std::exception_ptr failed, RoomNotice notice) {
                       if (failed) return;  // the sender goes: the receiver learns "closed"
                       shared_sender->send(std::move(notice));
                   });
    auto got = co_await receiver.recv(async::WaitLimits::after(app.clock(), app.settings().room_notice_timeout));
    if (got) co_return std::move(*got);
    std::string reason =
        got.error() == async::RecvError::timed_out ? "a sala não respondeu a tempo" : "o aviso à sala falhou";
    // Both ways of getting no answer are reported as transient, which `update_meeting` turns into
    // "sync_offline" and not into a refusal by the room.
    co_return std::unexpected(sync::FalhaDoAviso{sync::FalhaDoAviso::Kind::transitoria, std::move(reason)});
}

}  // namespace

asio::awaitable<Result<nlohmann::ordered_json>> create_meeting(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto nova = ZUB_CO_TRY(args.optional<NovaReuniao>("nova")).value_or(NovaReuniao{});
    App& app = args.app();

    Meeting meeting = new_meeting(app, nova);
    // The job gets a copy of the meeting, since the local one is still needed for the answer. A
    // blank key is passed as none, so no key is written for it.
    auto stored = co_await async::on_pool(app.blocking(), insert_job(store, meeting, trimmed_text(nova.meetingKey)));
    if (!stored) co_return fail(db_error_code(args.command(), stored.error()));
    // Sent before the backend steps, so listeners learn of the stored meeting without waiting for
    // the network.
    emit_meetings_changed(app);

    // A group is the backend's: the meeting goes up now and is moved into it there first.
    if (!trimmed_text(nova.groupId)) co_return write_meeting(meeting);
    // The blank test above has already returned when there is no group, so the optional holds a
    // value here.
    const std::string group_id = *nova.groupId;
    auto uploaded = co_await sync::subir_reuniao(app, meeting.id);
    // A failed upload does not end the command: the move is still tried, and its own result
    // decides whether the meeting gets the group.
    if (uploaded.kind != sync::ResultadoDoEnvio::Kind::subiu) upload_failed(sync::upload_result_text(uploaded));
    auto moved = co_await grupos::mover_reuniao_de_grupo(app, meeting.id, group_id);
    if (!moved) {
        group_refused(grupos::groups_error_code(moved.error()));
        // A refused group is no error for the caller: the meeting exists, so it is returned
        // without the group.
        co_return write_meeting(meeting);
    }
    auto mirrored = co_await async::on_pool(app.blocking(), group_job(store, meeting.id, group_id));
    // The backend has already accepted the group, so a failed local write is only logged and the
    // answer still carries the group.
    if (!mirrored) group_not_mirrored(mirrored.error());
    // The answer is written from this copy, which was made before the move and does not know the
    // group yet.
    meeting.groupId = group_id;
    // A second event, because the first went out before the meeting had its group.
    emit_meetings_changed(app);
    co_return write_meeting(meeting);
}

asio::awaitable<Result<json>> update_meeting(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto title = ZUB_CO_TRY(args.optional<std::string>("title"));
    auto notes = ZUB_CO_TRY(args.optional<std::string>("notes"));
    auto shared_notes = ZUB_CO_TRY(args.optional<std::string>("sharedNotes"));
    App& app = args.app();

    // Set only for a title with visible text: an absent or blank one is not announced to the room.
    // The trimmed form goes to the room, while storage is handed the title as given.
    std::optional<std::string> room_title;
    if (title) {
        auto trimmed = std::string(words::trim(*title));
        if (!trimmed.empty()) room_title = std::move(trimmed);
    }

    std::optional<std::string> failure;
    if (room_title) {
        auto room = co_await async::on_pool(app.blocking(), live_room_job(store, id));
        // With no room, or when the room id cannot be read, nobody is told and the title is simply
        // stored.
        if (room && *room) {
            auto sent = co_await notify_room_bounded(app, **room, title_change(*room_title));
            if (sent) {
                // Sent only once the room accepted the title, so that the open room does not show
                // one that was refused.
                send_to_open_room(app, id, title_message(*room_title));
            } else if (sent.error().kind == sync::FalhaDoAviso::Kind::recusa) {
                // A refusal is answered with the room's own text and logs no warning, unlike the
                // transient failure below.
                failure = sent.error().text;
            } else {
                title_not_delivered(sent.error().text, **room);
                failure = std::string(kSyncOffline);
            }
        }
    }

    // After a room failure the title is withheld but the notes are still written. With a title,
    // notes and a room that times out, the job gets no title, the notes are stored and the answer
    // is "sync_offline".
    const std::optional<std::string> stored_title = failure ? std::nullopt : title;
    auto written =
        co_await async::on_pool(app.blocking(), write_texts_job(store, id, stored_title, notes, shared_notes));
    // A storage failure is answered ahead of the room's, so the caller learns first that the notes
    // were not stored.
    if (!written) co_return fail(db_error_code(args.command(), written.error()));
    if (failure) co_return fail(std::move(*failure));
    co_return nullptr;
}

}  // namespace zub::commands

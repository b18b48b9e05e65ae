/*
 * Sends meeting-type changes to the backend and classifies single meetings by type or project.
 * Create, update and delete share one path: one request whose answer is dropped, then a fresh
 * fetch of the whole type list, which rewrites the mirror, emits the change event and becomes the
 * answer. Classification first offers the change to the meeting's live room and writes the local
 * row only when the room did not take it. Store work inside the coroutines goes to the blocking
 * pool as a job that owns its arguments, while the two listing functions query the store directly.
 */
#include "commands/meeting_types.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "commands/db_error.hpp"
#include "commands/levar_mudanca_a_sala.hpp"
#include "commands/meeting_attendance.hpp"
#include "context/events.hpp"
#include "context/open_room.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "meeting_types/chamar_tipos.hpp"
#include "meeting_types/records.hpp"
#include "storage/meetings.hpp"
#include "storage/mirrors.hpp"
#include "storage/store.hpp"
#include "workspace/records.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using meeting_types::codigo_do_erro_de_tipos;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kTypesTarget = "zub_desktop_lib::meeting_types";
constexpr std::string_view kTypeInUse = "tipo_em_uso";
constexpr std::string_view kInvalidId = "invalid";

// Storage jobs for the blocking pool, made outside the co_await (see `async::on_pool`).
std::function<StorageResult<std::int64_t>()> count_job(std::shared_ptr<Store> store, std::string type_id) {
    // The closure owns the store pointer and the id, so it stays valid for as long as the pool
    // keeps it, whatever happens to the coroutine that made it.
    return [store = std::move(store), type_id = std::move(type_id)] { return count_meetings_of_type(*store, type_id); };
}
// The column setters change nothing for an unknown meeting and still succeed (the room's copy
// relies on that); these commands answer "not_found" for it, so they look the meeting up first.
StorageResult<void> known_meeting(Store& store, const std::string& id) {
    auto meeting = meeting_by_id(store, id);
    // Two outcomes are kept apart: a read that fails passes its own error on, while a read that
    // succeeds without finding a row becomes not_found.
    if (!meeting) return std::unexpected(meeting.error());
    if (!*meeting) return std::unexpected(StorageError::not_found);
    return {};
}
std::function<StorageResult<void>()> type_job(std::shared_ptr<Store> store, std::string id,
                                              std::optional<std::string> type_id) {
    return [store = std::move(store), id = std::move(id), type_id = std::move(type_id)]() -> StorageResult<void> {
        // Returns early with the lookup's error, so the setter runs only for a meeting that was
        // found. Both calls sit in one job, which needs a single trip to the pool.
        ZUB_TRY_VOID(known_meeting(*store, id));
        return set_meeting_type_id(*store, id, type_id);
    };
}
std::function<StorageResult<void>()> project_job(std::shared_ptr<Store> store, std::string id,
                                                 std::optional<std::string> project_id) {
    return [store = std::move(store), id = std::move(id), project_id = std::move(project_id)]() -> StorageResult<void> {
        // Same guard as in type_job: without it, an unknown meeting would be answered as a
        // success.
        ZUB_TRY_VOID(known_meeting(*store, id));
        return set_meeting_project_id(*store, id, project_id);
    };
}

// Changes and messages built outside the coroutines (GCC 12 mishandles braced lists there).
json one_change(std::string_view key, const std::optional<std::string>& value) {
    json change = json::object();
    // An absent value becomes an explicit null instead of a missing key, so the room can tell
    // which field is being cleared: "a1" under "projectId" gives {"projectId":"a1"}, and no value
    // gives {"projectId":null}.
    change[key] = value ? json(*value) : json(nullptr);
    return change;
}
void log_type_in_use(const std::string& type_id, std::int64_t meetings) {
    log::info(kTypesTarget, "tipo em uso, exclusão recusada",
              {{"tipo", type_id}, {"reunioes", std::to_string(meetings)}});
}

// The refresh every changing command ends with: the mirror, "meetings:changed", the list.
asio::awaitable<Result<ordered_json>> refresh_and_answer(App& app) {
    auto types = co_await meeting_types::espelhar_tipos(app);
    if (!types) co_return fail(codigo_do_erro_de_tipos(types.error()));
    // Emitted only after the mirror was rewritten, so a listener that reacts by calling
    // list_meeting_types reads the new rows. A failed refresh has already returned above and stays
    // silent.
    emit_meetings_changed(app);
    co_return meeting_types::types_to_json(*types);
}

// One change on the backend (its answer is dropped), then the refresh.
asio::awaitable<Result<ordered_json>> change_then_refresh(App& app, http::Method method, std::string suffix,
                                                          std::optional<json> body) {
    auto changed = co_await meeting_types::chamar_tipos(app, method, std::move(suffix), std::move(body));
    if (!changed) co_return fail(codigo_do_erro_de_tipos(changed.error()));
    // An error from this step does not mean the change was refused: by now the backend has
    // accepted it, and only the refresh of the local copy failed.
    co_return co_await refresh_and_answer(app);
}

}  // namespace

Result<ordered_json> list_meeting_types(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto types = all_meeting_types(*store);
    if (!types) return fail(storage_error_code(types.error()));
    return meeting_types::types_to_json(*types);
}

// The arguments are taken by value because the coroutine frame must hold its own copy across
// suspensions; the plain functions can take a reference. The store is looked up and discarded,
// which makes the command fail before any request when that state is unavailable.
asio::awaitable<Result<ordered_json>> sync_meeting_types(Args args) {
    (void)ZUB_CO_TRY(args.state<Store>());
    co_return co_await refresh_and_answer(args.app());
}

asio::awaitable<Result<ordered_json>> create_meeting_type(Args args) {
    (void)ZUB_CO_TRY(args.state<Store>());
    auto input = ZUB_CO_TRY(args.required<json>("input"));
    co_return co_await change_then_refresh(args.app(), http::Method::post, std::string(), std::move(input));
}

asio::awaitable<Result<ordered_json>> update_meeting_type(Args args) {
    (void)ZUB_CO_TRY(args.state<Store>());
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto input = ZUB_CO_TRY(args.required<json>("input"));
    auto suffix = meeting_types::type_suffix(id);
    if (!suffix) co_return fail(kInvalidId);
    co_return co_await change_then_refresh(args.app(), http::Method::patch, std::move(*suffix), std::move(input));
}

asio::awaitable<Result<ordered_json>> delete_meeting_type(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    App& app = args.app();
    // The count runs before the id is turned into a path, so an id that cannot form one is
    // reported as invalid only when no local meeting carries it. The job gets a copy of the id,
    // since the log line and the path need it again.
    auto in_use = co_await async::on_pool(app.blocking(), count_job(store, id));
    if (!in_use) co_return fail(storage_error_code(in_use.error()));
    if (*in_use > 0) {
        log_type_in_use(id, *in_use);
        co_return fail(kTypeInUse);
    }
    auto suffix = meeting_types::type_suffix(id);
    if (!suffix) co_return fail(kInvalidId);
    co_return co_await change_then_refresh(app, http::Method::del, std::move(*suffix), std::nullopt);
}

asio::awaitable<Result<json>> set_meeting_type(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto type_id = ZUB_CO_TRY(args.optional<std::string>("typeId"));
    App& app = args.app();
    auto through_room = co_await levar_mudanca_a_sala(app, meeting_id, one_change("meetingTypeId", type_id));
    // There are three outcomes: an error ends the command with nothing stored here, true means the
    // room took the change and the local write is skipped, and false falls through to the local
    // write.
    if (!through_room) co_return std::unexpected(std::move(through_room.error()));
    if (*through_room) co_return nullptr;

    auto stored = co_await async::on_pool(app.blocking(), type_job(store, meeting_id, type_id));
    if (!stored) co_return fail(storage_error_code(stored.error()));
    emit_meetings_changed(app);
    // Comes after the write succeeded, so the reclassification is announced only once the new type
    // is stored.
    avisar_reclassificacao(app, meeting_id);
    co_return nullptr;
}

asio::awaitable<Result<json>> set_meeting_project(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto project_id = ZUB_CO_TRY(args.optional<std::string>("projectId"));
    App& app = args.app();
    auto through_room = co_await levar_mudanca_a_sala(app, meeting_id, one_change("projectId", project_id));
    if (!through_room) co_return std::unexpected(std::move(through_room.error()));
    if (*through_room) {
        // Runs only once the room has taken the project, and is awaited, so the null answer goes
        // out after it has finished. The local path below has no such step.
        co_await chamar_convidados_para_a_sala(app, meeting_id);
        co_return nullptr;
    }

    auto stored = co_await async::on_pool(app.blocking(), project_job(store, meeting_id, project_id));
    if (!stored) co_return fail(db_error_code(args.command(), stored.error()));
    emit_meetings_changed(app);
    co_return nullptr;
}

Result<ordered_json> list_projects(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto projects = projects_with_people(*store);
    if (!projects) return fail(db_error_code(args.command(), projects.error()));
    ordered_json out = ordered_json::array();
    for (const auto& project : *projects) out.push_back(workspace::project_to_json(project));
    return out;
}

}  // namespace zub::commands

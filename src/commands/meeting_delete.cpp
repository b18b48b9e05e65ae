/*
 * Deletes meetings on the backend before removing them locally, so that a backend failure leaves
 * the local meeting in place for another try. `apagar_no_servidor` does the remote half for one
 * meeting: it decides on the pool whether the live room may go, deletes it, then deletes the
 * server copy. Both commands run it per id and pass only the accepted ids to `remove_job`. The
 * bulk command keeps its first failure aside until that local removal is done.
 */
#include "commands/meeting_delete.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "auth/backend_request.hpp"
#include "commands/db_error.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/apagar_copia_no_servidor.hpp"
#include "sync/removal.hpp"
#include "sync/server.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";

// Whether the room is to be deleted: none when the meeting has no room or its room cannot be
// read; the room itself when no other local meeting follows it; a storage failure when the
// meetings that follow rooms cannot be read.
struct RoomStep {
    // With both fields empty there is no room to delete and the caller goes straight to the server
    // copy; at most one of them is set.
    std::optional<std::string> room;
    std::optional<StorageError> failure;
};

// Made outside the coroutine (GCC 12 mishandles lambdas that capture a coroutine's locals).
std::function<RoomStep()> room_job(std::shared_ptr<Store> store, std::string id) {
    return [store = std::move(store), id = std::move(id)]() -> RoomStep {
        auto room = live_meeting_id_of(*store, id);
        if (!room || !*room || (*room)->empty()) return {};
        auto linked = meetings_with_room(*store);
        // Not knowing who else follows the room, it is kept: deleting it would take the room
        // from a meeting that still lives here.
        if (!linked) return {std::nullopt, linked.error()};
        // The list also holds the meeting being deleted, so its own id is skipped. If meetings A
        // and B both have room R, deleting A finds B here and R is kept.
        for (const auto& [meeting, other_room] : *linked) {
            if (meeting != id && other_room == **room) return {};
        }
        return {**room, std::nullopt};
    };
}
// The ids are owned by the job but `app` is held by reference, so it must outlive the job.
std::function<std::uint64_t()> remove_job(App& app, std::vector<std::string> ids) {
    return [&app, ids = std::move(ids)] { return sync::remover_copias_apagadas(app, ids); };
}

void not_deleted(const std::string& error, const std::string& meeting_id) {
    log::warn(kTarget, "a reunião não foi apagada no servidor", {{"error", error}, {"reuniao", meeting_id}});
}
void copy_not_deleted(const std::string& error, const std::string& meeting_id) {
    log::warn(kTarget, "a cópia no servidor não foi apagada", {{"error", error}, {"reuniao", meeting_id}});
}

// Picks the text for the warning by kind of failure: the token error's text (empty if there is
// none), the network detail, or the status, as in "o servidor respondeu 500".
std::string room_failure_text(const backend::CallError& e) {
    if (e.failure == backend::Failure::no_token) return e.token ? e.token->log_text() : std::string();
    if (e.failure == backend::Failure::network) return e.detail;
    return "o servidor respondeu " + std::to_string(e.status);
}

}  // namespace

asio::awaitable<Result<void>> apagar_no_servidor(App& app, std::string op, std::string meeting_id) {
    auto store = app.state<Store>();
    if (!store) co_return fail(db_error_code(op, StorageError::query));
    auto step = co_await async::on_pool(app.blocking(), room_job(store, meeting_id));
    if (step.failure) co_return fail(db_error_code(op, *step.failure));
    if (step.room) {
        // An id that cannot form a route stops the deletion before a request is sent, and the
        // server copy is kept too.
        auto path = backend::route_with_id("/live/meetings/", *step.room);
        if (!path) {
            not_deleted("id de sala inválido", meeting_id);
            co_return fail("sync_offline");
        }
        auto answer = co_await backend::call(app, http::Method::del, backend::route_url(app, *path));
        // Tested before the general failure, so that a refusal for not taking part keeps its own
        // code and logs no warning.
        if (!answer && answer.error().status == 403) co_return fail("nao_participa");
        // A room that is already gone counts as deleted. This lets a second try get past this step
        // when the first one deleted the room but failed on the server copy.
        if (!answer && answer.error().failure != backend::Failure::not_found) {
            not_deleted(room_failure_text(answer.error()), meeting_id);
            co_return fail("sync_offline");
        }
    }
    auto copy = co_await sync::apagar_copia_no_servidor(app, meeting_id);
    if (!copy) {
        copy_not_deleted(copy.error(), meeting_id);
        co_return fail("sync_offline");
    }
    co_return Result<void>{};
}

asio::awaitable<Result<json>> delete_meeting(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    App& app = args.app();
    auto deleted = co_await apagar_no_servidor(app, std::string(args.command()), id);
    if (!deleted) co_return std::unexpected(deleted.error());
    // The removal job works on lists, so the single id is wrapped in one. Its count is dropped:
    // the answer is null whatever was removed here.
    std::vector<std::string> ids{id};
    (void)co_await async::on_pool(app.blocking(), remove_job(app, std::move(ids)));
    co_return nullptr;
}

asio::awaitable<Result<json>> delete_meetings(Args args) {
    auto ids = ZUB_CO_TRY(args.required<std::vector<std::string>>("ids"));
    App& app = args.app();
    std::vector<std::string> accepted;
    // Kept instead of returned at once, because the ids accepted before it are gone from the
    // backend and must still be removed here. With ids C, A, C, B and a failure at B, A and C are
    // removed and B's error is the answer.
    std::optional<Error> failure;
    for (const auto& id : ids) {
        auto deleted = co_await apagar_no_servidor(app, std::string(args.command()), id);
        if (!deleted) {
            failure = deleted.error();
            break;
        }
        accepted.push_back(id);
    }
    // `std::unique` drops only neighbouring repeats, so the sort has to come first.
    std::sort(accepted.begin(), accepted.end());
    accepted.erase(std::unique(accepted.begin(), accepted.end()), accepted.end());
    const std::uint64_t removed = co_await async::on_pool(app.blocking(), remove_job(app, std::move(accepted)));
    // A failure takes precedence over the count, which is then not reported.
    if (failure) co_return std::unexpected(std::move(*failure));
    co_return removed;
}

}  // namespace zub::commands

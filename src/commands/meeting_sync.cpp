/*
 * Runs the synchronisation a user asks for and reduces its outcome to null or a code. For one
 * meeting, a local existence check guards two steps, the room and then the tips, whose results are
 * judged separately: tips decide the event, the room decides the answer. The sweep hands all its
 * work to the sync layer.
 */
#include "commands/meeting_sync.hpp"

#include <functional>
#include <memory>

#include "commands/db_error.hpp"
#include "context/events.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/acertar_com_a_sala.hpp"
#include "sync/sweep.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";
constexpr std::string_view kOffline = "sync_offline";

// Whether the meeting is here (made outside the coroutine: GCC 12 mishandles lambdas that capture
// a coroutine's locals).
std::function<StorageResult<bool>()> exists_job(std::shared_ptr<Store> store, std::string meeting_id) {
    // The return type is spelled out because the body returns both an unexpected error and a plain
    // bool, which could not be deduced as one type.
    return [store = std::move(store), meeting_id = std::move(meeting_id)]() -> StorageResult<bool> {
        auto found = meeting_by_id(*store, meeting_id);
        if (!found) return std::unexpected(found.error());
        // A missing meeting is false, not an error, so the caller can tell it from a failed read.
        return found->has_value();
    };
}

}  // namespace

asio::awaitable<Result<json>> sync_meeting_with_room(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    App& app = args.app();
    // Nothing from the room or the server is stored under an id this machine has no meeting for.
    auto exists = co_await async::on_pool(app.blocking(), exists_job(store, id));
    if (!exists) co_return fail(db_error_code(args.command(), exists.error()));
    if (!*exists) co_return fail(db_error_code(args.command(), StorageError::not_found));
    // The room's result is held untested until the tips are done; returning on it here would skip
    // them.
    auto room = co_await sync::acertar_com_a_sala(app, id);
    auto tips = co_await sync::acertar_dicas(app, id);
    if (!tips) {
        log::debug(kTarget, "não deu para acertar as dicas", {{"error", tips.error()}, {"reuniao", id}});
    } else if (*tips) {
        // Reached only when the tips step succeeded and reported a change; success without one
        // emits nothing.
        emit_event(app, sync::kTipsSynced, json(id));
    }
    if (!room) {
        log::debug(kTarget, "não deu para acertar com a sala", {{"error", room.error()}, {"reuniao", id}});
        co_return fail(kOffline);
    }
    co_return nullptr;
}

asio::awaitable<Result<json>> sync_rooms_now(Args args) {
    // Success or failure is that of the sweep as a whole; the answer says nothing of single rooms.
    auto swept = co_await sync::sincronizar_salas(args.app());
    if (!swept) {
        log::debug(kTarget, "não deu para acertar as salas agora", {{"error", swept.error()}});
        co_return fail(kOffline);
    }
    co_return nullptr;
}

}  // namespace zub::commands

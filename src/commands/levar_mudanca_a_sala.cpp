/*
 * Sends a classification change to the meeting's live room, then makes the local row follow the
 * room's answer and notifies the open room. The result tells the caller who writes: false leaves
 * the change to the caller, true means it was handled here, and an error means the local row was
 * not touched. Store work runs on the blocking pool and is awaited in order.
 */
#include "commands/levar_mudanca_a_sala.hpp"

#include <functional>
#include <memory>
#include <optional>

#include "context/app.hpp"
#include "context/open_room.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/acompanhar_a_sala.hpp"
#include "sync/server.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";

// Jobs and messages made outside the coroutine (GCC 12 mishandles lambdas and braced lists
// there).
std::function<std::optional<std::string>()> room_job(std::shared_ptr<Store> store, std::string id) {
    return [store = std::move(store), id = std::move(id)]() -> std::optional<std::string> {
        auto room = live_meeting_id_of(*store, id);
        // A failed lookup, a meeting without a room and an empty room id all count as no room, so
        // an empty id is never used as a destination.
        if (!room || !*room || (*room)->empty()) return std::nullopt;
        return **room;
    };
}
std::function<bool()> follow_job(App& app, std::string id, sync::EstadoDaSala estado) {
    return [&app, id = std::move(id), estado = std::move(estado)] {
        sync::acompanhar_a_sala(app, id, estado);
        return true;
    };
}
void not_delivered(const std::string& error, const std::string& meeting_id) {
    log::warn(kTarget, "a mudança não chegou à sala", {{"error", error}, {"reuniao", meeting_id}});
}

}  // namespace

asio::awaitable<Result<bool>> levar_mudanca_a_sala(App& app, std::string meeting_id, json changes) {
    auto store = app.state<Store>();
    // A missing store is treated like a missing room and not as an error.
    if (!store) co_return false;
    auto room = co_await async::on_pool(app.blocking(), room_job(store, meeting_id));
    if (!room) co_return false;
    auto answer = co_await sync::avisar_a_sala(app, *room, std::move(changes));
    if (!answer) {
        if (answer.error().kind == sync::FalhaDoAviso::Kind::recusa) co_return fail(answer.error().text);
        not_delivered(answer.error().text, meeting_id);
        co_return fail("sync_offline");
    }
    // Awaited before the notice below, so the local row has been dealt with when the open room
    // hears of the change.
    co_await async::on_pool(app.blocking(), follow_job(app, meeting_id, std::move(*answer)));
    avisar_reclassificacao(app, meeting_id);
    co_return true;
}

void avisar_reclassificacao(App& app, std::string_view meeting_id) {
    (void)send_to_open_room(app, meeting_id, json{{"reclassified", true}, {"type", "meeting"}});
}

}  // namespace zub::commands

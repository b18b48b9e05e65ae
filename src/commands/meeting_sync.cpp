#include "commands/meeting_sync.hpp"

#include "context/events.hpp"
#include "lib/log.hpp"
#include "sync/acertar_com_a_sala.hpp"
#include "sync/sweep.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";
constexpr std::string_view kOffline = "sync_offline";

}  // namespace

asio::awaitable<Result<json>> sync_meeting_with_room(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    App& app = args.app();
    auto room = co_await sync::acertar_com_a_sala(app, id);
    auto tips = co_await sync::acertar_dicas(app, id);
    if (!tips) {
        log::debug(kTarget, "não deu para acertar as dicas", {{"error", tips.error()}, {"reuniao", id}});
    } else if (*tips) {
        emit_event(app, sync::kTipsSynced, json(id));
    }
    if (!room) {
        log::debug(kTarget, "não deu para acertar com a sala", {{"error", room.error()}, {"reuniao", id}});
        co_return fail(std::string(kOffline));
    }
    co_return nullptr;
}

asio::awaitable<Result<json>> sync_rooms_now(Args args) {
    auto swept = co_await sync::sincronizar_salas(args.app());
    if (!swept) {
        log::debug(kTarget, "não deu para acertar as salas agora", {{"error", swept.error()}});
        co_return fail(std::string(kOffline));
    }
    co_return nullptr;
}

}  // namespace zub::commands

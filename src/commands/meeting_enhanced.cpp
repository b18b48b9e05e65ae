/*
 * Turns one hand edit into at most one local write, and lets the room's verdict choose what that
 * write holds: the edit, the room's newer text, or nothing. Database work runs as jobs on the
 * blocking pool, so the coroutine suspends instead of holding its thread. Where a room exists,
 * local notes are touched only after it has answered, which keeps this copy from getting ahead of
 * a room that refused the edit or was out of reach.
 */
#include "commands/meeting_enhanced.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "commands/db_error.hpp"
#include "context/events.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/enhanced_notes.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using sync::FalhaDaMelhorada;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";

void changed_in_room(const std::string& meeting_id) {
    log::info(kTarget, "a melhorada mudou na sala durante a edição", {{"reuniao", meeting_id}});
}
void not_delivered(const std::string& error, const std::string& room) {
    log::warn(kTarget, "a melhorada editada não chegou à sala", {{"error", error}, {"sala", room}});
}

// A clock reading below zero becomes 0, so a stored time is not negative.
std::int64_t now_ms(App& app) {
    return std::max<std::int64_t>(0, app.clock().system_now_ms());
}

}  // namespace

asio::awaitable<Result<json>> set_enhanced_notes(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto text = ZUB_CO_TRY(args.required<std::string>("text"));
    auto base = ZUB_CO_TRY(args.optional<std::int64_t>("baseAtMs"));
    App& app = args.app();

    std::optional<std::int64_t> version;  // none: stored with the current time
    auto room = co_await async::on_pool(app.blocking(), sync::live_room_job(store, id));
    if (room) {
        auto pushed = co_await sync::enviar_melhorada_a_sala(app, *room, text, base);
        if (pushed) {
            // The room's number, not this machine's clock, becomes the stored time, so both sides
            // carry the same version for the same text.
            version = *pushed;
        } else if (auto* mudou = std::get_if<FalhaDaMelhorada::Mudou>(&pushed.error().kind)) {
            changed_in_room(id);
            // The room's text and time replace the local copy before the failure is returned, so a
            // caller that reloads on the code finds the newer notes. The edit in `text` is not
            // stored.
            auto stored = co_await async::on_pool(
                app.blocking(), sync::store_enhanced_notes_job(store, id, mudou->texto, mudou->em_ms));
            if (!stored) co_return fail(db_error_code(args.command(), stored.error()));
            emit_meetings_changed(app);
            co_return fail("melhorada_mudou");
        } else if (auto* recusado = std::get_if<FalhaDaMelhorada::Recusado>(&pushed.error().kind)) {
            co_return fail(recusado->code);
        } else if (auto* sem_rede = std::get_if<FalhaDaMelhorada::SemRede>(&pushed.error().kind)) {
            not_delivered(sem_rede->text, *room);
            co_return fail("sync_offline");
        }
        // SemCopia: the room does not know the meeting; stored as if it had no room.
    }
    // If the room answered 1700, 1700 is stored whatever the clock says; with no version and a
    // clock at -5, 0 is stored.
    const std::int64_t at = version ? *version : now_ms(app);
    auto stored = co_await async::on_pool(app.blocking(), sync::store_enhanced_notes_job(store, id, text, at));
    if (!stored) co_return fail(db_error_code(args.command(), stored.error()));
    co_return at;
}

}  // namespace zub::commands

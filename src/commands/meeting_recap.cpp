/*
 * Passes recap requests to the store and the recap module and turns the results into command
 * answers. Preview and generation each yield a result that holds an optional, so failure, nothing
 * to show and a recap stay three separate outcomes: an error code, null and written JSON. A tick
 * goes to the store before the room is told.
 */
#include "commands/meeting_recap.hpp"

#include <algorithm>

#include "commands/db_error.hpp"
#include "context/open_room.hpp"
#include "lib/log.hpp"
#include "recap/gerar_recap.hpp"
#include "recap/recap.hpp"
#include "storage/store.hpp"
#include "storage/tips.hpp"

namespace zub::commands {

using nlohmann::json;

namespace {
constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";

// Written outside the coroutine: its field list is a braced list.
void log_no_recap(const AiError& error) {
    log::warn(kTarget, "não deu para montar o recap", {{"error", error.log_text()}});
}
}  // namespace

Result<json> check_recap_item(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    auto text = ZUB_TRY(args.required<std::string>("text"));
    auto done = ZUB_TRY(args.required<bool>("done"));
    // `done` is the state to reach, not a flip, so sending true twice leaves the item ticked.
    auto ticked = set_recap_item_done(*store, meeting_id, text, done);
    if (!ticked) return fail(db_error_code(args.command(), ticked.error()));
    (void)send_to_open_room(args.app(), meeting_id, json{{"done", done}, {"text", text}, {"type", "recap_check"}});
    return nullptr;
}

Result<nlohmann::ordered_json> meeting_recap_preview(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    // A clock reading below zero becomes 0 before the preview uses it.
    const std::int64_t now = std::max<std::int64_t>(0, args.app().clock().system_now_ms());
    auto previa = recap::previa_do_recap(*store, meeting_id, now);
    if (!previa) return fail(db_error_code(args.command(), previa.error()));
    if (!*previa) return nlohmann::ordered_json(nullptr);
    return recap::write_previa(**previa);
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> meeting_recap(Args args) {
    auto meeting_id = ZUB_CO_TRY(args.required<std::string>("meetingId"));
    auto recap = co_await recap::gerar_recap(args.app(), meeting_id);
    if (!recap) {
        // The error's text is logged here because the caller receives only its code.
        log_no_recap(recap.error());
        co_return fail(codigo_do_erro_de_ia(recap.error()));
    }
    // Having no recap is a success: it is neither logged nor given an error code.
    if (!*recap) co_return nlohmann::ordered_json(nullptr);
    co_return recap::write_recap(**recap);
}

}  // namespace zub::commands

#include "commands/meeting_edit.hpp"

// GCC 12 reports a false mismatched-new-delete on Asio coroutine frames here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <functional>
#include <optional>
#include <string>

#include "lib/async/sleep.hpp"
#include "lib/errors.hpp"
#include "lib/log.hpp"
#include "lib/open_room.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"
#include "sync/servidor.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::meetings";
constexpr std::string_view kSyncOffline = "sync_offline";

// The room's change and the open room's message (built outside the coroutine: braced lists).
json title_change(const std::string& title) { return json{{"title", title}}; }
json title_message(const std::string& title) { return json{{"title", title}, {"type", "meeting"}}; }

// Storage jobs for the blocking pool, made outside the coroutine (GCC 12 mishandles lambdas that
// capture a coroutine's locals).
std::function<StorageResult<std::optional<std::string>>()> live_room_job(std::shared_ptr<Store> store, std::string id) {
    return [store = std::move(store), id = std::move(id)] { return live_meeting_id_of(*store, id); };
}
std::function<StorageResult<void>()> write_texts_job(std::shared_ptr<Store> store, std::string id,
                                                     std::optional<std::string> title, std::optional<std::string> notes,
                                                     std::optional<std::string> shared_notes) {
    return [=] { return update_meeting_texts(*store, id, title, notes, shared_notes); };
}

// Logged outside the coroutine: its field list is a braced list.
void title_not_delivered(const std::string& error, const std::string& room) {
    log::warn(kTarget, "o novo título não chegou à sala", {{"error", error}, {"sala", room}});
}

}  // namespace

asio::awaitable<Result<json>> update_meeting(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto title = ZUB_CO_TRY(args.optional<std::string>("title"));
    auto notes = ZUB_CO_TRY(args.optional<std::string>("notes"));
    auto shared_notes = ZUB_CO_TRY(args.optional<std::string>("sharedNotes"));
    App& app = args.app();

    std::optional<std::string> room_title;
    if (title) {
        auto trimmed = std::string(words::trim(*title));
        if (!trimmed.empty()) room_title = std::move(trimmed);
    }

    std::optional<std::string> failure;
    if (room_title) {
        auto room = co_await async::on_pool(app.blocking(), live_room_job(store, id));
        if (room && *room) {
            auto sent = co_await sync::avisar_a_sala(app, **room, title_change(*room_title));
            if (sent) {
                send_to_open_room(app, id, title_message(*room_title));
            } else if (sent.error().kind == sync::FalhaDoAviso::Kind::recusa) {
                failure = sent.error().text;
            } else {
                title_not_delivered(sent.error().text, **room);
                failure = std::string(kSyncOffline);
            }
        }
    }

    const std::optional<std::string> stored_title = failure ? std::nullopt : title;
    auto written = co_await async::on_pool(app.blocking(), write_texts_job(store, id, stored_title, notes, shared_notes));
    if (!written) co_return fail(db_error_code(args.command(), written.error()));
    if (failure) co_return fail(std::move(*failure));
    co_return nullptr;
}

}  // namespace zub::commands

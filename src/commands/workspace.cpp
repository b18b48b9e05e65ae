/*
 * Refreshes the local workspace mirror from the backend, announces the change and answers the
 * outcome. The event goes out only after a successful sync, so a screen that reloads on it reads
 * the new mirror; a failure is logged and emits nothing.
 */
#include "commands/workspace.hpp"

#include "context/events.hpp"
#include "lib/log.hpp"
#include "storage/store.hpp"
#include "workspace/sync.hpp"

namespace zub::commands {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::commands::workspace";

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> sync_workspace(Args args) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    auto synced = co_await workspace::sync_workspace_mirror(args.app(), std::move(store));
    if (!synced) {
        log::warn(kTarget, "sincronização com o IAM falhou", {{"error", synced.error().log_text()}});
        co_return fail(synced.error().code());
    }
    emit_meetings_changed(args.app());
    co_return workspace::workspace_sync_to_json(synced->clients, synced->projects, synced->configured);
}

}  // namespace zub::commands

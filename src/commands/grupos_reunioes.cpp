// The meeting commands of the group routes: the backend's meeting lists, one meeting, its import
// and its move to another group.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/backend_request.hpp"
#include "commands/grupos.hpp"
#include "commands/levar_mudanca_a_sala.hpp"
#include "context/events.hpp"
#include "grupos/chamar_grupos.hpp"
#include "grupos/reunioes_do_servidor.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using grupos::ErroDosGrupos;
using nlohmann::json;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::grupos";
constexpr std::string_view kInvalidId = "invalid";

using GroupCall = std::expected<json, ErroDosGrupos>;

// Storage jobs made outside the coroutines (GCC 12 mishandles lambdas that capture a
// coroutine's locals).
std::function<json()> match_job(std::shared_ptr<Store> store, json answer) {
    // The lambda is mutable because matching writes into the captured answer, which is then moved
    // out. The job therefore gives its result once: a second call would work on a moved-from
    // value.
    return [store = std::move(store), answer = std::move(answer)]() mutable {
        grupos::match_server_meetings(*store, answer);
        return std::move(answer);
    };
}
// Files the local meeting under the group the backend has already accepted. A failure is logged
// and not returned, so the caller carries on as if it had worked; the group id is passed to the
// store as it came, none included.
std::function<void()> file_job(std::shared_ptr<Store> store, std::string meeting_id,
                               std::optional<std::string> group_id) {
    return [store = std::move(store), meeting_id = std::move(meeting_id), group_id = std::move(group_id)] {
        auto set = set_meeting_group_id(*store, meeting_id, group_id);
        if (!set) {
            log::warn(kTarget, "grupo mudou no servidor, espelho local não",
                      {{"error", std::string(set.error().log_text())}, {"reuniao", meeting_id}});
        }
    };
}

// Finishes a call that needs no further work: the error becomes its group code, and the answer is
// moved out unchanged.
Result<json> answer_of(GroupCall call) {
    if (!call) return fail(grupos::groups_error_code(call.error()));
    return std::move(*call);
}

// A meeting list of the backend, each entry matched with its local meeting.
asio::awaitable<Result<json>> meeting_list(Args& args, std::optional<std::string> path) {
    // The store is resolved before the path test and the request, so a command without a store
    // sends nothing it could not match afterwards.
    auto store = ZUB_CO_TRY(args.state<Store>());
    if (!path) co_return fail(kInvalidId);
    App& app = args.app();
    auto answer = co_await grupos::chamar_grupos(app, http::Method::get, std::move(*path), Query(), std::nullopt,
                                                 backend::RouteKind::list);
    if (!answer) co_return fail(grupos::groups_error_code(answer.error()));
    // Matching uses the store, so it runs on the blocking pool, with the answer moved into the job
    // instead of copied.
    co_return co_await async::on_pool(app.blocking(), match_job(store, std::move(*answer)));
}

}  // namespace

asio::awaitable<Result<json>> group_meetings(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    // A bad id gives an empty path here, and meeting_list turns that into the invalid answer, so
    // no check is needed at this point.
    co_return co_await meeting_list(args, backend::route_with_id("/groups/", id, "/meetings"));
}

asio::awaitable<Result<json>> project_meetings(Args args) {
    auto project_id = ZUB_CO_TRY(args.required<std::string>("projectId"));
    co_return co_await meeting_list(args, backend::route_with_id("/projects/", project_id, "/meetings"));
}

asio::awaitable<Result<json>> unfiled_meetings(Args args) {
    // The path is fixed, so this list cannot answer invalid.
    co_return co_await meeting_list(args, std::string("/meetings/unfiled"));
}

asio::awaitable<Result<json>> fetch_meeting(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto path = backend::route_with_id("/meetings/", id);
    if (!path) co_return fail(kInvalidId);
    // The copy is returned as the backend sent it, without matching, which is why this command
    // asks for no store.
    co_return answer_of(co_await grupos::chamar_grupos(args.app(), http::Method::get, std::move(*path), Query(),
                                                       std::nullopt, backend::RouteKind::list));
}

asio::awaitable<Result<json>> import_meeting(Args args) {
    // The store on the next line is looked up only so that its absence fails the command before
    // the import starts; the value itself is discarded.
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    (void)ZUB_CO_TRY(args.state<Store>());
    auto imported = co_await grupos::trazer_reuniao(args.app(), std::move(id));
    if (!imported) co_return fail(grupos::groups_error_code(imported.error()));
    co_return json(std::move(*imported));
}

// The order is backend, local row, event, open room. The ids are kept as locals and copied into
// the calls because several later steps use them again.
asio::awaitable<Result<json>> set_meeting_group(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto group_id = ZUB_CO_TRY(args.optional<std::string>("groupId"));
    auto store = ZUB_CO_TRY(args.state<Store>());
    App& app = args.app();
    // A refusal returns before the local row, the event and the room are touched.
    auto moved = co_await grupos::mover_reuniao_de_grupo(app, id, group_id);
    if (!moved) co_return fail(grupos::groups_error_code(moved.error()));
    // An empty 2xx answer is the backend's acceptance too: the meeting is filed here as well.
    co_await async::on_pool(app.blocking(), file_job(store, id, group_id));
    // Emitted after the filing job was awaited, so listeners that reread see its effect. It is
    // also emitted when the local filing failed, because that job reports only to the log.
    emit_meetings_changed(app);
    avisar_reclassificacao(app, id);
    co_return std::move(*moved);
}

}  // namespace zub::commands

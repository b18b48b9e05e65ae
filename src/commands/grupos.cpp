/*
 * Answers group reads from the local mirror and sends group edits to the backend. Local data
 * changes only after the backend accepts, so a refused edit leaves the mirror and the meetings as
 * they were. Edits of an existing group share one coroutine, which looks up the group's project in
 * the mirror to know which list to refresh; creating and syncing take the project from their
 * arguments instead. In the coroutines, direct store work runs as jobs on the blocking pool, while
 * the two read commands use the store on the calling thread.
 */
#include "commands/grupos.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth/backend_request.hpp"
#include "grupos/chamar_grupos.hpp"
#include "grupos/espelhar_grupos.hpp"
#include "grupos/grupo.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/mirrors.hpp"
#include "storage/store.hpp"

namespace zub::commands {
namespace {

namespace asio = boost::asio;
using grupos::ErroDosGrupos;
using nlohmann::json;
using nlohmann::ordered_json;
using Query = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kTarget = "zub_desktop_lib::commands::grupos";
constexpr std::string_view kInvalidId = "invalid";

using GroupCall = std::expected<json, ErroDosGrupos>;

// The project of a mirrored group: none (outer) when the mirror does not know the group or
// cannot be read; an inner none for a general group.
using GroupProject = std::optional<std::optional<std::string>>;

// Storage jobs made outside the coroutines (GCC 12 mishandles lambdas that capture a
// coroutine's locals).
std::function<GroupProject()> project_job(std::shared_ptr<Store> store, std::string group_id) {
    return [store = std::move(store), group_id = std::move(group_id)]() -> GroupProject {
        auto found = group_by_id(*store, group_id);
        // A read error and an unknown group give the same result, because neither fails the edit:
        // the refresh of the mirror is just skipped.
        if (!found || !*found) return std::nullopt;
        // The explicit wrap keeps a general group distinct from the nullopt above: its outer
        // optional is engaged and the inner one is empty. A group in project "p1" has both
        // engaged.
        return GroupProject((*found)->second);
    };
}
std::function<void()> ungroup_job(std::shared_ptr<Store> store, std::string group_id) {
    return [store = std::move(store), group_id = std::move(group_id)] {
        auto ungrouped = ungroup_meetings(*store, group_id);
        // Only logged, since the backend has already deleted the group by now and the command
        // still answers with success.
        if (!ungrouped) {
            log::warn(kTarget, "reuniões ficaram apontando para um grupo apagado",
                      {{"error", std::string(ungrouped.error().log_text())}, {"grupo", group_id}});
        }
    };
}
std::function<void()> mirror_job(App& app, std::optional<std::string> project_id, json answer) {
    // The app is held by reference and must outlive the job; the project id and the answer belong
    // to the job.
    return [&app, project_id = std::move(project_id), answer = std::move(answer)] {
        grupos::espelhar_grupos(app, project_id, answer);
    };
}
// None when the id cannot be a path segment, which callers answer as invalid. Id "g1" with suffix
// "/members" gives "/groups/g1/members".
std::optional<std::string> group_route(std::string_view group_id, std::string_view suffix = {}) {
    return backend::route_with_id("/groups/", group_id, suffix);
}

// An empty list still produces the key, as {"emails": []}.
json members_body(std::vector<std::string> emails) {
    json body = json::object();
    body["emails"] = std::move(emails);
    return body;
}
Query email_query(std::string email) {
    Query query;
    query.emplace_back("email", std::move(email));
    return query;
}

// One request of the group routes.
asio::awaitable<GroupCall> call(App& app, http::Method method, std::string path, Query query = Query(),
                                std::optional<json> body = std::nullopt,
                                backend::RouteKind kind = backend::RouteKind::small) {
    co_return co_await grupos::chamar_grupos(app, method, std::move(path), std::move(query), std::move(body), kind);
}

// An edit of an existing group: the mirror lookup before or after the request, the request,
// then the re-mirror of the group's project when the mirror knew it.
enum class Lookup { before, after };
// Whether the local meetings of the group stay attached to it or are detached once the request
// succeeds.
enum class Meetings { kept, ungrouped };
// The path must already be validated by the caller. `args` is a reference used across suspensions,
// which holds because each caller awaits this coroutine directly and keeps its own Args alive
// meanwhile.
asio::awaitable<Result<json>> edit_group(Args& args, std::string group_id, Lookup lookup, http::Method method,
                                         std::string path, Query query, std::optional<json> body,
                                         Meetings meetings = Meetings::kept) {
    auto store = ZUB_CO_TRY(args.state<Store>());
    App& app = args.app();
    GroupProject project;
    // Read ahead of the request, so the project is the one the mirror held before the edit.
    if (lookup == Lookup::before) project = co_await async::on_pool(app.blocking(), project_job(store, group_id));
    auto answer = co_await call(app, method, std::move(path), std::move(query), std::move(body));
    // Returning here keeps a refused edit from detaching meetings or refreshing the mirror.
    if (!answer) co_return fail(grupos::groups_error_code(answer.error()));
    // The meetings are detached before the project's groups are mirrored again, so the refresh
    // comes after the local rows have let go of the deleted group.
    if (meetings == Meetings::ungrouped) co_await async::on_pool(app.blocking(), ungroup_job(store, group_id));
    if (lookup == Lookup::after) project = co_await async::on_pool(app.blocking(), project_job(store, group_id));
    // Tests the outer optional only. A general group passes with an empty inner value and
    // refreshes the general groups; a group the mirror does not know is skipped.
    if (project) co_await grupos::reespelhar_grupos(app, *project);
    co_return std::move(*answer);
}

}  // namespace

Result<ordered_json> list_groups(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto project_id = ZUB_TRY(args.optional<std::string>("projectId"));
    auto groups = groups_of_project(*store, project_id);
    if (!groups) return fail(storage_error_code(groups.error()));
    ordered_json out = ordered_json::array();
    for (const auto& g : *groups) out.push_back(grupos::grupo_to_json(g));
    return out;
}

Result<ordered_json> get_group(const Args& args) {
    auto store = ZUB_TRY(args.state<Store>());
    auto id = ZUB_TRY(args.required<std::string>("id"));
    auto found = group_by_id(*store, id);
    if (!found) return fail(storage_error_code(found.error()));
    // An unknown id is a successful null; only a storage error is a failure.
    if (!*found) return ordered_json(nullptr);
    return grupos::grupo_with_project_to_json((*found)->first, (*found)->second);
}

asio::awaitable<Result<json>> sync_groups(Args args) {
    auto project_id = ZUB_CO_TRY(args.optional<std::string>("projectId"));
    auto route = grupos::groups_route(project_id);
    if (!route) co_return fail(kInvalidId);
    App& app = args.app();
    auto answer = co_await call(app, http::Method::get, std::move(*route));
    if (!answer) co_return fail(grupos::groups_error_code(answer.error()));
    // The answer is copied into the job because the original is moved to the caller below.
    // Awaiting the job means the mirror has been handled by the time the caller sees the list.
    co_await async::on_pool(app.blocking(), mirror_job(app, project_id, *answer));
    co_return std::move(*answer);
}

asio::awaitable<Result<json>> create_group(Args args) {
    auto project_id = ZUB_CO_TRY(args.optional<std::string>("projectId"));
    auto input = ZUB_CO_TRY(args.required<json>("input"));
    auto route = grupos::groups_route(project_id);
    if (!route) co_return fail(kInvalidId);
    App& app = args.app();
    auto answer = co_await call(app, http::Method::post, std::move(*route), Query(), std::move(input));
    if (!answer) co_return fail(grupos::groups_error_code(answer.error()));
    // The project's whole list is mirrored again instead of adding this one answer to the mirror.
    // No lookup is needed, as the project came with the arguments.
    co_await grupos::reespelhar_grupos(app, project_id);
    co_return std::move(*answer);
}

asio::awaitable<Result<json>> update_group(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto input = ZUB_CO_TRY(args.required<json>("input"));
    auto path = group_route(id);
    if (!path) co_return fail(kInvalidId);
    co_return co_await edit_group(args, id, Lookup::before, http::Method::patch, std::move(*path), Query(),
                                  std::move(input));
}

asio::awaitable<Result<json>> delete_group(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto path = group_route(id);
    if (!path) co_return fail(kInvalidId);
    // The project is looked up first, while the mirror can still know the group that is about to
    // be deleted.
    co_return co_await edit_group(args, id, Lookup::before, http::Method::del, std::move(*path), Query(), std::nullopt,
                                  Meetings::ungrouped);
}

asio::awaitable<Result<json>> add_group_members(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto emails = ZUB_CO_TRY(args.required<std::vector<std::string>>("emails"));
    auto path = group_route(id, "/members");
    if (!path) co_return fail(kInvalidId);
    // With the lookup after the request, a refused change costs no store read. Membership edits do
    // not detach meetings, so the default stays.
    co_return co_await edit_group(args, id, Lookup::after, http::Method::post, std::move(*path), Query(),
                                  members_body(std::move(emails)));
}

asio::awaitable<Result<json>> remove_group_member(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto email = ZUB_CO_TRY(args.required<std::string>("email"));
    auto path = group_route(id, "/members");
    if (!path) co_return fail(kInvalidId);
    // The member is named in the query, so this request has no body.
    co_return co_await edit_group(args, id, Lookup::after, http::Method::del, std::move(*path),
                                  email_query(std::move(email)), std::nullopt);
}

}  // namespace zub::commands

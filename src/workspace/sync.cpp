/*
 * Fetches the workspace and replaces the stored mirror with it. One coroutine runs through the
 * steps in order: open the request, judge the status, read the body, parse it, build the projects,
 * and hand the rewrite to the blocking pool. A failed step returns its own WorkspaceError, so the
 * store is not touched until the whole answer has been understood.
 */
#include "workspace/sync.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "lib/http/client.hpp"
#include "lib/log.hpp"
#include "storage/mirrors.hpp"
#include "storage/store.hpp"

namespace zub::workspace {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::workspace";

using SyncResult = std::expected<WorkspaceSync, WorkspaceError>;

std::string flag_text(bool value) {
    return value ? "true" : "false";
}

// The rewrite as a job for the blocking pool (made outside the co_await: see `async::on_pool`).
std::function<StorageResult<void>()> rewrite_job(std::shared_ptr<Store> store, std::vector<Client> clients,
                                                 std::vector<Project> projects) {
    // The job owns the store pointer and both lists, so it can run on another thread without
    // referring to the coroutine's variables. std::function needs a copyable callable, which these
    // captures allow.
    return [store = std::move(store), clients = std::move(clients), projects = std::move(projects)] {
        return replace_workspace_mirror(*store, clients, projects);
    };
}

}  // namespace

// store is taken by value so that this coroutine shares its ownership across every wait. app is
// only a reference and must outlive the call.
asio::awaitable<SyncResult> sync_workspace_mirror(App& app, std::shared_ptr<Store> store) {
    // The body of a refused answer is never read: only its status matters here.
    auto opened =
        co_await backend::open(app, http::Method::get, backend::route_url(app, kRoute), {}, backend::RouteKind::list);
    if (!opened) {
        const auto& e = opened.error();
        // A missing token is kept apart from a network failure because its remedy differs: the
        // user has to sign in again, while a failed fetch can simply be tried later.
        if (e.failure == backend::Failure::no_token) {
            log::warn(kTarget, "sem token de identidade para buscar projetos",
                      {{"error", e.token ? e.token->log_text() : std::string()}});
            co_return std::unexpected(WorkspaceError::unauthorized());
        }
        log::warn(kTarget, "falha de rede ao buscar projetos", {{"error", e.detail}});
        co_return std::unexpected(WorkspaceError::fetch());
    }
    http::Stream& answer = *opened;
    const long status = answer.status();
    // Each branch of the switch returns, so the code after this block sees only statuses from 200
    // to 299.
    if (status < 200 || status > 299) {
        switch (backend::failure_of_status(status)) {
            case backend::Failure::unauthorized:
                co_return std::unexpected(WorkspaceError::unauthorized());
            case backend::Failure::not_found:
                log::warn(kTarget, "o backend não tem a rota de projetos — versão antiga no ar");
                co_return std::unexpected(WorkspaceError::outdated());
            default:
                log::warn(kTarget, "o backend recusou devolver os projetos", {{"status", http::status_text(status)}});
                co_return std::unexpected(WorkspaceError::fetch());
        }
    }

    // A good status does not promise a whole body: the connection can still fail while it is being
    // read, and that counts as a failed fetch.
    auto body = co_await answer.read_all();
    if (!body) {
        log::warn(kTarget, "projetos vieram num formato inesperado",
                  {{"error", http::describe_http_error(body.error())}});
        co_return std::unexpected(WorkspaceError::fetch());
    }
    auto payload = read_payload(*body);
    if (!payload) {
        log::warn(kTarget, "projetos vieram num formato inesperado", {{"error", payload.error()}});
        co_return std::unexpected(WorkspaceError::fetch());
    }

    std::vector<Project> projects;
    projects.reserve(payload->projects.size());
    // Counts places on projects, not distinct people: someone on two projects adds 2.
    std::uint64_t people = 0;
    for (auto& raw : payload->projects) {
        projects.push_back(project_from_raw(std::move(raw)));
        people += projects.back().people.size();
    }
    // The counts must be taken before the next statement, which moves both lists into the job.
    const WorkspaceSync sync{payload->clients.size(), projects.size(), payload->configured};

    // Waiting for the job means that success is logged and returned only once the rewrite has been
    // done.
    auto written = co_await async::on_pool(
        app.blocking(), rewrite_job(std::move(store), std::move(payload->clients), std::move(projects)));
    if (!written) co_return std::unexpected(WorkspaceError::of_storage(written.error()));

    log::info(kTarget, "espelho do IAM atualizado",
              {{"clients", std::to_string(sync.clients)},
               {"projects", std::to_string(sync.projects)},
               {"people", std::to_string(people)},
               {"configured", flag_text(sync.configured)}});
    co_return sync;
}

}  // namespace zub::workspace

/*
 * Keeps the local copy of the group lists in step with the backend. reespelhar_grupos fetches a
 * list in its coroutine, then hands the answer to a job on the blocking pool, where
 * espelhar_grupos reads the groups and replaces the stored rows. Errors end as log lines, and the
 * change event is emitted on the failure paths too.
 */
#include "grupos/espelhar_grupos.hpp"

#include <functional>
#include <utility>
#include <vector>

#include "context/app.hpp"
#include "context/events.hpp"
#include "grupos/chamar_grupos.hpp"
#include "grupos/grupo.hpp"
#include "lib/async/sleep.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "storage/mirrors.hpp"
#include "storage/store.hpp"

namespace zub::grupos {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::grupos";
constexpr std::string_view kCommandsTarget = "zub_desktop_lib::commands::grupos";

// The project's field of a log line: left out for the general groups.
void log_with_project(std::string_view target, std::string_view message, const std::string& error,
                      const std::optional<std::string>& project_id) {
    if (project_id) {
        log::warn(target, message, {{"error", error}, {"projeto", *project_id}});
    } else {
        log::warn(target, message, {{"error", error}});
    }
}

// The job owns its project id and answer because it runs on another thread; app is held by
// reference and must outlive it.
std::function<void()> mirror_job(App& app, std::optional<std::string> project_id, json answer) {
    return [&app, project_id = std::move(project_id), answer = std::move(answer)] {
        espelhar_grupos(app, project_id, answer);
    };
}

}  // namespace

void espelhar_grupos(App& app, const std::optional<std::string>& project_id, const json& answer) {
    if (!answer.is_object()) return;
    auto groups = answer.find("groups");
    if (groups == answer.end()) return;
    // The whole list is read before the store is touched, so an unreadable one leaves the old
    // rows. An empty "groups" array is still a list and goes on to the replacement.
    auto list = zub::json::list_of(read_grupo)(*groups);
    if (!list) {
        log::warn(kTarget, "grupos vieram num formato que o espelho não entende", {{"error", list.error()}});
        return;
    }
    auto store = app.state<Store>();
    // A missing store is turned into a storage error, so both failures share the log line below.
    auto replaced =
        store ? replace_groups(*store, project_id, *list) : StorageResult<void>(std::unexpected(StorageError::query));
    if (!replaced) {
        log_with_project(kTarget, "não deu para espelhar os grupos", std::string(replaced.error().log_text()),
                         project_id);
    }
}

asio::awaitable<void> reespelhar_grupos(App& app, std::optional<std::string> project_id) {
    auto route = groups_route(project_id);
    if (!route) {
        log_with_project(kCommandsTarget, "grupo mudou, espelho local não", "id de projeto inválido", project_id);
        emit_meetings_changed(app);
        co_return;
    }
    auto answer = co_await chamar_grupos(app, http::Method::get, std::move(*route));
    if (answer) {
        // Awaited so that the rows are written before the event goes out; a listener that reads
        // the mirror at once would otherwise find the old list.
        co_await async::on_pool(app.blocking(), mirror_job(app, project_id, std::move(*answer)));
    } else {
        log_with_project(kCommandsTarget, "grupo mudou, espelho local não", answer.error().log_text(), project_id);
    }
    emit_meetings_changed(app);
}

}  // namespace zub::grupos

/*
 * Carries a call for people from a local meeting id to the backend: the id is exchanged for the
 * stored room id, the people are filtered, and those left go out in one request. Leaving before
 * the route is built is silent; from there on each path ends in one of the log helpers. The caller
 * gets no result back, so those lines are its only trace of how the call went.
 */
#include "live/participants.hpp"

#include <functional>
#include <memory>
#include <optional>

#include "auth/backend_request.hpp"
#include "auth/login.hpp"
#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "lib/json/instances.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"

namespace zub::live {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::live";

// The storage read as a job for the blocking pool (made outside the co_await: see `async::on_pool`).
std::function<StorageResult<std::optional<std::string>>()> room_job(std::shared_ptr<Store> store, std::string id) {
    // The job owns its share of the store and its own id, so neither depends on the coroutine's
    // frame while a pool thread reads.
    return [store = std::move(store), id = std::move(id)] { return live_meeting_id_of(*store, id); };
}

json people_body(const std::vector<PersonToCall>& people) {
    auto list = json::array();
    for (const auto& p : people) list.push_back(json{{"email", p.email}, {"name", p.name}});
    return json{{"people", std::move(list)}};
}

http::ClientOptions chamado_options(App& app) {
    http::ClientOptions options = backend::route_options(app, backend::RouteKind::small);
    // Replaces only the total time-out, 10 s given as 10000 ms; the other options stay those of a
    // small route.
    options.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kChamadoTimeout);
    return options;
}

// Logged outside the coroutine: the field lists are braced lists.
void no_session(const std::string& room) {
    log::warn(kTarget, "sem sessão para chamar alguém para a sala", {{"sala", room}});
}
void not_delivered(const std::string& room, const std::string& error) {
    log::warn(kTarget, "o chamado não chegou à sala", {{"sala", room}, {"error", error}});
}
void refused(const std::string& room, long status) {
    log::warn(kTarget, "a sala recusou o chamado", {{"sala", room}, {"status", std::to_string(status)}});
}
void called(const std::string& room, std::size_t count) {
    log::info(kTarget, "chamou gente para a sala", {{"sala", room}, {"quantos", std::to_string(count)}});
}

}  // namespace

asio::awaitable<void> chamar_para_a_sala(App& app, std::string meeting_id, std::vector<PersonToCall> people) {
    auto store = app.state<Store>();
    if (!store) co_return;
    auto room = co_await async::on_pool(app.blocking(), room_job(store, meeting_id));
    // Two different cases end here: the read failed (outer value missing), or it worked and the
    // meeting has no room (inner one missing).
    if (!room || !*room) co_return;
    const std::string room_id = **room;

    std::vector<PersonToCall> allowed;
    for (auto& person : people) {
        // Moves out only the people who pass, so `people` is not to be read after this loop. With
        // three people and one outside the domain, two are sent and "quantos" is 2.
        if (auth::is_allowed_email_domain(app, person.email)) allowed.push_back(std::move(person));
    }
    if (allowed.empty()) co_return;

    auto path = backend::route_with_id("/live/meetings/", room_id, "/participants");
    if (!path) {
        not_delivered(room_id, "id de sala inválido");
        co_return;
    }
    auto answer = co_await backend::call(app, http::Method::post, backend::route_url(app, *path), people_body(allowed),
                                         chamado_options(app));
    if (answer) {
        called(room_id, allowed.size());
        co_return;
    }
    // The error's `detail` is logged for a network failure or unreadable answer, its `status` for
    // every failure not named here.
    switch (answer.error().failure) {
        case backend::Failure::no_token:
            no_session(room_id);
            break;
        case backend::Failure::network:
        case backend::Failure::unreadable:
            not_delivered(room_id, answer.error().detail);
            break;
        default:
            refused(room_id, answer.error().status);
            break;
    }
}

}  // namespace zub::live

/*
 * Deletes a meeting's copy on the server and, only after that succeeds, drops its row from the
 * local upload queue. The request runs in the caller's coroutine, while the storage work travels
 * to the blocking pool as a job that owns its store pointer and id. A failed request returns early
 * with a text and leaves the queue untouched.
 */
#include "sync/apagar_copia_no_servidor.hpp"

#include <functional>
#include <memory>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "sync/server.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;

// Made outside the coroutine: GCC 12 mishandles lambdas that capture a coroutine's locals.
std::function<bool()> dequeue_job(std::shared_ptr<Store> store, std::string id) {
    return [store = std::move(store), id = std::move(id)] {
        // The row is looked up when the job runs, after the server's answer, so the one removed is
        // the current one.
        auto entry = queued_meeting(*store, id);
        if (!entry || !*entry) return false;
        return dequeue_meeting(*store, **entry).has_value();
    };
}

// The route's address (built outside the coroutine: GCC 12 mishandles braced lists there).
std::string delete_url(App& app, const std::string& meeting_id) {
    return backend::route_url(app, "/meetings/sync", {{"id", meeting_id}});
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> apagar_copia_no_servidor(App& app, std::string meeting_id) {
    auto answer = co_await backend::call(app, http::Method::del, delete_url(app, meeting_id));
    if (!answer) {
        const auto& e = answer.error();
        switch (e.failure) {
            case backend::Failure::no_token:
                co_return std::unexpected(e.token ? e.token->log_text() : std::string());
            case backend::Failure::network:
                co_return std::unexpected(e.detail);
            default:
                co_return std::unexpected(server_answered(e.status));
        }
    }
    // The server's copy is already gone here, so a missing store or a failed dequeue does not turn
    // the result into a failure.
    if (auto store = app.state<Store>()) {
        (void)co_await async::on_pool(app.blocking(), dequeue_job(store, std::move(meeting_id)));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace zub::sync

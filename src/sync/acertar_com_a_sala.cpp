/*
 * Brings the local copy of a meeting into line with the server, in two independent coroutines: one
 * applies the state and transcript of its room, the other settles its tips. Each awaits its steps
 * in turn, sending storage work to the blocking pool as small job closures and making the server
 * requests from the coroutine itself. Errors travel back as text. Steps already applied are not
 * undone when a later one fails.
 */
#include "sync/acertar_com_a_sala.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "auth/backend_request.hpp"
#include "context/app.hpp"
#include "context/open_room.hpp"
#include "lib/async/sleep.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "storage/tips.hpp"
#include "sync/acompanhar_a_sala.hpp"
#include "sync/enhanced_notes.hpp"
#include "sync/local_copies.hpp"
#include "sync/sala.hpp"
#include "sync/upload.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "zub_desktop_lib::sync";

std::string storage_text(StorageError e) {
    return std::string(e.log_text());
}

// The job owns its copies of the id and the state but holds `app` by reference, so `app` must
// outlive it. The room state is applied first, then used again to bring the enhanced notes.
std::function<void()> follow_job(App& app, std::string meeting_id, EstadoDaSala estado) {
    return [&app, meeting_id = std::move(meeting_id), estado = std::move(estado)] {
        acompanhar_a_sala(app, meeting_id, estado);
        (void)trazer_melhorada_da_sala(app, meeting_id, estado);
    };
}
std::function<void()> complete_job(App& app, std::string meeting_id, std::vector<TrechoDaSala> segments) {
    return [&app, meeting_id = std::move(meeting_id), segments = std::move(segments)] {
        (void)completar_transcricao_da_sala(app, meeting_id, segments);
    };
}

using QueueRead = StorageResult<std::optional<QueuedMeeting>>;
std::function<QueueRead()> queue_job(std::shared_ptr<Store> store, std::string meeting_id) {
    return
        [store = std::move(store), meeting_id = std::move(meeting_id)] { return queued_meeting(*store, meeting_id); };
}
// A failed removal is only logged: the upload has already succeeded, and the caller goes on to the
// tips.
std::function<void()> dequeue_job(std::shared_ptr<Store> store, QueuedMeeting entry) {
    return [store = std::move(store), entry = std::move(entry)] {
        auto removed = dequeue_meeting(*store, entry);
        if (!removed)
            log::warn(kTarget, "reunião enviada continuou na fila", {{"error", storage_text(removed.error())}});
    };
}

// The tips step's storage half: replaces the local tips when they differ from the server's.
using TipsWrite = std::expected<bool, std::string>;
// The job gives true when the local tips were replaced, false when they already matched, and an
// error text when the read or the write failed.
std::function<TipsWrite()> tips_job(std::shared_ptr<Store> store, std::string meeting_id, std::vector<Tip> server) {
    return [store = std::move(store), meeting_id = std::move(meeting_id), server = std::move(server)]() -> TipsWrite {
        auto local = tips_of_meeting(*store, meeting_id);
        if (!local) return std::unexpected(storage_text(local.error()));
        // Equal tips end the job here, which spares a write and a log line.
        if (mesmas_dicas(*local, server)) return false;
        // The captured list is const inside the lambda, so a copy is sorted. The stable sort keeps
        // tips with equal ids in the order the server sent them.
        std::vector<Tip> sorted = server;
        std::stable_sort(sorted.begin(), sorted.end(), [](const Tip& a, const Tip& b) { return a.id < b.id; });
        auto replaced = replace_tips_from_server(*store, meeting_id, sorted);
        if (!replaced) return std::unexpected(storage_text(replaced.error()));
        log::info(kTarget, "dicas acertadas com o servidor",
                  {{"reuniao", meeting_id},
                   {"antes", std::to_string(local->size())},
                   {"depois", std::to_string(sorted.size())}});
        return true;
    };
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> acertar_com_a_sala(App& app, std::string meeting_id) {
    auto store = app.state<Store>();
    // Without a store, or without a room for the meeting below, there is nothing to align, and
    // that counts as success.
    if (!store) co_return std::expected<void, std::string>{};
    auto room = co_await async::on_pool(app.blocking(), live_room_job(store, meeting_id));
    if (!room) co_return std::expected<void, std::string>{};
    auto estado = co_await ler_sala(app, *room);
    if (!estado) co_return std::unexpected(std::move(estado.error()));
    // Awaited before the transcript is requested, so the room state is applied even if that later
    // request fails.
    co_await async::on_pool(app.blocking(), follow_job(app, meeting_id, std::move(*estado)));

    auto path = backend::route_with_id("/live/meetings/", *room, "/transcript");
    if (!path) co_return std::unexpected(std::string("id de sala inválido"));
    auto answer = co_await read_route(app, std::move(*path));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // The whole answer is parsed before any storage work starts, so an unreadable transcript adds
    // nothing locally.
    auto segments = read_room_transcript(*answer);
    if (!segments) co_return std::unexpected(std::move(segments.error()));
    co_await async::on_pool(app.blocking(), complete_job(app, meeting_id, std::move(*segments)));
    co_return std::expected<void, std::string>{};
}

// Gives true only when local tips were replaced. False covers a meeting that is live now, an
// upload that did not go through and tips that already match.
asio::awaitable<std::expected<bool, std::string>> acertar_dicas(App& app, std::string meeting_id) {
    // A meeting in the open room is left alone, before any storage or server access.
    if (auto live = live_snapshot(app); live && live->meeting_id == meeting_id) co_return false;
    auto store = app.state<Store>();
    // Unlike in `acertar_com_a_sala`, a missing store is an error here.
    if (!store) co_return std::unexpected(storage_text(StorageError::query));
    auto queued = co_await async::on_pool(app.blocking(), queue_job(store, meeting_id));
    if (!queued) co_return std::unexpected(storage_text(queued.error()));
    // A queued meeting has local changes still to be sent. They go up first, because the last step
    // replaces the local tips with the server's and could otherwise discard them.
    if (*queued) {
        auto result = co_await subir_reuniao(app, meeting_id);
        // Any other outcome leaves both the queue entry and the local tips as they are, so the
        // meeting can be sent later.
        if (result.kind != ResultadoDoEnvio::Kind::subiu) co_return false;
        // The row read before the upload, and only it: a change written meanwhile stays queued.
        co_await async::on_pool(app.blocking(), dequeue_job(store, **queued));
    }
    auto path = backend::route_with_id("/meetings/", meeting_id, "/tips");
    if (!path) co_return std::unexpected(std::string("id de reunião inválido"));
    auto answer = co_await read_route(app, std::move(*path));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto tips = read_tips(*answer);
    if (!tips) co_return std::unexpected(std::move(tips.error()));
    // The comparison with the local tips happens inside the job, against what is stored after the
    // server has answered and not against an earlier read.
    co_return co_await async::on_pool(app.blocking(), tips_job(store, meeting_id, std::move(*tips)));
}

}  // namespace zub::sync

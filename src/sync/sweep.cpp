#include "sync/sweep.hpp"

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "auth/backend_request.hpp"
#include "auth/token.hpp"
#include "context/app.hpp"
#include "lib/async/mutex.hpp"
#include "lib/async/sleep.hpp"
#include "lib/json/instances.hpp"
#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "sync/acompanhar_a_sala.hpp"
#include "sync/apagar_copia_no_servidor.hpp"
#include "sync/local_copies.hpp"
#include "sync/removal.hpp"
#include "sync/sala.hpp"
#include "sync/server.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr std::string_view kTarget = "zub_desktop_lib::sync";

using PairsRead = std::expected<Pairs, std::string>;

// Jobs for the blocking pool, made outside the coroutine (GCC 12 mishandles lambdas that
// capture a coroutine's locals).
std::function<PairsRead()> pairs_job(std::shared_ptr<Store> store) {
    return [store = std::move(store)]() -> PairsRead {
        auto pairs = meetings_with_room(*store);
        if (!pairs) return std::unexpected(std::string(pairs.error().log_text()));
        return std::move(*pairs);
    };
}

// The rooms two or more local meetings follow, each with its copies ranked (the first stays).
// The copy this machine records (or starts to) ranks first: it is the one that stays.
std::function<std::vector<std::vector<LocalCopyState>>()> ranking_job(App& app, std::shared_ptr<Store> store,
                                                                      Pairs pairs) {
    return [&app, store = std::move(store), pairs = std::move(pairs)] {
        std::map<std::string, std::vector<std::string>> by_room;
        for (const auto& [meeting, room] : pairs) by_room[room].push_back(meeting);
        std::vector<std::vector<LocalCopyState>> out;
        for (auto& [room, meetings] : by_room) {
            if (meetings.size() < 2) continue;
            auto copies = estado_local_das_reunioes(*store, meetings);
            for (auto& copy : copies) copy.being_recorded = being_recorded(app, copy.meeting_id);
            out.push_back(sort_copies(std::move(copies)));
        }
        return out;
    };
}

std::function<bool()> merge_job(App& app, std::string fica, std::string sai) {
    return [&app, fica = std::move(fica), sai = std::move(sai)] { return merge_into_kept(app, fica, sai); };
}
std::function<bool()> both_exist_job(std::shared_ptr<Store> store, std::string fica, std::string sai) {
    return [store = std::move(store), fica = std::move(fica), sai = std::move(sai)] {
        return both_copies_exist(*store, fica, sai);
    };
}
std::function<void()> remove_job(App& app, std::shared_ptr<Store> store, std::string fica, std::string sai) {
    return [&app, store = std::move(store), fica = std::move(fica), sai = std::move(sai)] {
        // The copy that stays must still be here to hold what the other one brought; a recording
        // of the copy that goes may have started since its merge: it stays then.
        if (!both_copies_exist(*store, fica, sai)) return;
        if (being_recorded(app, sai) || remover_uma_copia(app, sai) == 0) return;
        log::info(kTarget, "duas cópias da mesma reunião nesta máquina viraram uma", {{"fica", fica}, {"sai", sai}});
    };
}

// Follows the rooms and removes the deleted meetings (steps 6 and 7), then answers the pairs
// whose rooms' enhanced notes are newer than the local ones (at most 30, in pair order).
std::function<std::vector<std::pair<std::string, std::string>>()> apply_job(App& app, Pairs pairs, Apagadas answer) {
    return [&app, pairs = std::move(pairs), answer = std::move(answer)] {
        auto entry_of = [&](const std::string& room) -> const SalaListada* {
            for (const auto& e : answer.rooms)
                if (e.id == room) return &e;
            return nullptr;
        };
        for (const auto& [meeting, room] : pairs) {
            if (const auto* entry = entry_of(room)) acompanhar_a_sala(app, meeting, entry->estado);
        }
        std::vector<std::string> gone;
        for (const auto& [meeting, room] : pairs) {
            if (std::find(answer.deleted.begin(), answer.deleted.end(), room) != answer.deleted.end())
                gone.push_back(meeting);
        }
        // The meeting being recorded stays until its recording ends; a later sweep removes it.
        remover_copias_apagadas(app, without_the_recording(app, std::move(gone)));

        std::vector<std::pair<std::string, std::string>> newer;
        auto store = app.state<Store>();
        if (!store) return newer;
        for (const auto& [meeting, room] : pairs) {
            if (newer.size() >= kEnhancedReadsPerSweep) break;
            const auto* entry = entry_of(room);
            if (!entry || !entry->estado.enhancedAtMs) continue;
            auto local = meeting_by_id(*store, meeting);
            if (!local || !*local) continue;
            const auto& at = (*local)->enhancedAtMs;
            if (at && *at >= *entry->estado.enhancedAtMs) continue;
            newer.emplace_back(meeting, room);
        }
        return newer;
    };
}

std::function<void()> enhanced_job(App& app, std::string meeting, EstadoDaSala estado) {
    return [&app, meeting = std::move(meeting), estado = std::move(estado)] {
        (void)trazer_melhorada_da_sala(app, meeting, estado);
    };
}

std::vector<std::string> sorted_rooms(const Pairs& pairs) {
    std::vector<std::string> rooms;
    rooms.reserve(pairs.size());
    for (const auto& pair : pairs) rooms.push_back(pair.second);
    std::sort(rooms.begin(), rooms.end());
    rooms.erase(std::unique(rooms.begin(), rooms.end()), rooms.end());
    return rooms;
}

json slice_body(const std::vector<std::string>& rooms, std::size_t from) {
    const std::size_t to = std::min(rooms.size(), from + kRoomsPerRequest);
    return json{{"rooms", json(std::vector<std::string>(rooms.begin() + static_cast<std::ptrdiff_t>(from),
                                                        rooms.begin() + static_cast<std::ptrdiff_t>(to)))}};
}

asio::awaitable<std::expected<void, std::string>> sweep_rooms(App& app);

// One sweep at a time in this App: two sweeps at once (the worker's and `sync_rooms_now`) would
// both merge the same copies. The mark is odd while a sweep runs and grows by two with each.
struct SweepLock {
    async::AsyncMutex mutex;
    std::atomic<std::uint64_t> mark{0};
};

// Moves the mark when the sweep starts and again when it ends, however it ends.
class SweepUnderWay {
public:
    explicit SweepUnderWay(SweepLock& lock) : lock_(lock) { ++lock_.mark; }
    ~SweepUnderWay() { ++lock_.mark; }
    SweepUnderWay(const SweepUnderWay&) = delete;
    SweepUnderWay& operator=(const SweepUnderWay&) = delete;

private:
    SweepLock& lock_;
};

}  // namespace

asio::awaitable<std::expected<void, std::string>> sincronizar_salas(App& app) {
    auto& lock = app.ensure<SweepLock>();
    auto held = co_await lock.mutex.lock();
    SweepUnderWay under_way(lock);
    co_return co_await sweep_rooms(app);
}

std::optional<async::AsyncMutex::Guard> try_lock_sweeps(App& app) {
    return app.ensure<SweepLock>().mutex.try_lock();
}

std::uint64_t sweep_mark(App& app) {
    return app.ensure<SweepLock>().mark.load();
}

bool swept_since(App& app, std::uint64_t mark) {
    return mark % 2 != 0 || sweep_mark(app) != mark;
}

namespace {

asio::awaitable<std::expected<void, std::string>> sweep_rooms(App& app) {
    auto store = app.state<Store>();
    if (!store) co_return std::unexpected(std::string(StorageError(StorageError::query).log_text()));
    auto first = co_await async::on_pool(app.blocking(), pairs_job(store));
    if (!first) co_return std::unexpected(std::move(first.error()));
    if (first->empty()) co_return std::expected<void, std::string>{};

    // Duplicates: the merge into the copy that stays is written (and committed) first, the
    // server copy of the one that goes is deleted next, and only then does the local copy go.
    // Deleting the server copy first would lose the copy's content whenever the merge then
    // failed: its next upload would meet a 410 and remove it here too.
    auto rooms_with_copies = co_await async::on_pool(app.blocking(), ranking_job(app, store, std::move(*first)));
    for (const auto& copies : rooms_with_copies) {
        const std::string& fica = copies.front().meeting_id;
        for (std::size_t i = 1; i < copies.size(); ++i) {
            const std::string& sai = copies[i].meeting_id;
            if (!co_await async::on_pool(app.blocking(), merge_job(app, fica, sai))) continue;
            // A command may have deleted either copy since the merge: the server copy goes only
            // while both are here.
            if (!co_await async::on_pool(app.blocking(), both_exist_job(store, fica, sai))) continue;
            auto deleted = co_await apagar_copia_no_servidor(app, sai);
            if (!deleted) continue;
            co_await async::on_pool(app.blocking(), remove_job(app, store, fica, sai));
        }
    }

    auto pairs = co_await async::on_pool(app.blocking(), pairs_job(store));
    if (!pairs) co_return std::unexpected(std::move(pairs.error()));
    const auto rooms = sorted_rooms(*pairs);

    // One token for every request of the sweep: the requests below reuse the session this
    // fetched (the token stays fresh for at least a minute more).
    auto token = co_await auth::valid_id_token(app, app.settings().backend_url);
    if (!token) co_return std::unexpected(token.error().log_text());

    Apagadas gathered;
    for (std::size_t from = 0; from < rooms.size(); from += kRoomsPerRequest) {
        auto answer = co_await backend::call_json(app, http::Method::post, backend::route_url(app, "/meetings/deleted"),
                                                  slice_body(rooms, from), backend::RouteKind::list);
        if (!answer) co_return std::unexpected(call_error_text(answer.error()));
        auto read = read_deleted(*answer);
        if (!read) co_return std::unexpected(std::move(read.error()));
        std::move(read->deleted.begin(), read->deleted.end(), std::back_inserter(gathered.deleted));
        std::move(read->rooms.begin(), read->rooms.end(), std::back_inserter(gathered.rooms));
    }

    auto newer = co_await async::on_pool(app.blocking(), apply_job(app, std::move(*pairs), std::move(gathered)));
    for (auto& [meeting, room] : newer) {
        auto estado = co_await ler_sala(app, room);
        if (!estado) {
            log::warn(kTarget, "não deu para trazer a melhorada da sala", {{"error", estado.error()}, {"sala", room}});
            continue;
        }
        co_await async::on_pool(app.blocking(), enhanced_job(app, meeting, std::move(*estado)));
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace
}  // namespace zub::sync

#include "sync/worker.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "context/open_room.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "storage/store.hpp"
#include "sync/local_copies.hpp"
#include "sync/removal.hpp"
#include "sync/sweep.hpp"

namespace zub::sync {
namespace {

namespace asio = boost::asio;
using Kind = ResultadoDoEnvio::Kind;

constexpr std::string_view kTarget = "zub_desktop_lib::sync";

struct UltimoEnvioAoVivo {
    std::mutex mutex;
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> last;
};

// How many uploads of each meeting failed in a row because of the server's answer; and the
// meetings whose answer failed in a pass where nothing went up, which the next passes pick after
// every other queued meeting. Such a failure counts against nobody (the server may have been
// down), so without this a long run of bad meetings at the head of the queue would fill every
// pass and hold up the ones behind it for good.
struct AnswerFailures {
    std::mutex mutex;
    std::map<std::string, int, std::less<>> in_a_row;
    std::set<std::string, std::less<>> put_back;
};

// Counts one more failure of the meeting and answers the count.
int count_answer_failure(App& app, const std::string& id) {
    auto& slot = app.ensure<AnswerFailures>();
    std::lock_guard lock(slot.mutex);
    return ++slot.in_a_row[id];
}
void forget_answer_failures(App& app, const std::string& id) {
    auto& slot = app.ensure<AnswerFailures>();
    std::lock_guard lock(slot.mutex);
    slot.in_a_row.erase(id);
    slot.put_back.erase(id);
}

// Marks the meeting refused (it rests six hours) with the refusal's WARN line.
void rest_as_refused(App& app, Store* store, const std::string& id, const std::string& why) {
    std::int64_t times = 0;
    if (store) {
        if (auto marked = mark_refused(*store, id, app.clock().system_now_ms())) times = *marked;
    }
    log::warn(kTarget, "o servidor recusou esta reunião; ela sai da frente da fila",
              {{"reuniao", id}, {"motivo", why}, {"vezes", std::to_string(times)}});
}

struct SyncWorkerSlot {
    std::mutex mutex;
    std::optional<async::Cancel> stop;
};

std::string storage_text(StorageError e) {
    return std::string(e.log_text());
}

using Picked = std::expected<std::vector<QueuedMeeting>, std::string>;
using Seen = std::set<std::string, std::less<>>;

Seen put_back_meetings(App& app) {
    auto& slot = app.ensure<AnswerFailures>();
    std::lock_guard lock(slot.mutex);
    return slot.put_back;
}

// The next `window` queued meetings in upload order that this pass has not picked yet (`seen`),
// those put back (`behind`) after all the others.
std::function<Picked()> pick_job(std::shared_ptr<Store> store, std::int64_t now_ms, Seen seen, Seen behind,
                                 std::size_t window) {
    return [store = std::move(store), now_ms, seen = std::move(seen), behind = std::move(behind), window]() -> Picked {
        // The meetings picked or put back before that are still queued come first among the rows
        // asked for: the rest of those rows are the next ones in order.
        const auto limit = static_cast<std::int64_t>(seen.size() + behind.size() + window);
        auto picked = next_meetings_to_upload(*store, limit, now_ms);
        if (!picked) return std::unexpected(storage_text(picked.error()));
        std::vector<QueuedMeeting> out;
        std::vector<QueuedMeeting> later;
        for (auto& entry : *picked) {
            if (seen.contains(entry.meeting_id)) continue;
            auto& to = behind.contains(entry.meeting_id) ? later : out;
            if (to.size() < window) to.push_back(std::move(entry));
        }
        for (auto& entry : later) {
            if (out.size() < window) out.push_back(std::move(entry));
        }
        return out;
    };
}
std::function<void()> outcome_job(App& app, QueuedMeeting entry, ResultadoDoEnvio result) {
    return [&app, entry = std::move(entry), result = std::move(result)] { handle_upload_result(app, entry, result); };
}
std::function<void()> answer_failures_job(App& app, std::vector<std::pair<std::string, std::string>> failed) {
    return [&app, failed = std::move(failed)] { count_answer_failures(app, failed); };
}
std::function<void()> count_refused_job(std::shared_ptr<Store> store) {
    return [store = std::move(store)] {
        auto count = refused_count(*store);
        if (!count) {
            log::debug(kTarget, "não deu para contar as recusadas", {{"error", storage_text(count.error())}});
            return;
        }
        if (*count > 0)
            log::warn(kTarget, "reuniões que o servidor recusou; elas tentam de novo a cada seis horas",
                      {{"quantas", std::to_string(*count)}});
    };
}

asio::awaitable<bool> default_pause(App& app, const async::Cancel& stop) {
    co_return co_await async::sleep_for(app.clock(), app.settings().sync_pause, stop);
}

}  // namespace

void remember_live_upload(App& app, std::string_view meeting_id) {
    auto& slot = app.ensure<UltimoEnvioAoVivo>();
    std::lock_guard lock(slot.mutex);
    slot.last.emplace(std::string(meeting_id), app.clock().steady_now());
}

bool envio_ao_vivo_liberado(App& app, std::string_view meeting_id) {
    auto& slot = app.ensure<UltimoEnvioAoVivo>();
    std::lock_guard lock(slot.mutex);
    if (!slot.last || slot.last->first != meeting_id) return true;
    return app.clock().steady_now() - slot.last->second >= kLiveUploadPace;
}

void handle_upload_result(App& app, const QueuedMeeting& entry, const ResultadoDoEnvio& result) {
    auto store = app.state<Store>();
    const std::string& id = entry.meeting_id;
    if (result.kind != Kind::falhou) forget_answer_failures(app, id);
    switch (result.kind) {
        case Kind::subiu: {
            // Only the row read before the upload goes: a change written meanwhile rewrote it,
            // and that change has not reached the server yet.
            auto removed =
                store ? dequeue_meeting(*store, entry) : StorageResult<void>(std::unexpected(StorageError::query));
            if (!removed)
                log::warn(kTarget, "reunião enviada continuou na fila", {{"error", storage_text(removed.error())}});
            if (auto live = live_snapshot(app); live && live->meeting_id == id) remember_live_upload(app, id);
            return;
        }
        case Kind::falhou:
            log::debug(kTarget, "reunião não subiu", {{"error", result.text}, {"reuniao", id}});
            return;
        case Kind::recusada:
            rest_as_refused(app, store.get(), id, result.text);
            return;
        case Kind::apagada:
        case Kind::duplicada:
            // The meeting being recorded keeps its id and its rows until the recording ends: its
            // queue row stays, and the upload after the recording meets the same answer. While
            // it records, it is asked at the pace of the recorded meeting's uploads.
            if (being_recorded(app, id)) {
                log::info(kTarget, "a resposta do servidor fica para depois da gravação",
                          {{"reuniao", id}, {"resposta", upload_result_text(result)}});
                if (auto live = live_snapshot(app); live && live->meeting_id == id) remember_live_upload(app, id);
                return;
            }
            if (result.kind == Kind::apagada)
                remover_uma_copia(app, id);
            else
                adotar_copia_do_servidor(app, id, result.text);
            return;
    }
}

void count_answer_failures(App& app, const std::vector<std::pair<std::string, std::string>>& failed) {
    auto store = app.state<Store>();
    for (const auto& [id, why] : failed) {
        // A meeting the server keeps answering badly must not head every pass for good.
        if (count_answer_failure(app, id) < kAnswerFailuresBeforeRest) continue;
        forget_answer_failures(app, id);
        rest_as_refused(app, store.get(), id, why);
    }
}

namespace {

// One upload the server's answer failed (`ResultadoDoEnvio::by_answer`).
struct AnswerFailure {
    std::string id;
    std::string why;
    bool rested_before = false;  ///< its queue row was refused or rested since its last change
};

// What one upload pass has done so far.
struct PassState {
    std::optional<LiveSnapshot> live;
    Seen seen;  ///< every meeting picked, tried or skipped
    bool went_up = false;
    bool transient = false;  ///< the network, the session or storage failed an upload
    std::vector<AnswerFailure> failed_by_answer;
};

// A deleted or duplicate answer merges, renames or removes copies, which a sweep does too. An
// answer given before a sweep ran may name copies that sweep has merged or deleted since (here
// and on the server): acting on it could remove the only whole copy. So while a sweep runs, or
// when one ran since the upload began, the meeting stays queued and its next upload asks again;
// nothing waits for the sweep, which has always moved the mark by its end.
asio::awaitable<void> handle_copies_answer(App& app, const QueuedMeeting& entry, std::uint64_t mark,
                                           ResultadoDoEnvio result) {
    auto held = try_lock_sweeps(app);
    if (!held || swept_since(app, mark)) {
        log::debug(kTarget, "a resposta do servidor veio antes de uma varredura; a reunião tenta de novo",
                   {{"reuniao", entry.meeting_id}, {"resposta", upload_result_text(result)}});
        co_return;
    }
    co_await async::on_pool(app.blocking(), outcome_job(app, entry, std::move(result)));
}

asio::awaitable<void> upload_one(App& app, const QueuedMeeting& entry, PassState& pass) {
    const auto mark = sweep_mark(app);
    auto result = co_await subir_reuniao(app, entry.meeting_id);
    pass.went_up |= result.kind == Kind::subiu;
    if (result.kind == Kind::falhou && result.by_answer)
        pass.failed_by_answer.push_back({entry.meeting_id, result.text, entry.refusals > 0});
    if (result.kind == Kind::apagada || result.kind == Kind::duplicada) {
        co_await handle_copies_answer(app, entry, mark, std::move(result));
        co_return;
    }
    // The network or the session failing fails every upload after it too; an answer about
    // this meeting says nothing of the next one.
    pass.transient = result.kind == Kind::falhou && !result.by_answer;
    co_await async::on_pool(app.blocking(), outcome_job(app, entry, std::move(result)));
}

// Uploads the picked meetings in order, up to a transient failure. Answers whether the pass goes
// on to the next queued meetings: none went up, nothing transient ended it, and the server's
// answer failed at least one of these.
asio::awaitable<bool> upload_window(App& app, const std::vector<QueuedMeeting>& picked, PassState& pass) {
    const auto failures_before = pass.failed_by_answer.size();
    for (const auto& entry : picked) {
        pass.seen.insert(entry.meeting_id);
        if (pass.live && pass.live->meeting_id == entry.meeting_id && !envio_ao_vivo_liberado(app, entry.meeting_id))
            continue;
        co_await upload_one(app, entry, pass);
        if (pass.transient) co_return false;
    }
    co_return !pass.went_up && pass.failed_by_answer.size() > failures_before;
}

// Puts the meetings of a pass in which nothing went up behind the others (see AnswerFailures).
void put_back(App& app, const std::vector<AnswerFailure>& failed) {
    auto& slot = app.ensure<AnswerFailures>();
    std::lock_guard lock(slot.mutex);
    for (const auto& failure : failed) slot.put_back.insert(failure.id);
}

// A bad answer counts against a meeting when the server took another one in the same pass: a
// server that answers every meeting badly (down, or a captive portal's page) says nothing about
// any of them, and resting them all would stall the queue past its recovery. A meeting back from
// a rest counts its bad answers whatever the others did: alone in the queue it would otherwise be
// sent every pass for good.
std::vector<std::pair<std::string, std::string>> failures_that_count(PassState& pass) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& failure : pass.failed_by_answer) {
        if (pass.went_up || failure.rested_before) out.emplace_back(std::move(failure.id), std::move(failure.why));
    }
    return out;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> rodada_de_envio(App& app) {
    auto store = app.state<Store>();
    if (!store) co_return std::unexpected(storage_text(StorageError::query));
    PassState pass;
    pass.live = live_snapshot(app);
    std::expected<void, std::string> outcome;
    // Meetings the server keeps answering badly at the head of the queue must not hold up those
    // behind them: a window that only such answers failed moves the pass on to the next one.
    bool go_on = true;
    const auto behind = put_back_meetings(app);
    while (go_on && pass.seen.size() < kMeetingsTriedPerPass) {
        const auto window =
            std::min(static_cast<std::size_t>(kMeetingsPerPass), kMeetingsTriedPerPass - pass.seen.size());
        auto picked = co_await async::on_pool(app.blocking(),
                                              pick_job(store, app.clock().system_now_ms(), pass.seen, behind, window));
        if (!picked) {
            outcome = std::unexpected(std::move(picked.error()));
            break;
        }
        if (picked->empty()) break;
        go_on = co_await upload_window(app, *picked, pass);
    }
    if (!pass.went_up && !pass.transient) put_back(app, pass.failed_by_answer);
    auto counted = failures_that_count(pass);
    if (!counted.empty()) co_await async::on_pool(app.blocking(), answer_failures_job(app, std::move(counted)));
    co_return outcome;
}

asio::awaitable<void> laco_de_sincronizacao(App& app, SyncWorkerOptions options) {
    LoopPause pause = options.pause ? std::move(options.pause) : LoopPause(default_pause);
    if (auto store = app.state<Store>()) co_await async::on_pool(app.blocking(), count_refused_job(store));
    std::uint32_t contador_de_rodadas = 0;
    while (true) {
        if (options.stop.cancelled()) co_return;
        if (!co_await pause(app, options.stop) || options.stop.cancelled()) co_return;
        // Any exception below is a bug; the worker logs it and keeps its rhythm rather than
        // ending the synchronisation for the rest of the run.
        try {
            if (contador_de_rodadas % kSweepEvery == 0) {
                auto swept = co_await sincronizar_salas(app);
                if (!swept)
                    log::debug(kTarget, "a varredura das reuniões apagadas não completou", {{"error", swept.error()}});
            }
            ++contador_de_rodadas;
            auto pass = co_await rodada_de_envio(app);
            if (!pass) log::debug(kTarget, "rodada de sincronização não completou", {{"error", pass.error()}});
        } catch (const std::exception& e) {
            log::error(kTarget, "falha inesperada na sincronização", {{"error", e.what()}});
        }
    }
}

void start_sync_worker(App& app) {
    if (!app.background_work()) return;
    auto& slot = app.ensure<SyncWorkerSlot>();
    SyncWorkerOptions options;
    {
        std::lock_guard lock(slot.mutex);
        if (slot.stop) return;
        slot.stop = options.stop;
    }
    async::spawn_detached(app.runtime(), laco_de_sincronizacao(app, std::move(options)));
}

}  // namespace zub::sync

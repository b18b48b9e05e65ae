#include "app/search_index_upkeep.hpp"

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "context/app.hpp"
#include "context/open_room.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "storage/fulltext_fill.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub::startup {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTarget = "zub_desktop_lib::storage";

// After a failed step (another program holding the file, say) the next try waits this long.
constexpr auto kAfterFailure = 30s;
// How often the index's segments are merged once the fill is done.
constexpr auto kMergeEvery = 1h;

// Runs one storage step on the blocking pool.
template <class Step>
boost::asio::awaitable<StorageResult<bool>> run_step(App& app, Store& store, Step step) {
    // Captures by reference only (see on_pool): the caller's frame owns the store. The calls that
    // waited for the lock during the last step go first.
    auto job = [&store, step] {
        store.make_way();
        return store.with(step);
    };
    co_return co_await async::on_pool(app.blocking(), std::move(job));
}

StorageResult<bool> index_complete(db::Connection& db) {
    return meeting_search_index_complete(db);
}
StorageResult<bool> fulltext_complete(db::Connection& db) {
    return fulltext_index_complete(db);
}
StorageResult<bool> fulltext_fill_step(db::Connection& db) {
    return fill_fulltext_index_step(db);
}
StorageResult<bool> fill_step(db::Connection& db) {
    return fill_meeting_search_index_step(db);
}
StorageResult<bool> prune_step(db::Connection& db) {
    return prune_meeting_search_vocab_step(db);
}
StorageResult<bool> merge_step(db::Connection& db) {
    return merge_meeting_search_index_step(db);
}

// Lets the background checkpoint copy the log back before the next step: steps come one after
// the other with short pauses, and a log that is never copied back whole keeps growing until a
// commit under the lock copies it itself (a stall of the whole app that grows with the file).
boost::asio::awaitable<void> let_checkpoint_catch_up(App& app, Store& store) {
    auto* checkpointer = store.checkpointer();
    auto waited = std::chrono::milliseconds{0};
    while (checkpointer && checkpointer->behind() && waited < kSearchFillCheckpointWait) {
        co_await async::sleep_for(app.clock(), kSearchFillPause);
        waited += kSearchFillPause;
    }
}

// Steps until the step answers false; a failure waits and tries again.
template <class Step>
boost::asio::awaitable<void> until_done(App& app, Store& store, Step step, std::string_view what) {
    for (;;) {
        auto more = co_await run_step(app, store, step);
        if (!more) {
            log::warn(kTarget, "manutenção do índice de busca falhou",
                      {{"etapa", std::string(what)}, {"error", std::string(storage_error_code(more.error()))}});
            co_await async::sleep_for(app.clock(), kAfterFailure);
            continue;
        }
        if (!*more) co_return;
        co_await async::sleep_for(app.clock(), kSearchFillPause);
        co_await let_checkpoint_catch_up(app, store);
    }
}

boost::asio::awaitable<void> upkeep(App& app, std::shared_ptr<Store> store) {
    // The full-text index first (documents, chat messages among them, then segments): a search
    // that reads a part still being filled fills that part itself before it answers, step by step
    // as here, so the sooner it is whole the sooner searches answer at once.
    auto fulltext = co_await run_step(app, *store, &fulltext_complete);
    if (!fulltext || !*fulltext) {
        log::info(kTarget, "índice de texto completo: preenchendo em segundo plano");
        co_await until_done(app, *store, &fulltext_fill_step, "fulltext");
        log::info(kTarget, "índice de texto completo pronto");
    }
    auto complete = co_await run_step(app, *store, &index_complete);
    if (!complete || !*complete) {
        log::info(kTarget, "índice de busca de reuniões: preenchendo em segundo plano");
        co_await until_done(app, *store, &fill_step, "fill");
        log::info(kTarget, "índice de busca de reuniões completo");
    }
    for (;;) {
        // A recording writes a segment every few seconds: the merge waits for a quiet moment.
        while (live_snapshot(app)) co_await async::sleep_for(app.clock(), 1min);
        // Words no text holds any more (edited or deleted meetings) leave the vocabulary first.
        co_await until_done(app, *store, &prune_step, "prune");
        co_await until_done(app, *store, &merge_step, "merge");
        co_await async::sleep_for(app.clock(), kMergeEvery);
    }
}

}  // namespace

void start_search_index_upkeep(App& app) {
    auto store = app.state<Store>();
    if (!store) return;
    async::spawn_detached(app.runtime(), upkeep(app, std::move(store)));
}

}  // namespace zub::startup

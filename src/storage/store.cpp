#include "storage/store.hpp"

#include <system_error>
#include <thread>

#include "lib/log.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/schema.hpp"
#include "storage/sem_acento.hpp"
#include "storage/speaker_labels.hpp"

namespace zub {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::storage";

// Every step of the opening after the journal mode, in one transaction: a file either gets the
// whole migration or stays as it was, and an up-to-date file is opened with reads only.
StorageResult<void> bring_schema_up_to_date(db::Connection& db) {
    auto tx = db.begin();
    if (!tx) return std::unexpected(tx.error());
    // Obsolete trigger of the dropped meeting_costs table.
    ZUB_TRY_VOID(db.exec_batch("DROP TRIGGER IF EXISTS queue_on_cost"));
    ZUB_TRY_VOID(db.exec_batch(schema::kCoreScript));
    ZUB_TRY_VOID(schema::sync_triggers(db, schema::queue_triggers()));
    ZUB_TRY_VOID(schema::migrate_columns(db));
    ZUB_TRY_VOID(schema::rebuild_meeting_groups(db));
    ZUB_TRY_VOID(db.exec_batch(kLegacySpeakerIndex));
    // The conversion of names stored the older way runs once per file, with the orphan clean-up
    // that marks the file (user_version). Later segments may carry a speaker name and no label on
    // purpose (room segments whose speaker was named): converting them at every start would hide
    // the name behind a label.
    auto version = db.query_value<std::int64_t>("PRAGMA user_version");
    if (!version || version->value_or(0) == 0) {
        auto labels = db.begin();
        if (!labels) return std::unexpected(labels.error());
        ZUB_TRY(migrate_speaker_labels(db, std::nullopt));
        ZUB_TRY_VOID(labels->commit());
    }
    ZUB_TRY_VOID(schema::create_local_tables(db));
    ZUB_TRY_VOID(schema::create_search_index(db));
    ZUB_TRY_VOID(create_meeting_search_index(db));
    ZUB_TRY_VOID(schema::migrate_orphans(db));
    return tx->commit();
}

}  // namespace

Store::Store(db::Connection connection, const std::string& path)
    : db_(std::in_place, std::move(connection)), checkpointer_(std::make_unique<Checkpointer>(path)) {
    checkpointer_->hook(db_.lock()->handle());
}

Store::~Store() {
    if (checkpointer_) {
        auto guard = db_.lock();
        Checkpointer::unhook(guard->handle());
    }
}

void Store::make_way(std::chrono::milliseconds at_most) {
    // The waiters leave the count once they hold the lock; a short sleep per look keeps this from
    // taking a core from them (on a two-core machine a spin would).
    auto until = std::chrono::steady_clock::now() + at_most;
    while (waiting_.load(std::memory_order_acquire) > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

StorageResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec)) {
        log::debug(kTarget, "pasta do banco indisponível", {{"path", folder.string()}});
        return std::unexpected(StorageError::open);
    }
    auto path = folder / std::string(kDatabaseFile);
    auto db = db::Connection::open(path.string());
    if (!db) return std::unexpected(StorageError::open);
    if (!register_sem_acento(*db)) return std::unexpected(StorageError::open);
    // Reading the journal mode also reads the file's header: a file that is not a database (or is
    // cut short) fails here, before anything is written to it.
    if (!db->query_value<std::string>("PRAGMA journal_mode = WAL")) return std::unexpected(StorageError::open);
    // SQLite's temporary files (statement journals, sorts, temporary tables) would otherwise go to
    // the system's temporary folder (/var/tmp first), outside the data folder; a restore spills
    // decrypted rows there. Keep them in memory, before any temporary table exists.
    if (!db->exec_batch("PRAGMA temp_store = MEMORY")) return std::unexpected(StorageError::open);
    if (!bring_schema_up_to_date(*db)) return std::unexpected(StorageError::open);
    // Checkpoints run on a connection of their own; the committing one only syncs its log.
    return std::make_shared<Store>(std::move(*db), path.string());
}

}  // namespace zub

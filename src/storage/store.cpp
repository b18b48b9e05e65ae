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

namespace {

std::unexpected<StoreOpenFailure> refused(const std::filesystem::path& path, std::string reason) {
    return std::unexpected(StoreOpenFailure{path.string(), std::move(reason)});
}

// The step that just failed on the file, in SQLite's words.
std::unexpected<StoreOpenFailure> file_refused(const std::filesystem::path& path) {
    const std::string& reason = db::last_failure();
    return refused(path, reason.empty() ? "erro desconhecido do SQLite" : reason);
}

StoreOpening open_steps(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return refused(folder, ec.message());
    if (!std::filesystem::is_directory(folder, ec))
        return refused(folder, std::make_error_code(std::errc::not_a_directory).message());
    auto path = folder / std::string(kDatabaseFile);
    auto db = db::Connection::open(path.string());
    if (!db) return file_refused(path);
    if (!register_sem_acento(*db)) return refused(path, "a função sem_acento não foi registrada");
    // Reading the journal mode also reads the file's header: a file that is not a database (or is
    // cut short) fails here, before anything is written to it.
    if (!db->query_value<std::string>("PRAGMA journal_mode = WAL")) return file_refused(path);
    // SQLite's temporary files (statement journals, sorts, temporary tables) would otherwise go to
    // the system's temporary folder (/var/tmp first), outside the data folder; a restore spills
    // decrypted rows there. Keep them in memory, before any temporary table exists.
    if (!db->exec_batch("PRAGMA temp_store = MEMORY")) return file_refused(path);
    if (!bring_schema_up_to_date(*db)) return file_refused(path);
    // Checkpoints run on a connection of their own; the committing one only syncs its log.
    return std::make_shared<Store>(std::move(*db), path.string());
}

}  // namespace

StoreOpening open_store_explained(const std::filesystem::path& folder) {
    auto opened = open_steps(folder);
    if (!opened) {
        log::error(kTarget, "falha ao abrir o banco local",
                   {{"path", opened.error().path}, {"error", opened.error().reason}});
    }
    return opened;
}

StorageResult<std::shared_ptr<Store>> open_store(const std::filesystem::path& folder) {
    auto opened = open_store_explained(folder);
    if (!opened) return std::unexpected(StorageError::open);
    return std::move(*opened);
}

std::string StoreOpenFailure::text() const {
    return "falha ao abrir o banco local: " + reason + " (" + path + ")";
}

}  // namespace zub

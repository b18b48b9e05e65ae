// A restore in a real zubctl process killed with SIGKILL at twenty random moments: every time the
// local-only tables hold either all the rows they had or all the backup's rows, never a mix.
// zubctl keeps its session in the system keyring, so the parent test runs the child test inside
// a private D-Bus session with its own keyring (see support/private_keyring.hpp).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include "backup/container.hpp"
#include "storage/backup_document.hpp"
#include "storage/sqlite.hpp"
#include "storage/store.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_backups.hpp"
#include "support/fake_identity.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/zubctl_child.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The parent test only starts the child and expects it to pass; killed_restores does the work
// there. It seals one set of rows as a backup, fills the data folder with another, and times one
// complete restore. Each round then puts the old rows back, starts the same restore, kills it
// after a random delay and compares the tables with both sets.
constexpr const char* kChildVariable = "ZUB_ZUBCTL_BACKUP_CHILD";

TEST(ZubctlBackup, a_killed_restore_leaves_all_old_or_all_new_rows) {
    test::expect_child_passes_in_private_keyring(kChildVariable, "ZubctlBackupChild");
}

// Many rows in a few tables, so that the import's transaction takes a while.
void fill(Store& store, const std::string& tag, int notes) {
    // All rows go in under one transaction, and a failed insert returns before the commit. The tag
    // is part of the chat and note ids, so "old" and "new" rows never share one. With 3000 notes
    // this writes one chat, 3000 notes and 3000 messages.
    auto ok = store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        ZUB_TRY_VOID(db.run("INSERT INTO chats VALUES (?1, NULL, 'Conversa', 1, 1)", "c-" + tag));
        for (int i = 0; i < notes; ++i) {
            ZUB_TRY_VOID(db.run("INSERT INTO notebook_notes VALUES (?1, NULL, ?2, ?3, 1, 1)", tag + std::to_string(i),
                                "Nota " + tag, std::string(400, 'x')));
            ZUB_TRY_VOID(db.run("INSERT INTO chat_messages (chat_id, role, text, at_ms) VALUES (?1, 'user', ?2, 1)",
                                "c-" + tag, "mensagem " + std::to_string(i)));
        }
        return tx.commit();
    });
    // A failure here returns from fill alone; the caller carries on.
    ASSERT_TRUE(ok.has_value());
}

// Failures come back as marker strings, which equal neither set of rows, so a store that no longer
// opens after a kill fails the comparison and shows why.
json tables_at(const std::filesystem::path& data) {
    auto store = open_store(data);
    if (!store) return json("<no store>");
    auto document = export_local_tables(**store);
    return document ? (*document)["tabelas"] : json("<no export>");
}

void killed_restores() {
    test::FakeBackend server;
    test::FakeBackups backups(server);
    test::TempDir data;
    ASSERT_TRUE(test::save_keyring_session(data.path(), server.identity().id_token(3600s)));

    // The backup: 6,000 rows tagged "new", sealed under the server's key.
    json old_tables, new_tables;
    {
        test::TempDir source;
        auto store = open_store(source.path()).value();
        fill(*store, "new", 3000);
        auto document = export_local_tables(*store).value();
        new_tables = document["tabelas"];
        auto gz = comprimir_backup(backup_document_text(document)).value();
        backups.put_blob("bk1", lacrar_backup(std::move(gz), backups.key(), backups.key_version()).value());
    }
    json old_document;
    {
        // The scope ends this use of the store before zubctl works on the same folder.
        auto store = open_store(data.path()).value();
        fill(*store, "old", 2000);
        // The whole document is kept for the import in each round; comparisons use only its
        // "tabelas" part.
        old_document = export_local_tables(*store).value();
        old_tables = old_document["tabelas"];
    }
    // If both sets were equal, every round would count as old and prove nothing.
    ASSERT_NE(old_tables, new_tables);

    const std::vector<std::string> argv = {test::zubctl_path().string(),
                                           "--data-dir",
                                           data.path().string(),
                                           "--backend",
                                           server.base_url(),
                                           "invoke",
                                           "backup_restore",
                                           R"({"id":"bk1"})"};
    // One whole run sets the range of the moments.
    auto started = std::chrono::steady_clock::now();
    {
        test::Child whole(argv, test::inherited_environment());
        ASSERT_TRUE(whole.started());
        auto status = whole.wait_exit(60s);
        ASSERT_TRUE(status.has_value());
        ASSERT_EQ(*status, 0);
    }
    const auto run_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Without this check, a restore that changed nothing would pass every round as "all old".
    ASSERT_EQ(tables_at(data.path()), new_tables);

    std::mt19937 rng(20261216);
    int old_seen = 0, new_seen = 0;
    for (int round = 0; round < 20; ++round) {
        {
            // The round before may have left the new rows, so each one starts again from the old.
            auto store = open_store(data.path()).value();
            ASSERT_TRUE(import_local_tables(*store, old_document).has_value());
        }
        // Both ends are included: after an 800 ms run the delay is 0 to 800 ms. The minimum of 1
        // keeps the range valid if the run measured 0 ms.
        std::uniform_int_distribution<long> moment(0, std::max<long>(1, run_ms.count()));
        test::Child run(argv, test::inherited_environment());
        ASSERT_TRUE(run.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
        run.signal(SIGKILL);
        // The process must be gone before its tables are read. Its status is not compared, as it
        // may have finished before the signal.
        ASSERT_TRUE(run.wait_exit(10s).has_value());
        const json now = tables_at(data.path());
        if (now == old_tables) {
            // The two counts are only recorded, so twenty rounds with the same outcome still pass.
            ++old_seen;
        } else {
            ASSERT_EQ(now, new_tables) << "round " << round << ": neither all old nor all new rows";
            ++new_seen;
        }
    }
    ::testing::Test::RecordProperty("old_after_kill", old_seen);
    ::testing::Test::RecordProperty("new_after_kill", new_seen);
}

// This initializer runs before main, so the test is registered by then. The variable and suite
// name must match those the parent passes.
const bool kChildRegistered = test::register_child_test(kChildVariable, "ZubctlBackupChild", "killed_restores",
                                                        killed_restores, __FILE__, __LINE__);

}  // namespace
}  // namespace zub

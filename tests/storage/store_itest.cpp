#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lib/log.hpp"
#include "storage/store.hpp"
#include "support/store_fixture.hpp"
#include "support/unprivileged.hpp"

namespace zub {
namespace {

using test::StoreFixture;
using test::TempDir;

std::vector<std::string> names_of(StoreFixture& f, std::string_view type) {
    std::vector<std::string> out;
    f.store->with([&](db::Connection& db) -> StorageResult<void> {
        out = ZUB_TRY(db.query_column<std::string>(
            "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name", type));
        return {};
    });
    return out;
}

TEST(OpenStore, a_new_folder_gets_every_table_index_and_trigger) {
    TempDir dir;
    auto folder = dir.path() / "a" / "b";
    log::Capture capture;
    auto store = open_store(folder);
    ASSERT_TRUE(store);
    EXPECT_TRUE(std::filesystem::exists(folder / "zub.db"));

    StoreFixture f;
    std::vector<std::string> tables = {"board_folders",     "board_places",
                                       "busca_documentos",  "busca_ids",
                                       "busca_transcricao", "chat_files",
                                       "chat_folders",      "chat_images",
                                       "chat_messages",     "chats",
                                       "clients",           "kanbans",
                                       "meeting_groups",    "meeting_guests",
                                       "meeting_messages",  "meeting_recaps",
                                       "meeting_speakers",  "meeting_tips",
                                       "meeting_types",     "meeting_voice_hints",
                                       "meetings",          "notebook_folders",
                                       "notebook_notes",    "plugin_dados",
                                       "plugin_notas",      "plugin_notas_lidas",
                                       "project_people",    "projects",
                                       "settings",          "stt_sessions",
                                       "sync_queue",        "transcript_segments",
                                       "whiteboard_files",  "whiteboard_snapshots",
                                       "whiteboards"};
    auto all_tables = names_of(f, "table");
    for (const auto& t : tables) {
        EXPECT_NE(std::find(all_tables.begin(), all_tables.end(), t), all_tables.end()) << t;
    }
    std::vector<std::string> indexes = {"board_folders_parent",
                                        "board_places_folder",
                                        "chat_files_message",
                                        "chat_folders_parent",
                                        "chat_images_message",
                                        "chat_messages_chat",
                                        "chats_folder",
                                        "idx_meeting_groups_project",
                                        "meetings_calendar_event",
                                        "meetings_keyset",
                                        "meetings_live_room",
                                        "messages_by_meeting",
                                        "notebook_folders_parent",
                                        "notebook_notes_folder",
                                        "notebook_notes_listing",
                                        "people_by_project",
                                        "plugin_dados_tamanho",
                                        "projects_by_client",
                                        "search_vocab_unused",
                                        "segments_room_seq",
                                        "segments_speaker_unlabelled",
                                        "sessions_open",
                                        "tips_by_meeting",
                                        "transcript_by_meeting",
                                        "types_by_parent"};
    EXPECT_EQ(names_of(f, "index"), indexes);
    EXPECT_EQ(names_of(f, "trigger").size(), 33u);  // 24 + the nine of the meeting search index
    EXPECT_EQ(f.value("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(test::user_version(f.db_path()), 1);
    // The orphan clean-up found nothing and said nothing.
    EXPECT_EQ(capture.text().find("órfãos"), std::string::npos);
}

TEST(OpenStore, columns_are_in_their_documented_order) {
    StoreFixture f;
    struct Case {
        std::string table, columns;
    } cases[] = {
        {"meetings",
         "id,title,started_at_ms,notes,attendees,calendar_event_id,enhanced_notes,enhanced_at_ms,project_id,"
         "meeting_type_id,group_id,classificacao_oculta,shared_notes,live_meeting_id,meeting_key,present_people,"
         "shared_note_state"},
        {"transcript_segments", "id,meeting_id,source,at_ms,text,speaker,speaker_label,room_seq"},
        {"meeting_guests", "meeting_id,id,name,side,email,image"},
        {"meeting_tips", "id,meeting_id,kind,severity,text,moment,at_ms,answer"},
        {"sync_queue", "meeting_id,queued_at_ms,refused_at_ms,refusals"},
        {"meeting_types", "id,parent_id,name,context,best_practices,copilot_prompt,icon,color,sections,active,sort"},
        {"meeting_groups", "id,project_id,name,icon,color,context"},
        {"project_people", "project_id,person_id,side,name,email,job_title,role,active,image"},
        {"chat_messages", "id,chat_id,role,text,at_ms,sources"},
        {"meeting_recaps", "meeting_id,source_id,summary,items,created_at_ms,basis"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(f.value("SELECT group_concat(name) FROM pragma_table_info('" + c.table + "')"), c.columns) << c.table;
    }
}

TEST(OpenStore, opening_an_up_to_date_file_again_changes_nothing) {
    StoreFixture f;
    f.exec(
        "INSERT INTO meetings(id, title, started_at_ms) VALUES ('m1', 'Planejamento', 10);"
        "INSERT INTO transcript_segments(meeting_id, source, at_ms, text) VALUES ('m1', 'me', 5, 'olá');"
        "INSERT INTO chat_messages(chat_id, role, text, at_ms) VALUES ('c1', 'user', 'oi', 1);");
    f.store.reset();
    auto schema = test::schema_fingerprint(f.db_path());
    auto rows = test::rows_fingerprint(f.db_path());
    for (int i = 0; i < 2; ++i) {
        auto again = open_store(f.dir.path());
        ASSERT_TRUE(again);
    }
    EXPECT_EQ(test::schema_fingerprint(f.db_path()), schema);
    EXPECT_EQ(test::rows_fingerprint(f.db_path()), rows);
}

// The one line a user finds after a start that failed: its path and reason, as the opening's
// failure carries them. Empty when the line is missing or says otherwise.
std::string logged_failure(const log::Capture& capture, const StoreOpenFailure& failure) {
    for (const auto& record : capture.records()) {
        if (record.message != "falha ao abrir o banco local" || record.level != log::Level::error) continue;
        const std::vector<std::pair<std::string, std::string>> expected{{"path", failure.path},
                                                                        {"error", failure.reason}};
        return record.fields == expected ? failure.reason : "";
    }
    return "";
}

// Each failure says which file (or folder) and why, in SQLite's words or the file system's; the
// code stays "storage_open".
TEST(OpenStore, bad_files_and_folders_fail_with_storage_open_and_are_left_alone) {
    TempDir dir;
    struct Case {
        std::string name;
        std::function<std::filesystem::path()> make;
        std::string reason;     // a part of the logged reason
        std::string failed_at;  // what the failure names, under the case's folder ("": the folder)
    } cases[] = {
        {"not a database",
         [&] {
             auto folder = dir.path() / "garbage";
             test::write_file(folder / "zub.db", std::string(8192, 'x'));
             return folder;
         },
         "file is not a database", "zub.db"},
        {"truncated database",
         [&] {
             auto folder = dir.path() / "truncated";
             {
                 auto s = open_store(folder);
                 EXPECT_TRUE(s);
                 (*s)->with([](db::Connection& db) -> StorageResult<void> {
                     ZUB_TRY(db.run("PRAGMA wal_checkpoint(TRUNCATE)"));
                     return db.exec_batch("PRAGMA journal_mode = DELETE");
                 });
             }
             auto size = std::filesystem::file_size(folder / "zub.db");
             std::filesystem::resize_file(folder / "zub.db", size / 2);
             return folder;
         },
         "database disk image is malformed", "zub.db"},
        {"folder path is a file",
         [&] {
             test::write_file(dir.path() / "plain-file", "x");
             return dir.path() / "plain-file" / "sub";
         },
         "Not a directory", ""},
        {"database path is a folder",
         [&] {
             auto folder = dir.path() / "dbdir";
             std::filesystem::create_directories(folder / "zub.db");
             return folder;
         },
         "unable to open database file: Is a directory", "zub.db"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto folder = c.make();
        auto file = folder / "zub.db";
        std::string before = std::filesystem::is_regular_file(file) ? test::read_file(file) : "";
        log::Capture capture;
        auto s = open_store(folder);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), StorageError::open);
        EXPECT_EQ(storage_error_code(s.error()), "storage_open");
        auto explained = open_store_explained(folder);
        ASSERT_FALSE(explained);
        EXPECT_EQ(explained.error().path, (c.failed_at.empty() ? folder : folder / c.failed_at).string());
        EXPECT_NE(explained.error().reason.find(c.reason), std::string::npos) << explained.error().reason;
        EXPECT_EQ(explained.error().text(),
                  "falha ao abrir o banco local: " + explained.error().reason + " (" + explained.error().path + ")");
        EXPECT_EQ(logged_failure(capture, explained.error()), explained.error().reason) << capture.text();
        if (std::filesystem::is_regular_file(file)) {
            EXPECT_EQ(test::read_file(file), before);
        }
    }
}

// Run where permissions apply (as another account when the tests run as root): a folder the app
// cannot write, a database file it can only read, which SQLite would otherwise open for reading
// alone so that every later write fails, and one it cannot read at all. Each says why in the log.
TEST(OpenStore, an_unwritable_folder_or_database_file_fails_with_storage_open) {
    TempDir dir;
    for (const char* name : {"ro-file", "unreadable"}) {
        auto made = open_store(dir.path() / name);
        ASSERT_TRUE(made);
    }
    std::filesystem::create_directories(dir.path() / "ro");
    auto answer = test::run_unprivileged(dir.path(), [&]() -> std::string {
        namespace fs = std::filesystem;
        fs::permissions(dir.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
        fs::permissions(dir.path() / "ro-file" / "zub.db", fs::perms::owner_read | fs::perms::group_read);
        fs::permissions(dir.path() / "unreadable" / "zub.db", fs::perms::none);
        std::string failures;
        const std::pair<const char*, const char*> expected[] = {
            {"ro", "unable to open database file: Permission denied"},
            {"ro-file", "o arquivo só abre para leitura"},
            {"unreadable", "unable to open database file: Permission denied"},
        };
        for (const auto& [name, reason] : expected) {
            log::Capture capture;
            auto s = open_store(dir.path() / name);
            if (s)
                failures += std::string(name) + ": opened; ";
            else if (s.error() != StorageError::open)
                failures += std::string(name) + ": wrong error; ";
            const StoreOpenFailure wanted{(dir.path() / name / "zub.db").string(), reason};
            if (logged_failure(capture, wanted) != reason) failures += std::string(name) + ": " + capture.text() + "; ";
        }
        // The same file opens once it can be written again.
        fs::permissions(dir.path() / "ro-file" / "zub.db", fs::perms::owner_read | fs::perms::owner_write);
        if (!open_store(dir.path() / "ro-file")) failures += "ro-file: did not open once writable; ";
        return failures;
    });
    EXPECT_EQ(answer, "");
}

TEST(OpenStore, a_read_only_connection_is_refused) {
    TempDir dir;
    {
        auto made = open_store(dir.path());
        ASSERT_TRUE(made);
    }
    auto uri = "file:" + (dir.path() / "zub.db").string() + "?mode=ro";
    auto c = db::Connection::open(uri);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error(), StorageError::open);
}

TEST(OpenStore, a_write_waits_for_another_connection_s_lock) {
    StoreFixture f;
    auto busy = f.store->with([](db::Connection& db) { return db.query_value<std::int64_t>("PRAGMA busy_timeout"); });
    ASSERT_TRUE(busy);
    EXPECT_EQ(*busy, db::kBusyTimeoutMs);

    auto other = db::Connection::open(f.db_path().string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec_batch("BEGIN IMMEDIATE; INSERT INTO settings(key, value) VALUES ('outro', '1');"));
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(other->exec_batch("COMMIT"));
    });
    auto wrote = f.store->with([](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY(db.run("INSERT INTO settings(key, value) VALUES ('meu', '2')"));
        return {};
    });
    holder.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(f.count("SELECT * FROM settings WHERE key IN ('outro', 'meu')"), 2);
}

// Another process on the same file keeps its prepared statements and transactions only when an
// opening changes no schema: the triggers are made again only when missing or different.
TEST(OpenStore, opening_again_leaves_the_schema_version_alone) {
    StoreFixture f;
    auto version = [&] {
        auto v =
            f.store->with([](db::Connection& db) { return db.query_value<std::int64_t>("PRAGMA schema_version"); });
        return v && *v ? **v : -1;
    };
    auto before = version();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(open_store(f.dir.path()));
    EXPECT_EQ(version(), before);

    f.exec("DROP TRIGGER search_segment_added");
    ASSERT_TRUE(open_store(f.dir.path()));
    EXPECT_EQ(f.count("SELECT * FROM sqlite_master WHERE name = 'search_segment_added'"), 1) << "a missing one returns";
}

// A transaction that reads before it writes takes the write lock at its start, where the busy
// time-out waits for the other writer; taken at the first write, SQLite would fail it at once.
TEST(OpenStore, a_transaction_that_reads_first_waits_for_another_writer) {
    StoreFixture f;
    auto other = db::Connection::open(f.db_path().string());
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec_batch("BEGIN IMMEDIATE; INSERT INTO settings(key, value) VALUES ('outro', '1');"));
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_TRUE(other->exec_batch("COMMIT"));
    });
    auto wrote = f.store->with([](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        auto n = ZUB_TRY(db.query_value<std::int64_t>("SELECT count(*) FROM settings"));
        ZUB_TRY(db.run("INSERT INTO settings(key, value) VALUES ('contagem', ?1)", std::to_string(n.value_or(0))));
        return tx.commit();
    });
    holder.join();
    EXPECT_TRUE(wrote);
    EXPECT_EQ(f.count("SELECT * FROM settings WHERE key IN ('outro', 'contagem')"), 2);
}

// A writer that holds off while the checkpointer is behind lets the log start over after each
// checkpoint: it stays near the threshold instead of growing until a commit copies it itself.
TEST(OpenStore, a_writer_that_waits_for_the_checkpointer_keeps_the_log_short) {
    TempDir dir;
    auto store = open_store(dir.path()).value();
    ASSERT_TRUE(store->with([](db::Connection& db) { return db.exec_batch("CREATE TABLE bulk(v BLOB)"); }));
    std::string row(8000, 'x');  // two pages a row
    for (int commit = 0; commit < 240; ++commit) {
        ASSERT_TRUE(store->with([&](db::Connection& db) -> StorageResult<void> {
            auto tx = ZUB_TRY(db.begin());
            for (int i = 0; i < 25; ++i) ZUB_TRY(db.run("INSERT INTO bulk(v) VALUES (?1)", row));
            return tx.commit();
        }));
        for (int i = 0; i < 3000 && store->checkpointer()->behind(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_FALSE(store->checkpointer()->behind());
    }
    // 12,000 pages went through the log; it never held much more than the threshold and one commit.
    EXPECT_GE(store->checkpointer()->completed(), 5u);
    EXPECT_LT(std::filesystem::file_size(dir.path() / "zub.db-wal"), 2u * kCheckpointPages * 4200u);
}

// One transaction that takes the log past ten times the threshold on its own (a message with six
// large images) leaves the copy to the background checkpointer like any other: its commit asks for
// it instead of copying the log itself under the store's lock, and every row reaches the file.
TEST(OpenStore, one_transaction_past_ten_times_the_threshold_leaves_the_copy_to_the_background) {
    TempDir dir;
    auto store = open_store(dir.path()).value();
    ASSERT_TRUE(store->with([](db::Connection& db) { return db.exec_batch("CREATE TABLE bulk(v BLOB)"); }));
    const auto file_before = std::filesystem::file_size(dir.path() / "zub.db");
    const std::string row(8000, 'x');  // two pages a row
    const int rows = 6 * kCheckpointPages;
    ASSERT_TRUE(store->with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        for (int i = 0; i < rows; ++i) ZUB_TRY(db.run("INSERT INTO bulk(v) VALUES (?1)", row));
        return tx.commit();
    }));
    for (int i = 0; i < 3000 && store->checkpointer()->completed() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(store->checkpointer()->completed(), 1u);
    EXPECT_GT(std::filesystem::file_size(dir.path() / "zub.db"), file_before + 40'000'000);
    auto count =
        store->with([](db::Connection& db) { return db.query_value<std::int64_t>("SELECT COUNT(*) FROM bulk"); });
    ASSERT_TRUE(count);
    EXPECT_EQ(count->value_or(0), rows);
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

// Commits leave the log's checkpoints to the store's background connection: after more than a
// checkpoint's worth of log the pages reach the database file without any commit copying them,
// every row is still there, and each commit still syncs its log (synchronous stays FULL).
TEST(OpenStore, the_log_is_checkpointed_in_the_background_and_commits_stay_durable) {
    TempDir dir;
    auto store = open_store(dir.path()).value();
    ASSERT_NE(store->checkpointer(), nullptr);
    auto synchronous =
        store->with([](db::Connection& db) { return db.query_value<std::int64_t>("PRAGMA synchronous"); });
    ASSERT_TRUE(synchronous);
    EXPECT_EQ(synchronous->value_or(0), 2);

    auto file_before = std::filesystem::file_size(dir.path() / "zub.db");
    ASSERT_TRUE(store->with([](db::Connection& db) { return db.exec_batch("CREATE TABLE bulk(v BLOB)"); }));
    std::string row(8000, 'x');  // two pages a row
    for (int i = 0; i < kCheckpointPages; ++i)
        ASSERT_TRUE(store->with([&](db::Connection& db) { return db.run("INSERT INTO bulk(v) VALUES (?1)", row); }));

    for (int i = 0; i < 3000 && store->checkpointer()->completed() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(store->checkpointer()->completed(), 1u);
    EXPECT_GT(std::filesystem::file_size(dir.path() / "zub.db"), file_before + 4'000'000);
    auto rows =
        store->with([](db::Connection& db) { return db.query_value<std::int64_t>("SELECT COUNT(*) FROM bulk"); });
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->value_or(0), kCheckpointPages);
}

}  // namespace
}  // namespace zub

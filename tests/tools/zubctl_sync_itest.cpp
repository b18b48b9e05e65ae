// The synchronisation worker in a real zubctl process: killed with SIGKILL while an upload is
// held by the backend, then started again on the same data folder, it completes the upload with
// nothing lost and nothing sent twice. zubctl keeps its session in the system keyring, so the
// parent test starts a private D-Bus session with its own gnome-keyring-daemon (HOME and
// XDG_RUNTIME_DIR in a temp folder) and runs the child test inside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "auth/session.hpp"
#include "context/app.hpp"
#include "platform/credential_store.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"
#include "storage/store.hpp"
#include "storage/sync_queue.hpp"
#include "support/child_process.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_identity.hpp"
#include "support/fake_sync.hpp"
#include "support/fake_toasts.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/zubctl_child.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kChildVariable = "ZUB_ZUBCTL_SYNC_CHILD";
constexpr const char* kPages = "/api/v1/meetings/sync/segments";

TEST(ZubctlSync, a_killed_worker_completes_its_upload_after_a_restart) {
    test::expect_child_passes_in_private_keyring(kChildVariable, "ZubctlSyncChild");
}

std::vector<std::string> environment() {
    return test::inherited_environment({"ZUB_LOG=debug"});
}

std::vector<std::string> zubctl_worker(const test::TempDir& data, const test::FakeBackend& server) {
    return {test::zubctl_path().string(),
            "--data-dir",
            data.path().string(),
            "--backend",
            server.base_url(),
            "--background",
            "--sync-pause",
            "20",
            "events",
            "app_version",
            "{}",
            "--linger",
            "60000"};
}

std::string logs_of(const test::TempDir& data) {
    std::string text;
    if (!std::filesystem::exists(data.path() / "logs")) return text;
    for (const auto& entry : std::filesystem::directory_iterator(data.path() / "logs"))
        text += test::read_file(entry.path());
    return text;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Registered only inside the private session (below), so it is never listed on its own.
void killed_and_restarted() {
    test::FakeBackend server;
    test::FakeSync sync(server);
    test::TempDir data;

    // The meeting, its 4,500 segments and the session, written as the product would.
    {
        ASSERT_TRUE(test::save_keyring_session(data.path(), server.identity().id_token(3600s)));
        auto store = open_store(data.path());
        ASSERT_TRUE(store);
        Meeting m;
        m.id = "m";
        m.title = "Reunião";
        ASSERT_TRUE(insert_meeting(**store, m).has_value());
        std::vector<NewSegment> segments(4500);
        for (std::size_t i = 0; i < segments.size(); ++i) segments[i].text = "fala " + std::to_string(i);
        ASSERT_TRUE(insert_segments(**store, "m", segments).has_value());
    }

    // The second page is taken by the server, but its answer never comes.
    test::Reply held = test::Reply::json(json{{"lastSeq", 0}});
    held.hold = true;
    sync.page_reply_at(1, held);
    {
        test::Child first(zubctl_worker(data, server), environment());
        ASSERT_TRUE(first.started());
        ASSERT_TRUE(wait_until([&] { return server.requests_to(kPages).size() >= 2; }, 30s)) << first.output();
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait_exit(10s).has_value());
    }
    server.release_held();
    EXPECT_EQ(sync.seqs("m").size(), 2000u);  // the held page stored nothing

    test::Child second(zubctl_worker(data, server), environment());
    ASSERT_TRUE(second.started());
    // Read-only, so the test never takes the database's write lock from the worker.
    auto queued = [&] {
        sqlite3* db = nullptr;
        bool found = true;
        if (sqlite3_open_v2((data.path() / "zub.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* stmt = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sync_queue WHERE meeting_id = 'm'", -1, &stmt, nullptr) ==
                    SQLITE_OK &&
                sqlite3_step(stmt) == SQLITE_ROW)
                found = sqlite3_column_int(stmt, 0) > 0;
            sqlite3_finalize(stmt);
        }
        sqlite3_close(db);
        return found;
    };
    ASSERT_TRUE(wait_until([&] { return sync.seqs("m").size() >= 4500; }, 30s))
        << second.output() << " records " << sync.records().size() << " seqs " << sync.seqs("m").size();
    ASSERT_TRUE(wait_until([&] { return !queued(); }, 30s))
        << second.output() << " records " << sync.records().size() << " seqs " << sync.seqs("m").size() << " pages "
        << server.requests_to(kPages).size() << "\n"
        << logs_of(data);
    second.signal(SIGKILL);
    (void)second.wait_exit(10s);

    auto seqs = sync.seqs("m");
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(seqs.size(), 4500u);
    EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end());
    EXPECT_EQ(sync.records().size(), 2u);
}

const bool kChildRegistered = test::register_child_test(kChildVariable, "ZubctlSyncChild", "killed_and_restarted",
                                                        killed_and_restarted, __FILE__, __LINE__);

}  // namespace
}  // namespace zub

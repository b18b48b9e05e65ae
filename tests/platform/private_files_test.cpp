/*
 * Checks the permission bits of the data folder, the database, its journal and the log on real
 * files in a temporary folder. The fixture sets a permissive mask first, so private modes come
 * from the code under test. One case creates files after the mask is tightened, the other hands
 * over folders that already exist.
 */
#include "platform/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "lib/log.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

// lstat looks at a link itself, not at its target. A path that cannot be read gives 0, which
// matches none of the expected modes.
unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The process's file mode mask is put back after each case: other tests run in this process.
class PrivateFiles : public ::testing::Test {
protected:
    PrivateFiles() : saved_(::umask(0022)) {}
    ~PrivateFiles() override { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST_F(PrivateFiles, the_database_its_journal_and_the_logs_are_the_users_alone) {
    test::TempDir dir;
    keep_new_files_private();
    auto data = dir / "data";
    ASSERT_TRUE(ensure_private_folder(data));
    {
        // The store stays open during the checks, since SQLite removes the -wal file when its last
        // connection closes.
        auto store = open_store(data);
        ASSERT_TRUE(store);
        std::ofstream(data / "zub.log") << "uma linha\n";
        EXPECT_EQ(mode_of(data), 0700u);
        EXPECT_EQ(mode_of(data / std::string(kDatabaseFile)), 0600u);
        EXPECT_EQ(mode_of(data / (std::string(kDatabaseFile) + "-wal")), 0600u);
        EXPECT_EQ(mode_of(data / "zub.log"), 0600u);
    }
    // The library asks for 0777 here, so 0700 shows the effect of the mask.
    std::filesystem::create_directories(data / "a" / "b");
    EXPECT_EQ(mode_of(data / "a" / "b"), 0700u);
}

TEST_F(PrivateFiles, an_existing_open_folder_is_tightened_and_odd_ones_are_refused) {
    test::TempDir dir;
    struct Case {
        std::string name;
        unsigned mode;
    };
    for (const auto& c : {Case{"open", 0755}, Case{"group-writable", 0775}, Case{"already private", 0700}}) {
        auto folder = dir / c.name;
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), c.mode);
        EXPECT_TRUE(ensure_private_folder(folder)) << c.name;
        EXPECT_EQ(mode_of(folder), 0700u) << c.name;
    }
    test::write_file(dir / "a-file", "x");
    EXPECT_FALSE(ensure_private_folder(dir / "a-file"));
    std::filesystem::create_directory_symlink(dir / "open", dir / "a-link");
    EXPECT_FALSE(ensure_private_folder(dir / "a-link"));
    EXPECT_TRUE(ensure_private_folder(dir / "new" / "nested"));
    EXPECT_EQ(mode_of(dir / "new" / "nested"), 0700u);
}

}  // namespace
}  // namespace zub::platform

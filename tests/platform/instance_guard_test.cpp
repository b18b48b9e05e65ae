/*
 * Exercises the single-instance guard by playing both starts inside one process: the first guard
 * created for a folder and name becomes primary, and a later one for the same pair does not. The
 * primary has to call listen before another guard's hand_over can succeed, and its callback then
 * receives the arguments and working folder. Destroying the primary frees the pair for a new one.
 * The folder must be closed to other users, which is why the tests set its mode before creating a
 * guard.
 */
#include "platform/instance_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

TEST(InstanceGuard, the_second_start_hands_its_arguments_to_the_first) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    auto first = InstanceGuard::create(dir.path(), "com.example.app");
    ASSERT_TRUE(first) << first.error().code;
    ASSERT_TRUE((*first)->primary());

    // The callback may run on a thread other than the test's, so starts is touched only under m,
    // and cv wakes the wait below.
    std::mutex m;
    std::condition_variable cv;
    std::vector<SecondStart> starts;
    ASSERT_TRUE((*first)->listen([&](SecondStart s) {
        std::lock_guard lock(m);
        starts.push_back(std::move(s));
        cv.notify_all();
    }));

    auto second = InstanceGuard::create(dir.path(), "com.example.app");
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->primary());
    auto handed = (*second)->hand_over({{"--x", "zub://abrir?a=1", "ção"}, "/home/alguem"});
    ASSERT_TRUE(handed) << handed.error().code;
    std::unique_lock lock(m);
    // The predicate is checked before sleeping, so a hand-over that has already arrived is not
    // missed. After five seconds the wait gives up and the size check reports the failure.
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return !starts.empty(); });
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"--x", "zub://abrir?a=1", "ção"}));
    EXPECT_EQ(starts[0].working_folder, "/home/alguem");
}

TEST(InstanceGuard, the_lock_is_free_again_when_the_first_goes) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    {
        auto first = InstanceGuard::create(dir.path(), "app");
        ASSERT_TRUE(first && (*first)->primary());
        ASSERT_TRUE((*first)->listen([](SecondStart) {}));
    }
    // The block above has destroyed the first guard, so the same folder and name must yield a
    // primary again.
    auto again = InstanceGuard::create(dir.path(), "app");
    ASSERT_TRUE(again);
    EXPECT_TRUE((*again)->primary());
    EXPECT_TRUE((*again)->listen([](SecondStart) {})) << "a socket file left behind is replaced";
}

TEST(InstanceGuard, a_folder_open_to_other_users_is_refused) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0777);
    auto guard = InstanceGuard::create(dir.path(), "app");
    ASSERT_FALSE(guard);
    EXPECT_EQ(guard.error().code, "a pasta da instância única está aberta a outros usuários");
    // A missing folder is an error too: create does not make the folder itself.
    EXPECT_FALSE(InstanceGuard::create(dir / "missing", "app"));
}

TEST(InstanceGuard, handing_over_without_a_listener_gives_up_with_an_error) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    auto first = InstanceGuard::create(dir.path(), "app");  // holds the lock, never listens
    ASSERT_TRUE(first && (*first)->primary());
    auto second = InstanceGuard::create(dir.path(), "app");
    ASSERT_TRUE(second && !(*second)->primary());
    // A steady clock is not moved by changes to the system time. The limit lets hand_over keep
    // trying for a while but fails one that waits too long.
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((*second)->hand_over({{}, "/"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

// Without XDG_RUNTIME_DIR the guard falls back to the data folder, which follows the user's
// umask: with umask 002 that folder is group-writable and would be refused, leaving no guard.
TEST(InstanceGuard, the_fall_back_folder_is_private_whatever_the_umask) {
    // The value is copied because the pointer from getenv may not survive the unsetenv that
    // follows.
    std::optional<std::string> runtime;
    if (const char* r = std::getenv("XDG_RUNTIME_DIR")) runtime = r;
    ::unsetenv("XDG_RUNTIME_DIR");
    // The umask belongs to the whole process, so it is put back before the assertions, which can
    // leave the test early.
    mode_t saved = ::umask(0002);
    test::TempDir dir;
    auto data = dir / "data";
    std::filesystem::create_directory(data);
    ::chmod(data.c_str(), 0775);

    auto folder = ensure_instance_guard_folder(data);
    ::umask(saved);
    if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    ASSERT_TRUE(folder) << folder.error().code;
    EXPECT_EQ(folder->parent_path(), data);
    struct stat st {};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto first = InstanceGuard::create(*folder, "app");
    ASSERT_TRUE(first) << first.error().code;
    EXPECT_TRUE((*first)->primary());
    auto second = InstanceGuard::create(*folder, "app");
    ASSERT_TRUE(second) << second.error().code;
    EXPECT_FALSE((*second)->primary());

    // A guard folder left open by an earlier run is tightened again.
    ::chmod(folder->c_str(), 0777);
    ::unsetenv("XDG_RUNTIME_DIR");
    // The folder now exists with mode 0777, so creating it only when missing would not be enough:
    // its mode has to be set back to 0700.
    auto again = ensure_instance_guard_folder(data);
    if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1);
    ASSERT_TRUE(again);
    ASSERT_EQ(::stat(again->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace zub::platform

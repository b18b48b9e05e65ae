#include "platform/instance_guard.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>

#include "support/temp_dir.hpp"

namespace zub::platform {
namespace {

TEST(InstanceGuard, the_second_start_hands_its_arguments_to_the_first) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    auto first = InstanceGuard::create(dir.path(), "com.example.app");
    ASSERT_TRUE(first) << first.error().code;
    ASSERT_TRUE((*first)->primary());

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
    EXPECT_FALSE(InstanceGuard::create(dir / "missing", "app"));
}

TEST(InstanceGuard, handing_over_without_a_listener_gives_up_with_an_error) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);
    auto first = InstanceGuard::create(dir.path(), "app");  // holds the lock, never listens
    ASSERT_TRUE(first && (*first)->primary());
    auto second = InstanceGuard::create(dir.path(), "app");
    ASSERT_TRUE(second && !(*second)->primary());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE((*second)->hand_over({{}, "/"}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
}

}  // namespace
}  // namespace zub::platform

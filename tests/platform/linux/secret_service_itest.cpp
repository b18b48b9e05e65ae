// The credential store against a real Secret Service: a private D-Bus session with its own
// gnome-keyring-daemon (HOME and XDG_RUNTIME_DIR in a temp folder), so the user's keyring is
// never touched. The parent test starts that session and runs the child test inside it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "auth/session.hpp"
#include "context/app.hpp"
#include "platform/credential_store.hpp"
#include "platform/toasts.hpp"
#include "support/fake_toasts.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/zubctl_child.hpp"

namespace zub::auth {
namespace {

constexpr const char* kChildVariable = "ZUB_SECRET_SERVICE_CHILD";

TEST(SecretService, the_session_round_trips_through_a_private_keyring) {
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "the child runs its own test";
    auto child = test::run_in_private_keyring(kChildVariable, "SecretServiceChild.*");
    if (child.skip) GTEST_SKIP() << *child.skip;
    EXPECT_TRUE(child.passed_one()) << "exit " << child.code << "\n" << child.log;
}

// Registered only inside the private session (below), so it is never listed on its own.
void keyring_entries_and_the_session_layout() {
    auto store = platform::make_system_credential_store();
    auto entry = store->open("com.orvaneit.zub.desktop.teste", "conta");
    ASSERT_TRUE(entry) << entry.error().text;
    auto missing = store->read(*entry);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().missing()) << missing.error().text;
    ASSERT_TRUE(store->write(*entry, "segredo ção 😀"));
    EXPECT_EQ(store->read(*entry), "segredo ção 😀");
    ASSERT_TRUE(store->write(*entry, "outro"));
    EXPECT_EQ(store->read(*entry), "outro");
    EXPECT_TRUE(store->remove(*entry));
    auto gone = store->remove(*entry);
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().missing());

    test::TempDir dir;
    App::Parts parts;
    parts.settings.data_dir = dir.path();
    parts.credentials = store;
    parts.toasts = std::make_shared<platform::FakeToasts>();
    App app(std::move(parts));

    StoredSession long_session{std::string(2500, 'a'), "r", "i", 42, "Zé 😀", "ze@orvane.com.br"};
    ASSERT_TRUE(save_stored_session(app, long_session));
    EXPECT_EQ(**load_stored_session(app), long_session);
    StoredSession short_session{"b", std::nullopt, std::nullopt, 7, "Ana", "ana@orvane.com.br"};
    ASSERT_TRUE(save_stored_session(app, short_session));
    EXPECT_EQ(**load_stored_session(app), short_session);
    auto leftover = store->open(app.settings().identifier, piece_account(1));
    ASSERT_TRUE(leftover);
    EXPECT_FALSE(store->read(*leftover));
    ASSERT_TRUE(delete_stored_session(app));
    EXPECT_FALSE(*load_stored_session(app));
}

class ChildTest : public ::testing::Test {
public:
    void TestBody() override { keyring_entries_and_the_session_layout(); }
};

const bool kChildRegistered = [] {
    if (!std::getenv(kChildVariable)) return false;
    ::testing::RegisterTest("SecretServiceChild", "keyring_entries_and_the_session_layout", nullptr, nullptr, __FILE__,
                            __LINE__, []() -> ::testing::Test* { return new ChildTest; });
    return true;
}();

// The child's clean environment keeps the sanitizers' settings, so a sanitizer build's child runs
// (suppressions, halting, reports) as the parent was told to; without them its run means nothing.
// A setting already made here (a sanitizer run) is handed on as it is; the others are set to a
// harmless value for the test.
TEST(SecretService, the_private_session_keeps_the_sanitizer_settings) {
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "the child runs its own test";
    std::vector<std::string> expected;
    std::vector<std::string> set_here;
    for (const char* name : test::kSanitizerOptionVariables) {
        const char* value = std::getenv(name);
        if (value == nullptr) {
            ::setenv(name, "verbosity=0", 1);
            set_here.emplace_back(name);
            value = std::getenv(name);
        }
        expected.push_back(std::string("ZUB_EXPECTED_") + name + "=" + value);
    }
    auto child = test::run_in_private_keyring(kChildVariable, "SecretServiceSanitizerChild.*", expected);
    for (const auto& name : set_here) ::unsetenv(name.c_str());
    if (child.skip) GTEST_SKIP() << *child.skip;
    EXPECT_TRUE(child.passed_one()) << "exit " << child.code << "\n" << child.log;
}

const bool kSanitizerChildRegistered = test::register_child_test(
    kChildVariable, "SecretServiceSanitizerChild", "the_sanitizer_settings_arrived",
    [] {
        for (const char* name : test::kSanitizerOptionVariables) {
            SCOPED_TRACE(name);
            const char* expected = std::getenv((std::string("ZUB_EXPECTED_") + name).c_str());
            ASSERT_NE(expected, nullptr);
            const char* value = std::getenv(name);
            ASSERT_NE(value, nullptr) << "dropped on the way to the child";
            EXPECT_STREQ(value, expected);
        }
    },
    __FILE__, __LINE__);

}  // namespace
}  // namespace zub::auth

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

#include "auth/session.hpp"
#include "context/app.hpp"
#include "platform/credential_store.hpp"
#include "platform/toasts.hpp"
#include "support/fake_toasts.hpp"
#include "support/temp_dir.hpp"

namespace zub::auth {
namespace {

constexpr const char* kChildVariable = "ZUB_SECRET_SERVICE_CHILD";

bool on_path(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SecretService, the_session_round_trips_through_a_private_keyring) {
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "the child runs its own test";
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "timeout"})
        if (!on_path(program))
            GTEST_SKIP() << "cannot start a private Secret Service: " << program << " is not installed";

    test::TempDir dir;
    auto runtime = dir.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto output = dir.path() / "child.log";
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    const char* path = std::getenv("PATH");

    // 77: the keyring daemon did not come up.
    std::string command =
        "env -i PATH='" + std::string(path ? path : "/usr/bin:/bin") + "' HOME='" + dir.path().string() +
        "' XDG_RUNTIME_DIR='" + runtime.string() + "' " + kChildVariable +
        "=1 timeout 120 dbus-run-session -- sh -c "
        "'printf zub-teste | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
        "exec \"$0\" --gtest_filter=SecretServiceChild.*' '" +
        self.string() + "' >'" + output.string() + "' 2>&1";
    int status = std::system(command.c_str());
    std::string log = read_file(output);
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 77) GTEST_SKIP() << "gnome-keyring-daemon could not start here:\n" << log;
    if (code != 0 && log.find("[==========]") == std::string::npos)
        GTEST_SKIP() << "the private D-Bus session could not start here (exit " << code << "):\n" << log;
    EXPECT_EQ(code, 0) << log;
    EXPECT_NE(log.find("[  PASSED  ] 1 test"), std::string::npos) << log;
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

}  // namespace
}  // namespace zub::auth

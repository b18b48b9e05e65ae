#include <gtest/gtest.h>

#include "commands/args.hpp"
#include "context/states.hpp"
#include "storage/store.hpp"
#include "support/test_app.hpp"

namespace zub {
namespace {

TEST(Startup, states_are_registered_in_the_fixed_order) {
    test::TestApp t;
    std::vector<std::string> expected = {"Store",         "AudioMonitor", "Live",       "Ditado",      "Watcher",
                                         "Fila",          "Copilot",      "FimDaCall",  "CallsSoltas", "Salas",
                                         "Entrando",      "ComAudio",     "NotaAoVivo", "TelaAberta",  "AtaAoVivo",
                                         "QuadrosAoVivo", "Visualizador"};
    EXPECT_EQ(t.app().registration_order(), expected);
}

TEST(Startup, missing_buddy_setting_leaves_the_buddy_window_enabled) {
    test::TestApp t;
    auto watcher = t.app().state<Watcher>();
    ASSERT_TRUE(watcher);
    EXPECT_TRUE(watcher->ligado.load());
}

TEST(Startup, a_state_never_registered_fails_with_the_exact_text) {
    test::TestApp t({.register_states = false});
    Args args(t.app(), "meeting_classification_hidden", nlohmann::json::object());
    auto s = args.state<Store>();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code,
              "state not managed for field `store` on command `meeting_classification_hidden`. You must call "
              "`.manage()` before using this command");
}

TEST(Startup, a_type_registered_twice_keeps_its_first_object) {
    test::TestApp t({.register_states = false});
    auto first = std::make_shared<Fila>();
    EXPECT_TRUE(t.app().manage(first));
    EXPECT_FALSE(t.app().manage(std::make_shared<Fila>()));
    EXPECT_EQ(t.app().state<Fila>(), first);
}

TEST(Args, reads_required_and_optional_arguments_with_the_bridge_texts) {
    test::TestApp t({.register_states = false});
    Args args(t.app(), "open_link", nlohmann::json{{"url", 5}, {"n", nullptr}});
    EXPECT_EQ(args.required<std::string>("url").error().code,
              "invalid args `url` for command `open_link`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(args.required<std::string>("x").error().code,
              "invalid args `x` for command `open_link`: command open_link missing required key x");
    EXPECT_EQ(*args.optional<std::string>("n"), std::nullopt);
    EXPECT_EQ(*args.optional<std::string>("absent"), std::nullopt);
}

}  // namespace
}  // namespace zub

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "app/startup.hpp"
#include "config/settings.hpp"
#include "lib/user_data_base.hpp"
#include "platform/shell.hpp"

namespace zub {
namespace {

// A data folder or database file that cannot be opened stops setup with "storage_open" before any
// state, and leaves the file as it was; the line printed before the shell prints that code names
// the file and the reason, so that the user knows what to move away or fix.
TEST(Startup, a_store_that_does_not_open_stops_setup_and_says_where_and_why) {
    test::TempDir dir;
    test::write_file(dir / "not-a-folder", "x");
    test::write_file(dir / "garbage" / "zub.db", std::string(8192, 'x'));
    struct Case {
        std::filesystem::path data_dir;
        std::filesystem::path file;  // the file left as it was, and named in the printed line
        std::string content;
        std::string reason;
    };
    const Case cases[] = {
        {dir / "not-a-folder", dir / "not-a-folder", "x", "Not a directory"},
        {dir / "garbage", dir / "garbage" / "zub.db", std::string(8192, 'x'), "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.string());
        App::Parts parts;
        parts.settings.data_dir = c.data_dir;
        App app(std::move(parts));
        auto shell = platform::make_headless_shell();
        testing::internal::CaptureStderr();
        auto r = setup(app, *shell);
        const std::string printed = testing::internal::GetCapturedStderr();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, "storage_open");
        EXPECT_TRUE(app.registration_order().empty());
        EXPECT_EQ(test::read_file(c.file), c.content);
        EXPECT_EQ(printed, "falha ao abrir o banco local: " + c.reason + " (" + c.file.string() + ")\n");
    }
}

// Sets (or with nullptr unsets) one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) previous_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (previous_)
            setenv(name_, previous_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

// A folder that is not absolute would put the database under whatever directory the program was
// started from: setup refuses it with the storage failure and creates nothing.
TEST(Startup, a_data_folder_that_is_not_absolute_stops_setup) {
    test::TempDir dir;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    App::Parts parts;
    parts.settings.data_dir = std::filesystem::path("relative") / "data";
    App app(std::move(parts));
    auto shell = platform::make_headless_shell();
    auto r = setup(app, *shell);
    std::filesystem::current_path(previous);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, "storage_open");
    EXPECT_TRUE(app.registration_order().empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "relative"));
}

TEST(Startup, the_data_folder_falls_back_to_the_account_home) {
    auto account = account_home_folder();
    ASSERT_TRUE(account);  // every account this runs as has a home in the password database
    Settings settings;
    settings.identifier = "com.example.test";
    struct Case {
        const char* appdata;
        const char* home;
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"", "", std::filesystem::path(*account) / ".local" / "share" / "com.example.test"},
        {nullptr, nullptr, std::filesystem::path(*account) / ".local" / "share" / "com.example.test"},
        {"/roaming", "", "/roaming/com.example.test"},
        {"", "/home/u", "/home/u/.local/share/com.example.test"},
    };
    for (const auto& c : cases) {
        ScopedEnv appdata("APPDATA", c.appdata);
        ScopedEnv home("HOME", c.home);
        auto folder = resolve_data_folder(settings);
        ASSERT_TRUE(folder);
        EXPECT_EQ(*folder, c.expected);
    }
}

TEST(Startup, setup_creates_the_database_and_registers_everything) {
    test::TempDir dir;
    App::Parts parts;
    parts.settings.data_dir = dir / "nested" / "data";
    App app(std::move(parts));
    auto shell = platform::make_headless_shell();
    ASSERT_TRUE(setup(app, *shell));
    EXPECT_TRUE(std::filesystem::exists(dir / "nested" / "data" / "zub.db"));
    EXPECT_EQ(app.registration_order().size(), 17u);
}

}  // namespace
}  // namespace zub

namespace zub {
namespace {

// Start-up's background work runs only for an App that asks for it: a leftover of an older
// installation is swept by the product's setup and left alone by a test's or zubctl's.
TEST(Startup, background_work_runs_only_when_the_app_turns_it_on) {
    for (auto background : {BackgroundWork::off, BackgroundWork::on}) {
        test::TempDir dir;
        test::write_file(dir / "chat-sync.json", "{}");
        App::Parts parts;
        parts.settings.data_dir = dir.path();
        parts.background = background;
        App app(std::move(parts));
        EXPECT_EQ(app.background_work(), background == BackgroundWork::on);
        auto shell = platform::make_headless_shell();
        ASSERT_TRUE(setup(app, *shell));
        if (background == BackgroundWork::off) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_TRUE(std::filesystem::exists(dir / "chat-sync.json"));
            continue;
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::filesystem::exists(dir / "chat-sync.json") && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(std::filesystem::exists(dir / "chat-sync.json"));
    }
}

}  // namespace
}  // namespace zub

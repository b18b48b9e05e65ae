// The microphone users read from a private PulseAudio daemon: a process recording from the pipe
// source shows up with its executable's name and goes away when it stops; a recording of an
// output's monitor is not a microphone user.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "call/meeting_windows.hpp"
#include "platform/mic_users.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/pulse_daemon.hpp"

namespace zub::platform {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] auto* const kPulse = ::testing::AddGlobalTestEnvironment(new test::PulseEnvironment);

using test::eventually;

// Child owns its process (a copy would kill it), so it is built in place.
void record_from(std::optional<test::Child>& child, const std::string& device) {
    auto parecord = test::find_program("parecord");
    if (!parecord) return;
    child.emplace(
        std::vector<std::string>{"/bin/sh", "-c", "exec " + *parecord + " --raw -d " + device + " > /dev/null"},
        std::vector<std::string>{"PULSE_SERVER=" + test::PulseEnvironment::daemon()->server(), "PATH=/usr/bin:/bin",
                                 "HOME=/tmp"});
}

bool has_exe(const std::set<std::string>& keys, const std::string& exe) {
    for (const auto& key : keys)
        if (call::executable_of_key(key) == exe) return true;
    return false;
}

TEST(PulseMicUsers, a_recording_process_shows_up_with_its_executable_and_goes_away) {
    ASSERT_TRUE(test::PulseEnvironment::daemon()->ok()) << test::PulseEnvironment::daemon()->why();
    auto mic = make_system_mic_users();
    auto before = mic->users();
    ASSERT_TRUE(before) << before.error();

    auto parecord = test::find_program("parecord");
    ASSERT_TRUE(parecord);
    // parecord is a link to pacat: the key names the program that runs.
    std::string exe = std::filesystem::canonical(*parecord).filename().string();

    std::optional<test::Child> monitor, recorder;
    record_from(monitor, "speaker.monitor");
    record_from(recorder, "mic");
    ASSERT_TRUE(recorder && recorder->started());
    std::set<std::string> seen;
    ASSERT_TRUE(eventually([&] {
        auto now = mic->users();
        if (now) seen = *now;
        return now && has_exe(*now, exe);
    })) << recorder->output()
        << " seen: " << seen.size() << "\n"
        << test::PulseEnvironment::daemon()->pactl({"list", "source-outputs"}).value_or("?");
    // Only the microphone's recorder: the monitor's is left out.
    int matches = 0;
    for (const auto& key : seen) matches += call::executable_of_key(key) == exe;
    EXPECT_EQ(matches, 1);
    for (const auto& key : seen) EXPECT_EQ(key.front(), '#') << key;

    recorder->signal(SIGTERM);
    recorder->wait_exit(5s);
    monitor->signal(SIGTERM);
    monitor->wait_exit(5s);
    EXPECT_TRUE(eventually([&] {
        auto now = mic->users();
        return now && !has_exe(*now, exe);
    }));
}

TEST(PulseMicUsers, no_sound_server_is_an_error_text) {
    const char* saved = std::getenv("PULSE_SERVER");
    std::string restore = saved ? saved : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/zub-test-socket", 1);
    auto users = make_system_mic_users()->users();
    if (saved) {
        ::setenv("PULSE_SERVER", restore.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    ASSERT_FALSE(users);
    EXPECT_NE(users.error().find("sem conexão com o servidor de som"), std::string::npos);
}

}  // namespace
}  // namespace zub::platform

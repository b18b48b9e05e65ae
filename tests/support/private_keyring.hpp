#pragma once
// Runs part of a test binary inside a private Secret Service: this binary again, filtered to the
// child's tests, under its own D-Bus session with a gnome-keyring unlocked for it, a clean
// environment and its own home and runtime folders. Nothing of the desktop's keyring or session
// is touched. The child knows itself by `child_variable` being set.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zub::test {

/// How the child run went: `skip` says why it could not run here (a program missing, the
/// keyring daemon or the D-Bus session not starting); otherwise its exit code and its output.
struct KeyringChild {
    std::optional<std::string> skip;
    int code = -1;
    std::string log;
    /// Whether the child ran exactly one test and it passed.
    [[nodiscard]] bool passed_one() const;
};

/// The sanitizers' settings, handed on to the child when set here.
inline constexpr const char* kSanitizerOptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS",
                                                            "TSAN_OPTIONS", "MSAN_OPTIONS"};

/// Runs this binary with `--gtest_filter=<child_filter>` in the private session, with
/// `child_variable`=1, `extra_env` ("NAME=value" each) and the sanitizers' settings set; waits
/// at most 540 s.
KeyringChild run_in_private_keyring(const std::string& child_variable, const std::string& child_filter,
                                    const std::vector<std::string>& extra_env = {});

/// Inside the private session: stores a signed-in session for "Ana Lima" with `id_token` in the
/// system keyring, as the product would for the data folder `data_dir`; false when it could not.
bool save_keyring_session(const std::filesystem::path& data_dir, const std::string& id_token);

/// The zubctl next to this test binary (or in ZUB_BUILD_DIR when set).
std::filesystem::path zubctl_path();

}  // namespace zub::test

#include "support/private_keyring.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <memory>
#include <string_view>

#include "auth/session.hpp"
#include "context/app.hpp"
#include "platform/credential_store.hpp"
#include "support/fake_toasts.hpp"
#include "support/temp_dir.hpp"

namespace zub::test {
namespace {

bool on_path(const char* program) {
    std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// `text` as one shell word in single quotes.
std::string shell_quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

bool KeyringChild::passed_one() const {
    return code == 0 && log.find("[  PASSED  ] 1 test") != std::string::npos;
}

KeyringChild run_in_private_keyring(const std::string& child_variable, const std::string& child_filter,
                                    const std::vector<std::string>& extra_env) {
    KeyringChild out;
    for (const char* program : {"dbus-run-session", "gnome-keyring-daemon", "timeout"}) {
        if (!on_path(program)) {
            out.skip = std::string("cannot start a private Secret Service: ") + program + " is not installed";
            return out;
        }
    }
    TempDir dir;
    auto runtime = dir.path() / "run";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    auto output = dir.path() / "child.log";
    auto self = std::filesystem::read_symlink("/proc/self/exe");
    const char* path = std::getenv("PATH");

    std::string env = "env -i PATH='" + std::string(path ? path : "/usr/bin:/bin") + "' HOME='" + dir.path().string() +
                      "' XDG_RUNTIME_DIR='" + runtime.string() + "' ";
    for (const auto& variable : extra_env) env += shell_quoted(variable) + " ";
    // The clean environment keeps the sanitizers' settings, so a sanitizer build's child runs
    // (and reports) as the parent was told to.
    for (const char* name : kSanitizerOptionVariables)
        if (const char* value = std::getenv(name)) env += shell_quoted(std::string(name) + "=" + value) + " ";
    // 77: the keyring daemon did not come up. The time-out only guards against a hang: it stays
    // under ctest's own (600 s) so the child's log is still read, and well above what a child
    // needs on a slow or loaded machine (a sanitizer build's killed restores took over 120 s).
    std::string command = env + child_variable +
                          "=1 timeout 540 dbus-run-session -- sh -c "
                          "'printf zub-teste | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 "
                          "|| exit 77; exec \"$0\" --gtest_filter=" +
                          child_filter + "' '" + self.string() + "' >'" + output.string() + "' 2>&1";
    int status = std::system(command.c_str());
    out.log = read_file(output);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (out.code == 77) {
        out.skip = "gnome-keyring-daemon could not start here:\n" + out.log;
    } else if (out.code != 0 && out.log.find("[==========]") == std::string::npos) {
        out.skip =
            "the private D-Bus session could not start here (exit " + std::to_string(out.code) + "):\n" + out.log;
    }
    return out;
}

bool save_keyring_session(const std::filesystem::path& data_dir, const std::string& id_token) {
    App::Parts parts;
    parts.settings.data_dir = data_dir;
    parts.credentials = platform::make_system_credential_store();
    parts.toasts = std::make_shared<platform::FakeToasts>();
    App app(std::move(parts));
    auth::StoredSession session;
    session.access_token = "at";
    session.id_token = id_token;
    session.name = "Ana Lima";
    session.email = "ana.lima@orvane.com.br";
    return auth::save_stored_session(app, session).has_value();
}

std::filesystem::path zubctl_path() {
    const char* build = std::getenv("ZUB_BUILD_DIR");
    if (build != nullptr) return std::filesystem::path(build) / "zubctl";
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zubctl";
}

}  // namespace zub::test

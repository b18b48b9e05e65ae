/*
 * Picks the per-user data folder: one function gathers the environment values and the account's
 * home, and a second, which reads neither itself, takes the first that is an absolute path.
 */
#include "lib/user_data_base.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace zub {
namespace {

std::optional<std::filesystem::path> absolute_folder(const char* value) {
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

}  // namespace

std::optional<std::filesystem::path> user_data_base(const char* appdata, const char* home, const char* account_home) {
    if (auto base = absolute_folder(appdata)) return base;
    for (const char* candidate : {home, account_home}) {
        if (auto base = absolute_folder(candidate)) return *base / ".local" / "share";
    }
    return std::nullopt;
}

std::optional<std::string> account_home_folder() {
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    for (;;) {
        int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit: 16384 bytes double six times to 1 MiB, where another
        // ERANGE ends in none.
        if (rc == ERANGE && buffer.size() < (std::size_t{1} << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
        // Copied because pw_dir points into `buffer`, which is freed on return.
        return std::string(found->pw_dir);
    }
}

std::optional<std::filesystem::path> user_data_base_of_process() {
    auto account = account_home_folder();
    // `account` stays a named local so that its c_str() is valid during the call.
    return user_data_base(std::getenv("APPDATA"), std::getenv("HOME"), account ? account->c_str() : nullptr);
}

}  // namespace zub

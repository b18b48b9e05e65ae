#pragma once
// Where the per-user application data lives: the base folder under which the application's own
// folder (named after its identifier) holds the database, the logs and the instance lock.
#include <filesystem>
#include <optional>
#include <string>

namespace zub {

/// APPDATA; else HOME followed by ".local/share"; else `account_home` followed by ".local/share".
/// A value that is empty or not an absolute path counts as unset: the folder must not depend on
/// the directory the program was started from. None when no source gives an absolute folder.
/// Pure; any thread.
std::optional<std::filesystem::path> user_data_base(const char* appdata, const char* home, const char* account_home);

/// The home folder of the account the process runs as, from the password database; none when
/// the account has no entry or an empty home. Blocks (the database may be remote); any thread.
std::optional<std::string> account_home_folder();

/// user_data_base over this process's APPDATA, HOME and account_home_folder().
std::optional<std::filesystem::path> user_data_base_of_process();

}  // namespace zub

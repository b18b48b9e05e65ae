#pragma once
// The framework's path commands: POSIX paths handled lexically (nothing is read from disk), and
// the standard folders by the framework's base-directory numbers.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace zub {
struct Settings;
}

namespace zub::platform {

/// "." and ".." resolved, repeated separators merged, no trailing separator (but "/"); "" → ".".
std::string normalize_path(std::string_view path);
/// The parts joined in order (an absolute part starts over), then normalised.
std::string join_paths(const std::vector<std::string>& parts);
/// `join_paths` started from `working_folder`: always absolute.
std::string resolve_paths(const std::string& working_folder, const std::vector<std::string>& parts);
/// The folder holding the last part; fails "Couldn't get the parent directory".
Result<std::string> path_dirname(std::string_view path);
/// The last part's extension without the dot; fails "Couldn't get the extension of the file".
Result<std::string> path_extname(std::string_view path);
/// The last part, without `ext` when it ends with it; fails "Couldn't get the basename".
Result<std::string> path_basename(std::string_view path, const std::optional<std::string>& ext);
bool path_is_absolute(std::string_view path);

/// The folder of the framework's base-directory number (1 audio ... 23 template), with `relative`
/// under it when given (a relative path that stays inside). Fails "unknown base directory",
/// "path must be relative and stay inside its folder" or "the desktop names no such folder".
Result<std::string> resolve_base_directory(const Settings& settings, std::int64_t directory,
                                           const std::optional<std::string>& relative);

}  // namespace zub::platform

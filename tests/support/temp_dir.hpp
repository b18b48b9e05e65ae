#pragma once
// A temporary folder removed with everything in it when the object goes.
#include <filesystem>
#include <string>

namespace zub::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

/// Writes `content` to `path` (creating parent folders).
void write_file(const std::filesystem::path& path, const std::string& content);
/// Reads a whole file; "" when it cannot be read.
std::string read_file(const std::filesystem::path& path);

}  // namespace zub::test

/*
 * Gives a test its own uniquely named folder under the system's temporary path, and reads and
 * writes whole files as raw bytes.
 */
#include "support/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace zub::test {

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path() / "zub-test-XXXXXX";
    std::string templ = base.string();
    // mkdtemp replaces the X characters in the buffer itself, so path_ is taken from `templ`
    // afterwards and not from `base`.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    // The error-code overloads are used because an exception must not leave a destructor.
    std::error_code ec;
    // Make everything writable again so a test that removed permissions cannot leak files.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::error_code perm_ec;
        // Setting permissions follows symbolic links, so a link is skipped to leave its target,
        // perhaps outside this folder, unchanged.
        if (!it->is_symlink())
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, perm_ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace zub::test

// Private files on Linux: the umask for new files, chmod for folders that already exist.
#include "platform/private_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace zub::platform {

void keep_new_files_private() {
    ::umask(0077);
}

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(fmt::format("pasta privada {}: {}", folder.string(), std::strerror(errno)));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return fail(fmt::format("pasta privada {}: {}", folder.string(), std::strerror(errno)));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("{} não é uma pasta", folder.string()));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("a pasta {} é de outro usuário", folder.string()));
    if ((st.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return fail(fmt::format("pasta privada {}: {}", folder.string(), std::strerror(errno)));
    return {};
}

}  // namespace zub::platform

// Replacing a file on Linux: a temporary file in the target's folder, written whole and flushed,
// then renamed over the target (rename is atomic within one file system).
#include "platform/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace zub::platform {
namespace {

std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The file a symbolic link names, so the link itself stays a link.
std::filesystem::path resolved(const std::filesystem::path& target) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(target, ec)) return target;
    auto real = std::filesystem::weakly_canonical(target, ec);
    return ec ? target : real;
}

}  // namespace

Result<void> replace_file(const std::filesystem::path& chosen, std::string_view bytes) {
    const auto target = resolved(chosen);
    unsigned mode = user_file_mode();
    struct stat existing {};
    if (::stat(target.c_str(), &existing) == 0) {
        if (S_ISDIR(existing.st_mode)) return fail("o destino é uma pasta");
        mode = existing.st_mode & 07777;
    }

    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(errno_text("arquivo temporário"));
    auto give_up = [&](std::string_view what) {
        auto text = errno_text(what);
        ::close(fd);
        ::unlink(temp.c_str());
        return fail(std::move(text));
    };
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) return give_up("permissões");
    if (!write_all(fd, bytes)) return give_up("escrita");
    if (::fsync(fd) != 0) return give_up("fsync");
    if (::close(fd) != 0) {
        auto text = errno_text("close");
        ::unlink(temp.c_str());
        return fail(std::move(text));
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        auto text = errno_text("rename");
        ::unlink(temp.c_str());
        return fail(std::move(text));
    }
    // The rename itself reaches the disk with the folder's entry.
    const int dir = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace zub::platform

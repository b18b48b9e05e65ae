/*
 * Opens, creates, links and inspects files below a held folder descriptor. FolderBeneath resolves
 * relative paths from that descriptor, so renaming the folder doesn't redirect later calls. Opens
 * below it go through openat2 with flags that refuse symbolic links and any way out of the folder;
 * removing, linking and making entries use the *at calls on the same descriptor. OpenFile owns a
 * descriptor, closes it at the end of its life, and writes content, length and times through it.
 */
#include "platform/folder_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace zub::platform {
namespace {

std::unexpected<Error> failure(std::string_view what, std::string_view name, int error) {
    return fail(std::string(what) + " " + std::string(name) + ": " + std::strerror(error));
}

// Answers a descriptor, or -1 with errno set. An empty path means `dir` itself. The kernel refuses
// the whole path when any part is a symbolic link or leads above `dir`, so "../x" and "/x" both
// fail even if the target exists.
int open_beneath(int dir, std::string_view relative, std::uint64_t flags, std::uint64_t mode = 0) {
    std::string path(relative.empty() ? "." : relative);
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        // EAGAIN comes when a rename or mount elsewhere raced with resolving "..", so the lookup
        // is tried again.
        if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        return static_cast<int>(fd);
    }
}

// The parent part and the last component of a relative path ("a/b/c" → "a/b", "c").
std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
    auto slash = relative.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept {
    // Assigning to itself would otherwise close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

int OpenFile::release() {
    return std::exchange(fd_, -1);
}

Result<void> OpenFile::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // The kernel may take fewer bytes than offered: with 4 of 10 accepted, the next turn
        // offers the last 6. Zero accepted is an error, as looping on it might never end.
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("write", "", errno);
        if (n == 0) return fail("write: no byte accepted");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// pwrite leaves the file position alone, so a later `write_all` continues where it was. `offset`
// must advance by hand after each partial write.
Result<void> OpenFile::write_at(std::string_view bytes, std::int64_t offset) {
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failure("write", "", errno);
        if (n == 0) return fail("write: no byte accepted");
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return {};
}

Result<void> OpenFile::set_length(std::uint64_t length) {
    // off_t is signed: a larger length would turn negative in the cast.
    if (length > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return fail("ftruncate: too long");
    int r = ::ftruncate(fd_, static_cast<off_t>(length));
    while (r != 0 && errno == EINTR) r = ::ftruncate(fd_, static_cast<off_t>(length));
    if (r != 0) return failure("ftruncate", "", errno);
    return {};
}

Result<void> OpenFile::sync() {
    if (::fsync(fd_) != 0) return failure("fsync", "", errno);
    return {};
}

Result<void> OpenFile::rewind() {
    if (::lseek(fd_, 0, SEEK_SET) != 0) return failure("lseek", "", errno);
    return {};
}

Result<void> OpenFile::set_time(std::int64_t seconds, long nanoseconds) {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (::futimens(fd_, times) != 0) return failure("futimens", "", errno);
    return {};
}

Result<FolderBeneath> FolderBeneath::open(const std::filesystem::path& folder) {
    // O_NOFOLLOW covers only the last component; links earlier in this path are followed, unlike
    // in the opens beneath the folder.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failure("open", folder.string(), errno);
    return FolderBeneath(OpenFile(fd));
}

Result<FolderBeneath> FolderBeneath::folder(std::string_view relative) const {
    int fd = open_beneath(dir_.fd(), relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return failure("open", relative, errno);
    return FolderBeneath(OpenFile(fd));
}

// Creates one level at a time and steps into it, so "a//b/" makes "a", then "b" inside it, and
// skips the empty parts. Folders already there keep their mode. A file or link in the way passes
// mkdirat as EEXIST but fails when it is opened as a folder.
Result<FolderBeneath> FolderBeneath::make_folders(std::string_view relative) const {
    auto current = ZUB_TRY(folder(""));
    while (!relative.empty()) {
        auto slash = relative.find('/');
        std::string name(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        if (name.empty()) continue;
        if (::mkdirat(current.dir_.fd(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return failure("mkdir", name, errno);
        // The assignment closes the previous level's descriptor; `folder("")` above supplied a
        // separate one, so `dir_` stays open.
        current = ZUB_TRY(current.folder(name));
    }
    return current;
}

Result<OpenFile> FolderBeneath::create_file(std::string_view name, unsigned mode) const {
    std::string n(name);
    // O_EXCL below needs the name free. Removing the entry rather than truncating it also leaves
    // other hard links to the old file unchanged.
    if (::unlinkat(dir_.fd(), n.c_str(), 0) != 0 && errno != ENOENT) return failure("unlink", name, errno);
    int fd = open_beneath(dir_.fd(), n, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
    if (fd < 0) return failure("create", name, errno);
    // The mode asked for, whatever the process's mask.
    if (::fchmod(fd, mode) != 0) {
        int e = errno;
        ::close(fd);
        return failure("chmod", name, e);
    }
    return OpenFile(fd);
}

Result<void> FolderBeneath::make_link(std::string_view name, std::string_view target) const {
    std::string n(name), t(target);
    if (::unlinkat(dir_.fd(), n.c_str(), 0) != 0 && errno != ENOENT) return failure("unlink", name, errno);
    if (::symlinkat(t.c_str(), dir_.fd(), n.c_str()) != 0) return failure("symlink", name, errno);
    return {};
}

Result<void> FolderBeneath::hard_link(const FolderBeneath& from, std::string_view from_name,
                                      std::string_view name) const {
    std::string f(from_name), n(name);
    if (::unlinkat(dir_.fd(), n.c_str(), 0) != 0 && errno != ENOENT) return failure("unlink", name, errno);
    // Flags 0: a link named `from_name` would be linked itself, never followed.
    if (::linkat(from.dir_.fd(), f.c_str(), dir_.fd(), n.c_str(), 0) != 0) return failure("link", name, errno);
    return {};
}

Result<void> FolderBeneath::set_mode_and_time(std::string_view relative, unsigned mode, std::int64_t seconds,
                                              long nanoseconds) const {
    int fd = open_beneath(dir_.fd(), relative, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return failure("open", relative, errno);
    OpenFile file(fd);
    if (::fchmod(fd, mode) != 0) return failure("chmod", relative, errno);
    return file.set_time(seconds, nanoseconds);
}

// Only the parent goes through `open_beneath`; the last component is examined without being
// opened, so a link is reported as a link and an unreadable file still has a kind. For "a/b/c", a
// missing "a/b" gives absent, while a link or a file in its place gives other.
EntryKind FolderBeneath::kind_of(std::string_view relative) const {
    auto [parent, last] = split_last(relative);
    int fd = open_beneath(dir_.fd(), parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) return errno == ENOENT ? EntryKind::absent : EntryKind::other;
    OpenFile dir(fd);
    struct stat st {};
    std::string name(last);
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EntryKind::absent : EntryKind::other;
    if (S_ISREG(st.st_mode)) return EntryKind::regular;
    if (S_ISDIR(st.st_mode)) return EntryKind::folder;
    if (S_ISLNK(st.st_mode)) return EntryKind::link;
    return EntryKind::other;
}

// O_PATH needs no read permission on the file, and the descriptor can't be used to read it. Only
// the owner's execute bit counts: 0700 passes, 0655 doesn't.
Result<OpenFile> FolderBeneath::open_program(std::string_view relative) const {
    int fd = open_beneath(dir_.fd(), relative, O_PATH | O_NOFOLLOW);
    if (fd < 0) return failure("open", relative, errno);
    OpenFile file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failure("stat", relative, errno);
    if (!S_ISREG(st.st_mode)) return fail(std::string(relative) + ": not a regular file");
    if ((st.st_mode & S_IXUSR) == 0) return fail(std::string(relative) + ": not executable");
    return file;
}

Result<OpenFile> FolderBeneath::open_regular(std::string_view relative) const {
    int fd = open_beneath(dir_.fd(), relative, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return failure("open", relative, errno);
    OpenFile file(fd);
    struct stat st {};
    // Asking the descriptor, not the path, makes the check hold for the very file that is
    // returned.
    if (::fstat(fd, &st) != 0) return failure("stat", relative, errno);
    if (!S_ISREG(st.st_mode)) return fail(std::string(relative) + ": not a regular file");
    return file;
}

bool is_owner_executable_file(const std::filesystem::path& folder, std::string_view name) {
    auto dir = FolderBeneath::open(folder);
    return dir && dir->open_program(name).has_value();
}

// False also covers a missing folder and a file this process may not read, since `open_regular`
// opens it for reading.
bool is_regular_file_nofollow(const std::filesystem::path& folder, std::string_view name) {
    auto dir = FolderBeneath::open(folder);
    return dir && dir->open_regular(name).has_value();
}

}  // namespace zub::platform

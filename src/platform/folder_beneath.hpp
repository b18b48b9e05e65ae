#pragma once
// A folder whose every path is resolved beneath it without following symbolic links (Linux:
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, creation with O_NOFOLLOW / O_EXCL): what
// unpacks outside code (plugin engine packages) and checks the files it will run.
//
//     auto root = ZUB_TRY(FolderBeneath::open(staging));
//     auto sub = ZUB_TRY(root.make_folders("bin/x"));        // "bin" then "x", each beneath
//     auto file = ZUB_TRY(sub.create_file("engine", 0755));  // never through a link
//
// Every call blocks on the file system; one object belongs to one thread at a time. Failures
// carry the system's error text and the path's name.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace zub::platform {

/// An open file descriptor, closed when dropped.
class OpenFile {
public:
    OpenFile() = default;
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    int fd() const { return fd_; }
    int release();
    /// Writes every byte (repeating partial writes); a write that accepts nothing fails.
    Result<void> write_all(std::string_view bytes);
    /// Writes every byte at `offset` (sparse entries).
    Result<void> write_at(std::string_view bytes, std::int64_t offset);
    /// Makes the file exactly `length` bytes long (a hole where it grows).
    Result<void> set_length(std::uint64_t length);
    /// Flushes the file to the disk.
    Result<void> sync();
    /// Back to the first byte.
    Result<void> rewind();
    /// Sets the modification (and access) time.
    Result<void> set_time(std::int64_t seconds, long nanoseconds);

private:
    int fd_ = -1;
};

/// What a name beneath a folder is, looked at without following a link.
enum class EntryKind { absent, regular, folder, link, other };

class FolderBeneath {
public:
    /// Opens `folder` itself (which must be a folder, not a link to one).
    static Result<FolderBeneath> open(const std::filesystem::path& folder);
    FolderBeneath(FolderBeneath&& other) noexcept : dir_(std::move(other.dir_)) {}
    FolderBeneath& operator=(FolderBeneath&& other) noexcept = default;

    /// Opens the existing folder `relative` beneath this one.
    Result<FolderBeneath> folder(std::string_view relative) const;
    /// Creates each missing folder of `relative` (mode 0700) and opens the last; a component
    /// that is a link or a file fails. The empty path opens this folder again.
    Result<FolderBeneath> make_folders(std::string_view relative) const;
    /// Creates the file `name` (one component) with `mode`, exclusively: an existing file of
    /// that name is removed first; an existing folder fails. Open for reading and writing.
    Result<OpenFile> create_file(std::string_view name, unsigned mode) const;
    /// Creates the symbolic link `name` → `target` (stored as given).
    Result<void> make_link(std::string_view name, std::string_view target) const;
    /// Makes `name` a hard link to `from_name` of `from` (an existing file of `name` is removed).
    Result<void> hard_link(const FolderBeneath& from, std::string_view from_name, std::string_view name) const;
    /// Sets the mode and modification time of the entry `relative` (a folder or a file).
    Result<void> set_mode_and_time(std::string_view relative, unsigned mode, std::int64_t seconds,
                                   long nanoseconds) const;
    /// What `relative` is (links are not followed, nor climbed through).
    EntryKind kind_of(std::string_view relative) const;
    /// Opens the regular file `relative` for running it (O_PATH, O_NOFOLLOW): fails when it is
    /// not a regular file its owner may execute.
    Result<OpenFile> open_program(std::string_view relative) const;
    /// Opens the regular file `relative` for reading (O_NOFOLLOW); fails when it is not one.
    Result<OpenFile> open_regular(std::string_view relative) const;

private:
    explicit FolderBeneath(OpenFile dir) : dir_(std::move(dir)) {}
    OpenFile dir_;
};

/// True when `folder` holds a regular file `name` whose owner may execute it, looked at with
/// O_NOFOLLOW (a link named like it does not count). Never fails.
bool is_owner_executable_file(const std::filesystem::path& folder, std::string_view name);
/// True when `folder` holds a regular file `name` (O_NOFOLLOW). Never fails.
bool is_regular_file_nofollow(const std::filesystem::path& folder, std::string_view name);

}  // namespace zub::platform

/*
 * Builds gzip-compressed tars in memory with libarchive, from described entries or from the
 * regular files of a folder. Both ways open the same writer, whose callback appends the compressed
 * bytes to a local string, and write a header and then its data for one entry after another. The
 * string is complete only after archive_write_close, which writes the end of the tar and of the
 * gzip stream. The folder way also asks which regions of a file hold data, so that sparse files
 * stay sparse.
 */
#include "support/tar_builder.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace zub::test {
namespace {

// A pax .tar.gz writer that appends what it writes to `out` (which must outlive it).
archive* open_tar_gz_writer(std::string& out) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    // The restricted pax format adds extended headers only where a plain ustar header cannot hold
    // the entry.
    archive_write_set_format_pax_restricted(a);
    // A last block of 1 byte means no padding, so the output ends where the gzip stream ends.
    archive_write_set_bytes_in_last_block(a, 1);
    auto write = [](archive*, void* client, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buffer), length);
        // Reporting the full length tells libarchive that nothing is left to write from this
        // buffer.
        return static_cast<la_ssize_t>(length);
    };
    if (archive_write_open(a, &out, nullptr, write, nullptr) != ARCHIVE_OK)
        throw std::runtime_error("archive_write_open");
    return a;
}

}  // namespace

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
    std::string out;
    archive* a = open_tar_gz_writer(out);
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        // A fixed time keeps the entries' headers independent of when the test runs.
        archive_entry_set_mtime(entry, 1'700'000'000, 0);
        switch (e.type) {
            case TarEntry::Type::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // The size goes into the header, ahead of the data, so it must be known here.
                archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
                break;
            case TarEntry::Type::folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                break;
            case TarEntry::Type::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, e.target.c_str());
                break;
            case TarEntry::Type::hardlink:
                // A hard link is a regular entry that names its target. Its size is 0 because the
                // bytes belong to the target's entry, and no data follows.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, e.target.c_str());
                archive_entry_set_size(entry, 0);
                break;
            case TarEntry::Type::fifo:
                archive_entry_set_filetype(entry, AE_IFIFO);
                break;
            case TarEntry::Type::char_device:
                archive_entry_set_filetype(entry, AE_IFCHR);
                archive_entry_set_rdevmajor(entry, 1);
                archive_entry_set_rdevminor(entry, 3);
                break;
        }
        archive_entry_set_perm(entry, e.mode);
        // Any result but ARCHIVE_OK throws, so an entry that libarchive accepts only with a
        // warning is refused too.
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        if (e.type == TarEntry::Type::file && !e.content.empty())
            archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

std::string make_tar_gz_of_folder(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) files.push_back(e.path());
    // Directory iteration has no specified order; sorting gives the same entry order on every run.
    std::sort(files.begin(), files.end());

    std::string out;
    archive* disk = archive_read_disk_new();
    archive* a = open_tar_gz_writer(out);
    const std::string zeros(64 * 1024, '\0');
    std::string buffer;
    for (const auto& path : files) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open " + path.string());
        archive_entry* entry = archive_entry_new();
        // The source path is where libarchive reads the metadata from; the pathname is the
        // relative name stored in the archive.
        archive_entry_copy_sourcepath(entry, path.c_str());
        archive_entry_set_pathname(entry, std::filesystem::relative(path, folder).c_str());
        // Fills the status and, as for bsdtar, the file's data regions (SEEK_DATA / SEEK_HOLE).
        if (archive_read_disk_entry_from_file(disk, entry, fd, nullptr) != ARCHIVE_OK)
            throw std::runtime_error(archive_error_string(disk));
        const auto size = archive_entry_size(entry);
        std::vector<std::pair<la_int64_t, la_int64_t>> regions;
        // No sparse entries means no hole was reported, so the whole file becomes one region. For
        // an empty file that region is (0, 0) and writes nothing.
        if (archive_entry_sparse_reset(entry) > 0) {
            la_int64_t offset = 0, length = 0;
            while (archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK)
                regions.emplace_back(offset, length);
        } else {
            regions.emplace_back(0, size);
        }
        if (archive_write_header(a, entry) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
        // The writer takes the whole file in order and drops what falls in a hole, so holes are
        // handed over as zeros, as bsdtar does.
        la_int64_t done = 0;
        // Sends zeros from `done` up to `end`, at most 64 KiB at a time, and nothing when `done`
        // is already there. For a 204800-byte file with one region (131072, 65536), it first sends
        // two full blocks of zeros; the region moves `done` to 196608, and the last call sends
        // 8192 more.
        auto fill_to = [&](la_int64_t end) {
            while (done < end) {
                auto n = static_cast<std::size_t>(std::min<la_int64_t>(end - done, zeros.size()));
                archive_write_data(a, zeros.data(), n);
                done += static_cast<la_int64_t>(n);
            }
        };
        // The pair is copied, so moving offset and length along leaves the list untouched.
        for (auto [offset, length] : regions) {
            fill_to(offset);
            while (length > 0) {
                buffer.resize(static_cast<std::size_t>(std::min<la_int64_t>(length, 1 << 20)));
                // pread takes its own offset, so the descriptor's position does not matter. A
                // short read only moves offset and length, and the loop asks for the rest.
                auto n = ::pread(fd, buffer.data(), buffer.size(), offset);
                // Zero here means the file ended before its region did, so the size already
                // written in the header could not be met.
                if (n <= 0) throw std::runtime_error("read " + path.string());
                archive_write_data(a, buffer.data(), static_cast<std::size_t>(n));
                offset += n;
                length -= n;
                done = offset;
            }
        }
        // Covers a hole at the end of the file, which no region follows.
        fill_to(size);
        archive_entry_free(entry);
        ::close(fd);
    }
    archive_write_close(a);
    archive_write_free(a);
    archive_read_free(disk);
    return out;
}

}  // namespace zub::test

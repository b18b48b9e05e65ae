#pragma once
// Engine packages made inside a test with libarchive's writer: a gzip-compressed tar of any
// entries (files, folders, symbolic and hard links, devices, FIFOs; any name and mode).
#include <filesystem>
#include <string>
#include <vector>

namespace zub::test {

struct TarEntry {
    enum class Type { file, folder, symlink, hardlink, fifo, char_device };
    Type type = Type::file;
    std::string path;
    std::string content;  ///< a file's bytes
    unsigned mode = 0755;
    std::string target;  ///< a link's target

    static TarEntry file(std::string path, std::string content, unsigned mode = 0755) {
        return TarEntry{Type::file, std::move(path), std::move(content), mode, {}};
    }
    static TarEntry folder(std::string path, unsigned mode = 0755) {
        return TarEntry{Type::folder, std::move(path), {}, mode, {}};
    }
    static TarEntry symlink(std::string path, std::string target) {
        return TarEntry{Type::symlink, std::move(path), {}, 0777, std::move(target)};
    }
    static TarEntry hardlink(std::string path, std::string target) {
        return TarEntry{Type::hardlink, std::move(path), {}, 0644, std::move(target)};
    }
};

/// The .tar.gz bytes of `entries`, in order.
std::string make_tar_gz(const std::vector<TarEntry>& entries);

/// The .tar.gz bytes of the regular files under `folder` (names relative to it, in name order),
/// read from the disk and written as bsdtar does: the holes libarchive finds in a file are stored
/// as holes (pax sparse entries), only the data between them as bytes.
std::string make_tar_gz_of_folder(const std::filesystem::path& folder);

}  // namespace zub::test

#pragma once
// ZIP packages for the attachment tests, written with libzip in memory, and the byte patches
// that make hostile ones out of them (another compression method, the encryption flag, a wrong
// CRC or declared size) by rewriting an entry's local and central headers alike.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zub::test {

struct ZipEntry {
    std::string name;
    std::string bytes;
    bool stored = false;  ///< stored instead of deflated
};

/// The archive holding `entries` in order; the same entries give the same bytes (every entry
/// carries one fixed time).
std::string build_zip(const std::vector<ZipEntry>& entries);

/// Which header field of an entry to overwrite.
enum class ZipField {
    method,        ///< compression method (2 bytes)
    flags,         ///< general purpose flags (2 bytes)
    crc,           ///< CRC-32 (4 bytes)
    uncompressed,  ///< declared uncompressed size (4 bytes)
};

/// `zip` with the field of entry `name` set to `value` in both of its headers.
std::string patch_zip(std::string zip, const std::string& name, ZipField field, std::uint32_t value);

}  // namespace zub::test

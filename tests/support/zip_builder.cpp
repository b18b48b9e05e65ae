/*
 * Builds zip archives in memory with libzip and then overwrites single header fields in the
 * finished bytes. The two steps are separate: build_zip yields a consistent archive, and patch_zip
 * scans such bytes for the two headers of one entry and changes the field in both, leaving the
 * data and the other fields as they were.
 */
#include "support/zip_builder.hpp"

#include <zip.h>

#include <stdexcept>

namespace zub::test {
namespace {
constexpr time_t kEntryTime = 1'700'000'000;  // 2023-11-14
}  // namespace

std::string build_zip(const std::vector<ZipEntry>& entries) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (buffer == nullptr) throw std::runtime_error("zip buffer");
    // zip_close drops the archive's own reference to the source; this extra one keeps the written
    // bytes readable until zip_source_free below.
    zip_source_keep(buffer);
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (archive == nullptr) throw std::runtime_error("zip open");
    for (const auto& e : entries) {
        // The 0 leaves the bytes owned by the caller. They are read when zip_close compresses
        // them, so entries must stay alive and unchanged until then.
        zip_source_t* data = zip_source_buffer(archive, e.bytes.data(), e.bytes.size(), 0);
        auto index = zip_file_add(archive, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
        if (index < 0) throw std::runtime_error("zip add " + e.name);
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 0);
        // One fixed time for every entry: the same entries always make the same bytes.
        zip_file_set_mtime(archive, static_cast<zip_uint64_t>(index), kEntryTime, 0);
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip close");
    std::string out;
    zip_source_open(buffer);
    zip_source_seek(buffer, 0, SEEK_END);
    auto size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    out.resize(static_cast<std::size_t>(size));
    zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    zip_error_fini(&error);
    return out;
}

namespace {

void put(std::string& zip, std::size_t at, std::uint32_t value, int width) {
    // Little-endian, as zip headers are: 0x0102 with width 2 becomes the bytes 02 01.
    for (int i = 0; i < width; ++i)
        zip[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint16_t u16(const std::string& zip, std::size_t at) {
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended into the
    // other half.
    return static_cast<std::uint16_t>(static_cast<unsigned char>(zip[at]) |
                                      (static_cast<unsigned char>(zip[at + 1]) << 8));
}

}  // namespace

std::string patch_zip(std::string zip, const std::string& name, ZipField field, std::uint32_t value) {
    // Offsets in the local header (PK 3 4, name at 30) and the central header (PK 1 2, name at 46).
    struct Where {
        std::size_t local, central;
        int width;
    };
    Where where{};
    switch (field) {
        case ZipField::flags:
            where = {6, 8, 2};
            break;
        case ZipField::method:
            where = {8, 10, 2};
            break;
        case ZipField::crc:
            where = {14, 16, 4};
            break;
        case ZipField::uncompressed:
            where = {22, 24, 4};
            break;
    }
    int patched = 0;
    // The 46 bytes of a fixed central header must fit, which keeps both u16 reads inside the
    // string; compare shortens a name that would run past the end.
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        if (zip.compare(at, 4, "PK\x03\x04") == 0 && u16(zip, at + 26) == name.size() &&
            zip.compare(at + 30, name.size(), name) == 0) {
            put(zip, at + where.local, value, where.width);
            ++patched;
        } else if (zip.compare(at, 4, "PK\x01\x02") == 0 && u16(zip, at + 28) == name.size() &&
                   zip.compare(at + 46, name.size(), name) == 0) {
            put(zip, at + where.central, value, where.width);
            ++patched;
        }
    }
    // One local and one central header make 2. An unknown name gives 0 and a name held twice gives
    // 4, and both throw.
    if (patched != 2) throw std::runtime_error("zip patch: entry headers not found for " + name);
    return zip;
}

}  // namespace zub::test

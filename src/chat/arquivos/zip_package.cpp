/*
 * Opens a ZIP package held in memory and hands out its entries as checked UTF-8 text. Opening
 * validates the archive and caps its entry count; reading looks an entry up by name, checks its
 * declared metadata, then inflates it and verifies the result. Reads and explicit charges add to
 * one running total of inflated bytes, which bounds what a package may cost as a whole.
 */
#include "chat/arquivos/zip_package.hpp"

#include <zip.h>

#include "chat/arquivos/limits.hpp"
#include "lib/text.hpp"

namespace zub::chat::arquivos {

struct ZipPackage::Impl {
    zip_t* archive = nullptr;
    std::uint64_t inflated = 0;
    ~Impl() {
        if (archive != nullptr) zip_discard(archive);
    }
};

ZipPackage::ZipPackage(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it. A
// moved-from package holds no Impl, and the methods dereference it unchecked.
ZipPackage::ZipPackage(ZipPackage&&) noexcept = default;
ZipPackage& ZipPackage::operator=(ZipPackage&&) noexcept = default;
ZipPackage::~ZipPackage() = default;

FileResult<ZipPackage> ZipPackage::open(std::string_view bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // The source borrows the bytes (freep = 0): the caller keeps them alive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (source == nullptr) {
        zip_error_fini(&error);
        return std::unexpected(FileError::quebrado);
    }
    auto impl = std::make_unique<Impl>();
    // ZIP_CHECKCONS compares the central directory with the local headers, so a damaged
    // archive is refused here rather than half-way through a part.
    impl->archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    zip_error_fini(&error);
    if (impl->archive == nullptr) {
        // The archive takes over the source only when opening succeeds; after a failure it still
        // has to be freed here.
        zip_source_free(source);
        return std::unexpected(FileError::quebrado);
    }
    auto count = zip_get_num_entries(impl->archive, 0);
    // From here on an early return needs no cleanup: Impl's destructor discards the archive.
    if (count < 0) return std::unexpected(FileError::quebrado);
    if (static_cast<std::uint64_t>(count) > kMaxPackageEntries) return std::unexpected(FileError::grande);
    return ZipPackage(std::move(impl));
}

FileResult<void> ZipPackage::charge(std::uint64_t bytes) {
    // Added before the check, so a refused charge stays in the total.
    impl_->inflated += bytes;
    if (impl_->inflated > kMaxPackageInflated) return std::unexpected(FileError::grande);
    return {};
}

// A missing entry is an empty optional, not an error, so the caller decides whether the part was
// required.
FileResult<std::optional<std::string>> ZipPackage::read(std::string_view name) {
    const std::string key(name);
    zip_int64_t index = zip_name_locate(impl_->archive, key.c_str(), ZIP_FL_ENC_RAW);
    if (index < 0) return std::optional<std::string>{};

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(impl_->archive, static_cast<zip_uint64_t>(index), 0, &st) != 0)
        return std::unexpected(FileError::quebrado);
    const auto needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    // libzip fills only the fields flagged in valid; the checks below must not rely on the others.
    if ((st.valid & needed) != needed) return std::unexpected(FileError::quebrado);
    if (st.encryption_method != ZIP_EM_NONE) return std::unexpected(FileError::quebrado);
    if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) return std::unexpected(FileError::quebrado);
    // Both size limits are tested before the buffer is allocated, so a huge declared size costs no
    // memory.
    if (st.size > kMaxEntryBytes) return std::unexpected(FileError::grande);
    if (impl_->inflated + st.size > kMaxPackageInflated) return std::unexpected(FileError::grande);

    zip_file_t* file = zip_fopen_index(impl_->archive, static_cast<zip_uint64_t>(index), 0);
    if (file == nullptr) return std::unexpected(FileError::quebrado);
    std::string text;
    // With 5 bytes declared the buffer holds 6: an entry giving 6 or only 3 is refused below, and
    // one giving 5 passes.
    text.resize(static_cast<std::size_t>(st.size) + 1);
    // libzip hands out whatever the deflate stream holds, also past the declared size: the
    // loop asks for one byte more than declared and refuses the entry when it gets it.
    std::uint64_t got = 0;
    bool failed = false;
    while (got < st.size + 1) {
        auto n = zip_fread(file, text.data() + got, st.size + 1 - got);
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    // zip_fclose reports the CRC check of an entry read to its end.
    bool closed_ok = zip_fclose(file) == 0;
    if (failed || got != st.size || !closed_ok) return std::unexpected(FileError::quebrado);
    text.resize(static_cast<std::size_t>(got));
    // Counted per read, so reading the same entry twice charges it twice.
    impl_->inflated += got;
    if (!is_utf8(text)) return std::unexpected(FileError::quebrado);
    return std::optional<std::string>(std::move(text));
}

// Names come in archive index order as raw bytes, the same form read looks up.
std::vector<std::string> ZipPackage::names() const {
    std::vector<std::string> out;
    auto count = zip_get_num_entries(impl_->archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* n = zip_get_name(impl_->archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        if (n != nullptr) out.emplace_back(n);
    }
    return out;
}

}  // namespace zub::chat::arquivos

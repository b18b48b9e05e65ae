#pragma once
// ZipPackage: a ZIP archive read from bytes in memory (libzip). Only stored and deflate entries
// without encryption are read; each entry is checked against its CRC-32 and never read past its
// declared size, which may not exceed kMaxEntryBytes. The package refuses more than
// kMaxPackageEntries entries and more than kMaxPackageInflated bytes read in all (every reading
// counts, also of a part read before). Not thread-safe: one package, one thread.
//
//     auto package = ZUB_TRY(ZipPackage::open(bytes));
//     auto part = ZUB_TRY(package.read("word/document.xml"));  // none: no such entry
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/arquivos/file_error.hpp"

namespace zub::chat::arquivos {

class ZipPackage {
public:
    /// Opens `bytes` (which must outlive the package); quebrado for anything that is not a
    /// readable ZIP archive, grande for too many entries.
    static FileResult<ZipPackage> open(std::string_view bytes);
    ZipPackage(ZipPackage&&) noexcept;
    ZipPackage& operator=(ZipPackage&&) noexcept;
    ~ZipPackage();

    /// The entry of exactly that name (letter case counts) as UTF-8 text; none when absent.
    /// quebrado: encrypted, another compression method, a read or CRC failure, more bytes than
    /// declared, not UTF-8. grande: declared above kMaxEntryBytes, or the package's budget spent.
    FileResult<std::optional<std::string>> read(std::string_view name);
    /// Charges `bytes` to the package's budget as if they had been inflated again (a part that is
    /// used a second time from a cache); grande when the budget is spent.
    FileResult<void> charge(std::uint64_t bytes);
    /// The names of every entry, in archive order.
    std::vector<std::string> names() const;

private:
    struct Impl;
    explicit ZipPackage(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace zub::chat::arquivos

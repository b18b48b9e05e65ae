#pragma once
// The bounds every reader of an attached file keeps, whatever the file claims.
#include <cstdint>

namespace zub::chat::arquivos {

/// The characters of a document's cleaned text that the app keeps: a PDF reader stops turning
/// pages once it has surely read more.
inline constexpr std::uint64_t kKeptTextChars = 40'000;
/// One entry of an Office package, as declared and as read.
inline constexpr std::uint64_t kMaxEntryBytes = 104'857'600;
/// The entries of one package.
inline constexpr std::uint64_t kMaxPackageEntries = 10'000;
/// All the bytes a package's parts inflate to, each reading of a part counted.
inline constexpr std::uint64_t kMaxPackageInflated = 256ull * 1024 * 1024;
/// A spreadsheet stops adding sheets past this many characters of text...
inline constexpr std::uint64_t kSheetStopChars = 40'000;
/// ...and stops adding rows to a sheet once its text reaches this many bytes.
inline constexpr std::uint64_t kSheetStopBytes = 160'000;

}  // namespace zub::chat::arquivos

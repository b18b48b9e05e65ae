#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zub {

/// The size of the excerpts that quote outside text in logs and error texts.
inline constexpr std::size_t kExcerptBytes = 300;

/// The first `n` characters (Unicode scalar values) of UTF-8 `text`; never splits a character,
/// appends nothing. n = 0 gives "". An invalid byte counts as one character.
std::string take_chars(std::string_view text, std::size_t n);

/// Number of characters (Unicode scalar values) in UTF-8 `text`.
std::size_t count_chars(std::string_view text);

/// The Unicode canonical composition (NFC, ICU) of UTF-8 `text`; text that is already composed
/// (or not valid UTF-8, which is left alone) comes back unchanged.
std::string to_nfc(std::string_view text);

/// Composes `text` to NFC (so "a" + U+0303 is the letter ã), then replaces the accented lower-case
/// Latin-1 letters à-ä, ç, è-ë, ì-ï, ñ, ò-ö, ù-ü by their ASCII letter; every other character (å, æ, ø, upper case,
/// other scripts) is copied unchanged. Expects lower-cased text and does not lower-case itself.
std::string fold_accents(std::string_view text);

/// The full Unicode lower-case form of UTF-8 `text` (ICU, root locale); none when `text` is not
/// valid UTF-8.
std::optional<std::string> to_lower_unicode(std::string_view text);

/// `bytes` as valid UTF-8: each maximal invalid subsequence becomes one U+FFFD.
std::string utf8_lossy(std::string_view bytes);

/// A short, printable piece of outside text for a log line or an error text: at most
/// `max_bytes` bytes of `bytes`, cut on a character boundary, invalid UTF-8 replaced by U+FFFD,
/// and "…" appended when something was cut.
std::string excerpt(std::string_view bytes, std::size_t max_bytes = kExcerptBytes);

/// True when `bytes` is well-formed UTF-8 throughout (no overlong forms, surrogates or code
/// points past U+10FFFF).
bool is_utf8(std::string_view bytes);

}  // namespace zub

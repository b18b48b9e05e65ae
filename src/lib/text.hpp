#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace zub {

/// The first `n` characters (Unicode scalar values) of UTF-8 `text`; never splits a character,
/// appends nothing. n = 0 gives "". An invalid byte counts as one character.
std::string take_chars(std::string_view text, std::size_t n);

/// Number of characters (Unicode scalar values) in UTF-8 `text`.
std::size_t count_chars(std::string_view text);

}  // namespace zub

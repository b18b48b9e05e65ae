#pragma once
// Unicode white space over UTF-8 text (the White_Space property, from ICU).
#include <string>
#include <string_view>
#include <vector>

namespace zub {

/// True for a code point with the White_Space property.
bool is_white_space(char32_t c);

/// `text` without white space at either end.
std::string_view trim_white_space(std::string_view text);

/// True when `text` is empty after trimming.
bool is_blank(std::string_view text);

/// The first white-space-separated word of `text` (empty when none) and the rest after it.
std::string_view first_word(std::string_view text);

/// Every run of white space collapsed into one blank, none at either end.
std::string collapse_white_space(std::string_view text);

/// Decodes the code point at text[i] (advancing i); invalid bytes decode as U+FFFD, one byte each.
char32_t next_code_point(std::string_view text, std::size_t& i);

}  // namespace zub

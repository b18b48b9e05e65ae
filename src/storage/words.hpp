#pragma once
// Small text helpers of the storage queries: Unicode white space, LIKE escaping, lower-casing and
// character slices. Pure functions; safe on any thread.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zub {

/// `text` with every backslash doubled, then a backslash before every percent sign and every
/// underscore: the result matches itself literally in a LIKE pattern with ESCAPE '\'.
std::string escape_like(std::string_view text);

/// The characters of `text` from character index `start`, at most `count` of them (characters,
/// not bytes); a start past the end gives "".
std::string char_slice(std::string_view text, std::size_t start, std::size_t count);

}  // namespace zub

namespace zub::words {

/// `text` without Unicode white space (the White_Space property) at both ends.
std::string_view trim(std::string_view text);

/// `text` cut at every run of Unicode white space; empty pieces are skipped.
std::vector<std::string> split(std::string_view text);

/// Full Unicode lower-case mapping (locale independent). Invalid UTF-8 is kept byte for byte.
std::string lower(std::string_view text);

}  // namespace zub::words

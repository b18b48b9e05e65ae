#pragma once
// Canonical Base64 (RFC 4648): the standard alphabet with "=" padding and the URL-safe alphabet
// without padding. Decoding is strict: wrong length, stray characters, misplaced padding and
// non-zero trailing bits are refused, so every accepted text has exactly one byte string.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zub::base64 {

using Bytes = std::vector<std::uint8_t>;

/// Standard alphabet, padded with "=".
std::string encode(std::span<const std::uint8_t> bytes);
std::string encode(std::string_view bytes);
/// Standard alphabet, padding required; none when the text is not canonical.
std::optional<Bytes> decode(std::string_view text);
/// The number of bytes a standard padded text decodes to, from its length and padding alone (the
/// text is not checked: exact for a text `decode` accepts). Pure; no allocation.
std::size_t decoded_size(std::string_view text);

/// URL-safe alphabet ("-" and "_"), no padding.
std::string encode_url(std::span<const std::uint8_t> bytes);
std::string encode_url(std::string_view bytes);
/// URL-safe alphabet, padding refused; none when the text is not canonical.
std::optional<Bytes> decode_url(std::string_view text);

}  // namespace zub::base64

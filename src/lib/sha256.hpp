#pragma once
// SHA-256 (FIPS 180-4) of a byte string, as 64 lower-case hexadecimal digits.
#include <string>
#include <string_view>

namespace zub {

/// The digest of `bytes` in lower-case hexadecimal. Never fails; any thread.
std::string sha256_hex(std::string_view bytes);

}  // namespace zub

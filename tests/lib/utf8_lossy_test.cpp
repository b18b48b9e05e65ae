#include <gtest/gtest.h>

#include "lib/text.hpp"

namespace zub {
namespace {

TEST(Utf8Lossy, replaces_each_maximal_invalid_subpart_with_one_replacement_character) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"válido", "válido"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x82", r},  // truncated three-byte sequence: one replacement
        {"\xE2\x82"
         "x",
         r + "x"},
        {"\xC0\xAF", r + r},          // overlong lead bytes: one each
        {"\xED\xA0\x80", r + r + r},  // surrogate: each byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

}  // namespace
}  // namespace zub

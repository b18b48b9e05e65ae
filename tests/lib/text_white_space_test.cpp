#include <gtest/gtest.h>

#include "lib/text.hpp"

namespace zub {
namespace {

TEST(TrimWhiteSpace, removes_unicode_white_space_at_both_ends_only) {
    const std::pair<std::string, std::string> cases[] = {
        {"  Reuniões  ", "Reuniões"},
        {"\t\r\nata\r\n", "ata"},
        {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},  // U+00A0 and U+3000 are White_Space
        {"a  b", "a  b"},
        {"   ", ""},
        {"", ""},
        {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},  // U+200B is not White_Space
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_white_space(in), out) << in;
}

TEST(FirstWord, stops_at_the_first_white_space) {
    EXPECT_EQ(first_word("  abcdefgh mais palavras"), "abcdefgh");
    EXPECT_EQ(first_word("abc\xC2\xA0" "def"), "abc");
    EXPECT_EQ(first_word("só"), "só");
    EXPECT_EQ(first_word(" \t "), "");
}

TEST(Utf8Lossy, replaces_each_maximal_invalid_subpart_with_one_replacement_character) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"válido", "válido"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                       // truncated three-byte sequence: one replacement
        {"\xE2\x82" "x", r + "x"},
        {"\xC0\xAF", r + r},                   // overlong lead bytes: one each
        {"\xED\xA0\x80", r + r + r},           // surrogate: each byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(utf8_lossy(in), out);
}

}  // namespace
}  // namespace zub

#include <gtest/gtest.h>

#include "lib/text.hpp"

namespace zub {
namespace {

struct Case {
    std::string text;
    std::size_t n;
    std::string expected;
};

TEST(TakeChars, cuts_by_characters_never_bytes) {
    const Case cases[] = {
        {"reunião", 5, "reuni"},      // two-byte letter after the cut
        {"reunião", 6, "reuniã"},     // keeps the whole two-byte letter (7 bytes)
        {"casa", 10, "casa"},         // shorter text comes back whole
        {"qualquer", 0, ""},          // zero gives empty
        {"a\xF0\x9F\x98\x80" "b", 2, "a\xF0\x9F\x98\x80"},  // four-byte character kept whole
        {"", 3, ""},
        {"\xFF\xFEx", 2, "\xFF\xFE"},  // invalid bytes count one each
    };
    for (const auto& c : cases) EXPECT_EQ(take_chars(c.text, c.n), c.expected) << c.text << " @" << c.n;
}

TEST(TakeChars, five_letters_of_a_word_with_a_two_byte_letter_are_six_bytes) {
    EXPECT_EQ(take_chars("cafézin", 5).size(), 6u);
    EXPECT_EQ(count_chars("cafézin"), 7u);
}

}  // namespace
}  // namespace zub

#include <gtest/gtest.h>

#include <vector>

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
        {"reunião", 5, "reuni"},   // two-byte letter after the cut
        {"reunião", 6, "reuniã"},  // keeps the whole two-byte letter (7 bytes)
        {"casa", 10, "casa"},      // shorter text comes back whole
        {"qualquer", 0, ""},       // zero gives empty
        {"a\xF0\x9F\x98\x80"
         "b",
         2, "a\xF0\x9F\x98\x80"},  // four-byte character kept whole
        {"", 3, ""},
        {"\xFF\xFEx", 2, "\xFF\xFE"},  // invalid bytes count one each
    };
    for (const auto& c : cases) EXPECT_EQ(take_chars(c.text, c.n), c.expected) << c.text << " @" << c.n;
}

TEST(TakeChars, five_letters_of_a_word_with_a_two_byte_letter_are_six_bytes) {
    EXPECT_EQ(take_chars("cafézin", 5).size(), 6u);
    EXPECT_EQ(count_chars("cafézin"), 7u);
}

TEST(Excerpt, keeps_short_text_and_cuts_long_text_on_a_character_boundary) {
    struct Cut {
        std::string in;
        std::size_t max;
        std::string out;
    };
    for (const auto& c : std::vector<Cut>{
             {"abc", 5, "abc"},
             {"abcdef", 3, "abc\u2026"},
             {"a\xc3\xa9"
              "b",
              2, "a\u2026"},                                   // é would be split: cut before it
             {"\xe2\x82\xac\xe2\x82\xac", 4, "\u20ac\u2026"},  // € is three bytes
             {"a\xff"
              "b",
              5,
              "a\ufffd"
              "b"},  // invalid bytes replaced
             {std::string(1000, 'x'), kExcerptBytes, std::string(kExcerptBytes, 'x') + "\u2026"},
         }) {
        EXPECT_EQ(excerpt(c.in, c.max), c.out) << c.in.substr(0, 20);
    }
}

}  // namespace
}  // namespace zub

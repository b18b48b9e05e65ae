/*
 * Checks text helpers on literal inputs, without a store: LIKE escaping, splitting, trimming and
 * lowering of Unicode text, slicing by character, and speaker letters.
 */
#include <gtest/gtest.h>

#include "storage/speaker_labels.hpp"
#include "storage/words.hpp"

namespace zub {
namespace {

// The order matters: "50%" becomes "50\%", and doubling backslashes afterwards would make it
// "50\\%", where the percent sign is a wildcard again.
TEST(EscapeLike, doubles_backslashes_before_escaping_wildcards) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},       {"50%", "50\\%"},       {"a_b", "a\\_b"},
        {"c:\\dir", "c:\\\\dir"}, {"\\%_", "\\\\\\%\\_"}, {"ação", "ação"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(escape_like(in), out) << in;
}

TEST(Words, split_at_unicode_white_space_and_trim_both_ends) {
    EXPECT_EQ(words::split("  um\u00a0dois\n\ttrês\u2003 "), (std::vector<std::string>{"um", "dois", "três"}));
    EXPECT_TRUE(words::split(" \u3000 \n").empty());
    EXPECT_EQ(words::trim("\u00a0 p-1 \u2028"), "p-1");
    EXPECT_EQ(words::trim("   "), "");
}

TEST(Words, lower_uses_the_full_unicode_mapping) {
    EXPECT_EQ(words::lower("AÇÃO Ñandú ÆRØ"), "ação ñandú ærø");
    EXPECT_EQ(words::lower("İ"), "i\u0307");  // one upper-case letter, two lower-case characters
    // The literal is split because B is a hex digit and would otherwise be read as part of the
    // \xFF escape.
    EXPECT_EQ(words::lower("A\xFF"
                           "B"),
              "a\xFF"
              "b");  // invalid byte kept
}

TEST(CharSlice, counts_characters_not_bytes) {
    // The arguments are a start and a count: three characters from index 1. A start past the end
    // gives an empty string, and a count that is too large stops at the end.
    EXPECT_EQ(char_slice("ãéíõú", 1, 3), "éíõ");
    EXPECT_EQ(char_slice("ãé", 5, 3), "");
    EXPECT_EQ(char_slice("a😀b", 1, 1), "😀");
    EXPECT_EQ(char_slice("abc", 0, 100), "abc");
}

// There is no zero digit: after Z comes AA, not BA. One and two letters cover 26 + 676 = 702
// labels, numbers 0 to 701, so 702 is the first with three.
TEST(SpeakerLabel, runs_a_to_z_then_two_and_three_letters) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "A"}, {1, "B"}, {25, "Z"}, {26, "AA"}, {27, "AB"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"},
    };
    for (auto [n, label] : cases) EXPECT_EQ(speaker_label(n), label) << n;
}

}  // namespace
}  // namespace zub

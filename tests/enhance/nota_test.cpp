/*
 * Table tests for two string transforms on notes. nota_para_ia takes out ```lousa blocks and the
 * span, u and mark styling tags, leaving other markup alone; expandir_lousas puts the board's
 * text, looked up by key, where such a block stood. Each case is an input and its exact output,
 * with the case name printed on failure. One more test feeds megabytes of "<" so that a scan which
 * restarts at each sign would show up as a very slow run.
 */
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "enhance/contexto.hpp"

namespace zub::enhance {
namespace {

TEST(NotaParaIa, board_blocks_and_styling_tags_are_removed_and_everything_else_stays) {
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    std::vector<Case> cases{
        {"closed board between lines", "um\n```lousa\nabc12345\ndesenho\n```\ndois\n", "um\ndois\n"},
        {"fences with blanks around", "um\n  ```lousa  \nx\n ``` \ndois", "um\ndois"},
        {"unclosed board drops the rest", "um\n```lousa\nabc\ndois\n", "um\n"},
        {"kanban and other fences stay", "```kanban\nid: k\n```\n", "```kanban\nid: k\n```\n"},
        {"upper-case span with style", "a <SPAN Style=\"color:red\">b</SPAN> c", "a b c"},
        {"span with class keeps the opening", "<span class=\"x\">b</span>", "<span class=\"x\">b"},
        {"u and mark", "<u>x</u><mark >y</mark>", "xy"},
        {"lone less-than", "a < b e c > d", "a < b e c > d"},
        {"nested less-than", "<<u>x", "<x"},
        {"bold and links stay", "<b>x</b><br><a href=\"y\">z</a>", "<b>x</b><br><a href=\"y\">z</a>"},
        {"no closing bracket", "x <u", "x <u"},
        {"underline-like names stay", "<ul><li>x</li></ul>", "<ul><li>x</li></ul>"},
    };
    for (const auto& c : cases) EXPECT_EQ(nota_para_ia(c.input), c.expected) << c.name;
}

TEST(NotaParaIa, a_note_full_of_less_than_signs_is_read_once) {
    // Each "<" used to search the rest of the note for a ">": 4 MB of them took minutes.
    const std::string note(4 << 20, '<');
    EXPECT_EQ(nota_para_ia(note), note);
    std::string tagged;
    // Each round is a stray "<", a real tag, text and another stray "<". Only "<u>" goes, so
    // "<<u>x<" becomes "<x<" even where the next round's signs follow directly.
    for (int i = 0; i < 200'000; ++i) tagged += "<<u>x<";
    std::string expected;
    for (int i = 0; i < 200'000; ++i) expected += "<x<";
    EXPECT_EQ(nota_para_ia(tagged), expected);
}

// The key is the first word of the first non-blank line inside the fences: "abc12345 extra" looks
// up "abc12345", and the rest of the block is dropped.
TEST(ExpandirLousas, blocks_become_the_boards_text_by_their_key) {
    std::map<std::string, std::string> boards{{"abc12345", "texto da lousa"}};
    struct Case {
        std::string name;
        std::string input;
        std::string expected;
    };
    std::vector<Case> cases{
        {"known key", "a\n```lousa\n\nabc12345 extra\nmore\n```\nb\n", "a\ntexto da lousa\nb\n"},
        {"unknown key drops the block", "a\n```lousa\nzzz\n```\nb", "a\nb"},
        {"block closed before a key", "a\n```lousa\n  \n```\nb", "a\nb"},
        {"unclosed block drops the rest", "a\n```lousa\nabc12345\nb", "a\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(expandir_lousas(c.input, boards), c.expected) << c.name;
    std::string untouched = "a\n```lousa\nabc12345\n```\n";
    // With no boards at all the note comes back unchanged, unlike a key missing from a non-empty
    // map, which removes its block.
    EXPECT_EQ(expandir_lousas(untouched, {}), untouched);
}

}  // namespace
}  // namespace zub::enhance

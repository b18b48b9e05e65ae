/*
 * Tests how the ids of embedded boards are picked out of a text. A fence line naming the kind
 * opens a board, and the line right after it must hold the id, as its first word for lousa and
 * after "id:" for kanban. Boards are returned in order of appearance, and a repeated id is
 * returned once.
 */
#include <gtest/gtest.h>

#include "storage/board_fences.hpp"

namespace zub {
namespace {

using K = EmbeddedBoardKind;

struct Case {
    const char* what;
    std::string text;
    std::vector<EmbeddedBoard> expected;
};

TEST(EmbeddedBoards, reads_ids_by_the_fence_and_id_rules) {
    // These two sit on either side of the upper limit, as the seven and eight character cases do
    // for the lower one. An id is 8 to 64 ASCII letters or digits.
    const std::string id64(64, 'a');
    const std::string id65(65, 'a');
    // When an id appears under both kinds, the first fence decides the kind. White space around
    // the fence line and carriage returns are tolerated, but the kind itself must match exactly,
    // and a closing fence is not needed.
    const Case cases[] = {
        {"whiteboard id is the first word", "```lousa\nabcdefgh mais palavras\n```", {{K::lousa, "abcdefgh"}}},
        {"kanban id after id:", "```kanban\nid: 0123456789\n# Quadro\n```", {{K::kanban, "0123456789"}}},
        {"kanban id without a space", "```kanban\nid:Abc12345\n```", {{K::kanban, "Abc12345"}}},
        {"kanban line without the prefix", "```kanban\n0123456789\n```", {}},
        {"seven characters", "```lousa\nabcdefg\n```", {}},
        {"eight characters", "```lousa\nabcdefgh\n```", {{K::lousa, "abcdefgh"}}},
        {"sixty-four characters", "```lousa\n" + id64 + "\n```", {{K::lousa, id64}}},
        {"sixty-five characters", "```lousa\n" + id65 + "\n```", {}},
        {"hyphen", "```lousa\nabcd-efgh\n```", {}},
        {"underscore", "```kanban\nid: abcd_efgh\n```", {}},
        {"non-ascii letter", "```lousa\nabcdéfgh\n```", {}},
        {"capital in the kind", "```Lousa\nabcdefgh\n```", {}},
        {"space between backticks and kind", "``` lousa\nabcdefgh\n```", {}},
        {"spaces around the fence line", "  ```lousa \t\nabcdefgh\n", {{K::lousa, "abcdefgh"}}},
        {"carriage returns", "```kanban\r\nid: abcdefgh12\r\n```\r\n", {{K::kanban, "abcdefgh12"}}},
        {"kind with more text", "```lousa2\nabcdefgh\n", {}},
        {"fence at the end", "texto\n```lousa", {}},
        {"fence as id line opens nothing", "```lousa\n```kanban\nid: abcdefgh\n", {}},
        {"same id twice is one entry",
         "```lousa\nabcdefgh\n```\n```kanban\nid: abcdefgh\n```",
         {{K::lousa, "abcdefgh"}}},
        {"two boards in order",
         "intro\n```kanban\nid: kanban0001\n```\nmeio\n```lousa\nlousa00001\n```",
         {{K::kanban, "kanban0001"}, {K::lousa, "lousa00001"}}},
        {"last line without line feed", "```lousa\nabcdefgh", {{K::lousa, "abcdefgh"}}},
        {"empty text", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(embedded_boards(c.text), c.expected) << c.what;
}

// "bad" is too short, but its line is used up, and the next line opens a new fence. In the table
// above a kanban fence stands in the id position itself, so it is used up as a bad id and opens
// nothing.
TEST(EmbeddedBoards, an_invalid_id_line_is_consumed_and_scanning_goes_on_after_it) {
    auto found = embedded_boards("```lousa\nbad\n```lousa\nabcdefgh\n");
    EXPECT_EQ(found, (std::vector<EmbeddedBoard>{{K::lousa, "abcdefgh"}}));
}

}  // namespace
}  // namespace zub

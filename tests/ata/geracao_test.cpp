// The generation stream's splitter: whole blocks at "\n\n", bytes kept until a block is whole,
// and a cap on an unfinished block.
#include "ata/geracao.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zub::ata {
namespace {

using nlohmann::json;

// One splitter takes all the pieces, so a block cut between two of them is completed by a later
// feed, and the values pile up in arrival order.
std::vector<json> feed_all(const std::vector<std::string>& pieces) {
    GenerationSplitter splitter;
    std::vector<json> values;
    for (const auto& p : pieces) EXPECT_TRUE(splitter.feed(p, values));
    return values;
}

TEST(GenerationSplitter, cuts_whole_blocks_whatever_the_pieces) {
    const std::string stream = "data: {\"fase\":\"início\"}\n\nid: 3\ndata: [1,2]\n\n: comentário\n\ndata: \"fim\"\n\n";
    const std::vector<json> expected = {json{{"fase", "início"}}, json{1, 2}, json("fim")};
    // Size 1 puts the two newlines of a separator, and the two bytes of "í", in different feeds;
    // the last size hands over the whole stream at once. The id line and the comment block add no
    // value, so three are expected from four blocks.
    for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, stream.size()}) {
        std::vector<std::string> pieces;
        for (std::size_t at = 0; at < stream.size(); at += size) pieces.push_back(stream.substr(at, size));
        EXPECT_EQ(feed_all(pieces), expected) << size;
    }
}

TEST(GenerationSplitter, keeps_only_the_unfinished_tail_and_caps_it) {
    GenerationSplitter splitter;
    std::vector<json> values;
    EXPECT_TRUE(splitter.feed("data: 1\n\ndata: 2", values));
    EXPECT_EQ(values, std::vector<json>{1});
    EXPECT_EQ(splitter.pending(), std::string("data: 2").size());
    GenerationSplitter capped;
    // Exactly the cap is still accepted; the one byte after it makes feed return false.
    EXPECT_TRUE(capped.feed(std::string(kPendingBlockCap, 'x'), values));
    EXPECT_FALSE(capped.feed("y", values));
}

TEST(GenerationSplitter, invalid_bytes_are_replaced_and_bad_values_skipped) {
    std::vector<json> values;
    // A bad value does not stop the ones after it: the object followed by a stray brace, the empty
    // data and the 7 with a trailing broken byte are skipped, while the value with no space after
    // the colon and a carriage return at its end is kept.
    values_of_block("data: \"a\xff\"\ndata: {\"a\":1}{\ndata:\nevent: \xc3\ndata:{\"b\":2}\r\ndata: 7 \xff\n", values);
    EXPECT_EQ(values, (std::vector<json>{json("a\xef\xbf\xbd"), json{{"b", 2}}}));
}

}  // namespace
}  // namespace zub::ata

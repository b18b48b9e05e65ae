/*
 * Feeds bodies to an AiStream through take_chunk and checks what comes out: decoded events waiting
 * in the decoder's pending queue, counters, and a short sample of the body. Blocks are cut as soon
 * as their separator has arrived, and finish must be called after the last chunk to get an event
 * from a remainder without one. The central check is that the size of the chunks changes nothing.
 * Other tests cover the cap on an unfinished block, bad UTF-8, and the route built from a plugin
 * id.
 */
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "agents/ai_client.hpp"
#include "agents/sse_decoder.hpp"

namespace zub::agents {
namespace {

// Everything a feature can observe of a fed stream: the events in order and the counters.
struct Seen {
    std::vector<AiEvent> events;
    std::uint64_t bytes = 0, blocos = 0, reconhecidos = 0, deltas = 0, done = 0;
    std::string amostra;
    // Comparing all fields at once lets a single check cover events, counters and sample.
    bool operator==(const Seen&) const = default;
};

// The piece size must be above zero or the loop would not advance; the last piece may be shorter.
Seen feed_in_pieces(std::string_view body, std::size_t piece) {
    AiStream stream;
    Seen seen;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        EXPECT_TRUE(take_chunk(stream, body.substr(i, piece)));
        // Emptied after every piece, as a caller reading live would do, so the order across chunks
        // is checked too.
        while (!stream.decoder.pending().empty()) {
            seen.events.push_back(stream.decoder.pending().front());
            stream.decoder.pending().pop_front();
        }
    }
    // Comes before the counters are read, because a remainder that yields an event raises them.
    if (auto last = stream.decoder.finish()) seen.events.push_back(*last);
    seen.bytes = stream.bytes;
    seen.blocos = stream.blocos();
    seen.reconhecidos = stream.reconhecidos();
    seen.deltas = stream.deltas();
    seen.done = stream.done();
    seen.amostra = stream.amostra;
    return seen;
}

// Mixes both separators, a comment, broken JSON and multi-byte characters, and leaves the last
// block without its empty line so that only finish can deliver it.
const std::string kBody =
    "event: message\ndata: {\"type\":\"status\",\"phase\":\"pensando\"}\n\n"
    "data: {\"type\":\"delta\",\"text\":\"Olá, ação \xF0\x9F\x8E\x89 \xE2\x82\xAC\"}\r\n\r\n"
    ": comment\n\n"
    "data: {broken\n\n"
    "data: {\"type\":\"usage\",\"costUsd\":2}\n\n"
    "data: {\"type\":\"done\",\"text\":\"Olá, ação \xF0\x9F\x8E\x89 \xE2\x82\xAC\"}";

TEST(SseDecoder, one_byte_chunks_give_the_same_events_and_counters_as_the_whole_body) {
    Seen whole = feed_in_pieces(kBody, kBody.size());
    ASSERT_EQ(whole.events.size(), 4u);
    EXPECT_EQ(std::get<AiStatus>(whole.events[0]).phase, "pensando");
    EXPECT_EQ(std::get<AiDelta>(whole.events[1]).text, "Olá, ação \xF0\x9F\x8E\x89 \xE2\x82\xAC");
    EXPECT_EQ(std::get<AiUsage>(whole.events[2]).cost_usd, 2.0);
    EXPECT_EQ(std::get<AiDone>(whole.events[3]).text, "Olá, ação \xF0\x9F\x8E\x89 \xE2\x82\xAC");
    EXPECT_EQ(whole.blocos, 6u);  // five cut blocks + the remainder that yields an event
    EXPECT_EQ(whole.reconhecidos, 4u);
    EXPECT_EQ(whole.deltas, 1u);
    EXPECT_EQ(whole.done, 1u);
    EXPECT_EQ(whole.bytes, kBody.size());
    // Small pieces split separators and characters in the middle; 64 bytes also puts cuts at
    // places unrelated to either.
    for (std::size_t piece : {1u, 2u, 3u, 5u, 7u, 64u}) EXPECT_EQ(feed_in_pieces(kBody, piece), whole) << piece;
}

TEST(SseDecoder, blocks_are_cut_at_the_earlier_separator_and_handed_out_in_order) {
    AiStream stream;
    ASSERT_TRUE(
        take_chunk(stream,
                   "data: {\"type\":\"delta\",\"text\":\"a\"}\n\ndata: {\"type\":\"delta\",\"text\":\"b\"}\r\n\r\n"
                   "data: {\"type\":\"delta\",\"text\":\"c\"}\n\n"));
    ASSERT_EQ(stream.decoder.pending().size(), 3u);
    EXPECT_EQ(std::get<AiDelta>(stream.decoder.pending()[2]).text, "c");

    // "\n\n" inside a block ended by "\r\n\r\n" later: the earlier separator wins.
    AiStream mixed;
    ASSERT_TRUE(take_chunk(mixed, "data: {\"type\":\"done\",\"text\":\"x\"}\n\ndata: {\"type\":\"done\"}\r\n\r\nrest"));
    EXPECT_EQ(mixed.decoder.pending().size(), 2u);
    // The four bytes of "rest" wait for a separator.
    EXPECT_EQ(mixed.decoder.buffered(), 4u);
}

TEST(SseDecoder, a_blank_remainder_adds_nothing_and_broken_blocks_count_only_as_blocks) {
    AiStream stream;
    // After the two broken blocks "\n \n" is left over: the space keeps its line feeds apart, so
    // it is no separator, and finish must not count it as a third block.
    ASSERT_TRUE(take_chunk(stream, "data: nope\n\ndata: [1]\n\n\n \n"));
    EXPECT_TRUE(stream.decoder.pending().empty());
    EXPECT_EQ(stream.blocos(), 2u);
    EXPECT_FALSE(stream.decoder.finish());
    EXPECT_EQ(stream.blocos(), 2u);
    EXPECT_EQ(stream.reconhecidos(), 0u);
    EXPECT_GT(stream.bytes, 0u);
}

TEST(SseDecoder, a_block_that_never_ends_is_refused_past_the_cap) {
    AiStream stream;
    std::string piece(64 * 1024, 'x');
    bool ok = true;
    // The bound lets the total pass the cap by at least one byte and still ends the loop if no
    // piece is refused.
    for (std::size_t sent = 0; ok && sent <= kMaxPendingBlockBytes + piece.size(); sent += piece.size())
        ok = take_chunk(stream, piece);
    EXPECT_FALSE(ok);
}

TEST(SseDecoder, the_sample_keeps_the_first_400_characters_and_whole_characters) {
    {
        AiStream stream;
        take_chunk(stream, std::string(1000, 'a'));
        EXPECT_EQ(stream.amostra, std::string(400, 'a'));
    }
    {
        std::string two_byte;
        // 200 two-byte letters make 400 bytes, and the chunk sent afterwards adds nothing to the
        // sample.
        for (int i = 0; i < 200; ++i) two_byte += "\xC3\xA7";  // ç
        AiStream stream;
        take_chunk(stream, two_byte);
        take_chunk(stream, "more");
        EXPECT_EQ(stream.amostra, two_byte);
    }
    {
        AiStream stream;
        // The first two bytes of the character must be held until the third arrives, not replaced.
        take_chunk(stream, "a\xE2\x82");  // € split across chunks
        take_chunk(stream,
                   "\xAC"
                   "b");
        EXPECT_EQ(stream.amostra,
                  "a\xE2\x82\xAC"
                  "b");
    }
}

// Encoding the slashes keeps an id from adding segments. An id of ".." has no slash to encode and
// would name the parent, so it gets no route, and neither does an empty one.
TEST(AiRoutes, the_plugin_id_is_one_path_segment) {
    EXPECT_EQ(plugin_ai_route("meu-plugin"), "/plugins/meu-plugin/ia");
    EXPECT_EQ(plugin_ai_route("a/../../admin"), "/plugins/a%2F..%2F..%2Fadmin/ia");
    EXPECT_EQ(plugin_ai_route(".."), std::nullopt);
    EXPECT_EQ(plugin_ai_route(""), std::nullopt);
}

}  // namespace
}  // namespace zub::agents

namespace zub::agents {
namespace {

// FF gives one replacement character, but ED A0 80, a surrogate written as UTF-8, gives three, one
// for each byte. The event itself survives.
TEST(SseDecoder, bytes_that_are_not_utf8_become_replacement_characters) {
    AiStream stream;
    ASSERT_TRUE(take_chunk(stream,
                           "data: {\"type\":\"delta\",\"text\":\"a\xFF"
                           "b\xED\xA0\x80"
                           "c\"}\n\n"));
    ASSERT_EQ(stream.decoder.pending().size(), 1u);
    EXPECT_EQ(std::get<AiDelta>(stream.decoder.pending()[0]).text,
              "a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "c");
}

}  // namespace
}  // namespace zub::agents

// Tool-call messages renamed for the plugins' AI requests.
#include <gtest/gtest.h>

#include "chat/tool_calls.hpp"
#include "storage/meeting_search.hpp"

namespace zub::chat {
namespace {

using nlohmann::json;

// The second call has a number as id and an object as arguments, and the third is no object at
// all. Each still gives one entry, so the output keeps the length of the input.
TEST(ToolCalls, copy_strings_and_write_empty_text_for_anything_else) {
    auto out = chamadas_de_ferramenta({json{{"id", "c1"}, {"name", "buscar"}, {"arguments", "{\"q\":1}"}},
                                       json{{"id", 5}, {"name", "x"}, {"arguments", json{{"q", 1}}}}, json("texto")});
    ASSERT_EQ(out.size(), 3u);
    // Comparing the dumped text also pins the order of the keys.
    EXPECT_EQ(out[0].dump(), R"({"id":"c1","nome":"buscar","argumentos":"{\"q\":1}"})");
    EXPECT_EQ(out[1].dump(), R"({"id":"","nome":"x","argumentos":""})");
    EXPECT_EQ(out[2].dump(), R"({"id":"","nome":"","argumentos":""})");
}

// A missing key and a null value give the same empty text.
TEST(ToolResults, copy_strings_and_write_empty_text_for_anything_else) {
    auto out = resultados_de_ferramenta({json{{"content", "ok"}}, json{{"toolCallId", "c1"}, {"content", nullptr}}});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].dump(), R"({"chamada":"","texto":"ok"})");
    EXPECT_EQ(out[1].dump(), R"({"chamada":"c1","texto":""})");
}

// The word patterns of the accent-insensitive search: lower case, then folded.
TEST(WordPatterns, lower_and_fold_each_word) {
    // The percent signs let a LIKE search match the word anywhere in a text.
    EXPECT_EQ(search_pattern("Ação"), "%acao%");
    EXPECT_EQ(search_pattern("ÑANDU"), "%nandu%");
}

}  // namespace
}  // namespace zub::chat

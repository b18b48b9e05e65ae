/*
 * Checks how a user's text becomes a full-text query: it is cut into lower-case words, each quoted
 * and starred to match as a prefix, then joined by spaces or by OR.
 */
#include <gtest/gtest.h>

#include "storage/fts_query.hpp"

namespace zub {
namespace {

struct Case {
    std::string text;
    std::optional<std::string> expected;
};

TEST(FtsQuery, quotes_and_stars_every_word_of_the_text) {
    // Underscores and hyphens split words, repeated words stay, and the ninth word onwards is
    // dropped. A text without words gives no query at all.
    const Case cases[] = {
        {"Ata: revisão do Q3!", R"("ata"* "revisão"* "do"* "q3"*)"},
        {"fase_2 do plano-B", R"("fase"* "2"* "do"* "plano"* "b"*)"},
        {"ata e ata", R"("ata"* "e"* "ata"*)"},
        {"REUNIÃO Ação", R"("reunião"* "ação"*)"},
        {"2024", R"("2024"*)"},
        {"um dois tres quatro cinco seis sete oito nove dez",
         R"("um"* "dois"* "tres"* "quatro"* "cinco"* "seis"* "sete"* "oito"*)"},
        {"", std::nullopt},
        {"  ... !? -- \"\" ", std::nullopt},
        {"½ Ⅻ", R"("½"* "ⅻ"*)"},  // No and Nl are numeric
    };
    for (const auto& c : cases) EXPECT_EQ(fts_query(c.text), c.expected) << c.text;
}

TEST(FtsQuery, no_query_syntax_of_the_user_reaches_the_expression) {
    // Operators end up as quoted words, and the other query signs vanish as separators.
    const Case cases[] = {
        {R"(ata" OR "x)", R"("ata"* "or"* "x"*)"}, {"NOT ata AND b", R"("not"* "ata"* "and"* "b"*)"},
        {"texto:ata", R"("texto"* "ata"*)"},       {"NEAR(a b, 2)", R"("near"* "a"* "b"* "2"*)"},
        {"^ata* +b (c)", R"("ata"* "b"* "c"*)"},   {"{texto} : x", R"("texto"* "x"*)"},
    };
    for (const auto& c : cases) EXPECT_EQ(fts_query(c.text), c.expected) << c.text;
}

TEST(FtsQuery, any_form_joins_the_same_phrases_with_or) {
    EXPECT_EQ(fts_query_any("Contrato, prazo\"", 8), R"("contrato"* OR "prazo"*)");
    EXPECT_EQ(fts_query_any("a b c", 2), R"("a"* OR "b"*)");
    EXPECT_EQ(fts_query_any("!!", 8), std::nullopt);
}

TEST(FtsWords, lower_cases_with_the_full_mapping) {
    // The capital sigma that ends a word becomes ς, which a mapping letter by letter would not
    // give.
    EXPECT_EQ(fts_words("ΟΔΟΣ Straße", 8), (std::vector<std::string>{"οδος", "straße"}));
}

}  // namespace
}  // namespace zub

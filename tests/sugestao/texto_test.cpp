// The text rules of the classification suggestions: normalisation, word sets, similarity and
// e-mail domains.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sugestao/texto.hpp"

namespace zub::sugestao {
namespace {

// Each test feeds fixed inputs to one text function and compares the exact result, with no
// database or app behind it. Normalised text is lower-case words parted by single spaces, word
// sets are sorted lists without repeats, and similarity takes two such lists.
TEST(SugestaoTexto, normalisation_keeps_letters_and_digits_of_every_script) {
    struct Case {
        const char* in;
        const char* out;
    };
    // Runs of other characters become one space and the ends are trimmed: "  --ACME S.A.--  "
    // gives "acme s a".
    for (const auto& c : std::vector<Case>{
             {"Reunião de Alinhamento", "reuniao de alinhamento"},
             {"  --ACME S.A.--  ", "acme s a"},
             {"Çà é ñ ü Ö", "ca e n u o"},
             {"Q3/2024: orçamento!!", "q3 2024 orcamento"},
             {"a\u0303b", "ab"},                // a combining tilde composes first: ã → a
             {"ÅSE Ærø", "åse ærø"},            // lower-cased, not folded
             {"Москва Δέλτα", "москва δέλτα"},  // other scripts lower-case and stay
             {"日本 会議", "日本 会議"},
             {"İstanbul", "i stanbul"},  // full lower-casing adds a combining dot, a separator
             {"x\xff"
              "y",
              "x y"},  // an invalid byte separates
             {"", ""},
             {"?!", ""},
         }) {
        EXPECT_EQ(normalizar_texto(c.in), c.out) << c.in;
    }
}

TEST(SugestaoTexto, words_leave_out_short_stop_and_number_words) {
    struct Case {
        const char* in;
        std::vector<std::string> words;
    };
    // "Weekly ACME weekly" gives two words, sorted, with the repeat merged. "2024" is dropped as a
    // pure number, while "q3" and "2º" stay because they hold more than digits.
    for (const auto& c : std::vector<Case>{
             {"Reunião 2024 de", {}},
             {"Weekly ACME weekly", {"acme", "weekly"}},
             {"Call sobre o Teams com a Nós", {}},
             {"Planejamento Q3 e 2º trimestre", {"2º", "planejamento", "q3", "trimestre"}},
             {"x y zz", {"zz"}},
         }) {
        EXPECT_EQ(palavras_do_texto(c.in), c.words) << c.in;
    }
}

TEST(SugestaoTexto, similarity_is_the_jaccard_index) {
    EXPECT_DOUBLE_EQ(semelhanca_de_palavras({"a1", "b1"}, {"a1", "b1"}), 1.0);
    // One shared word out of three distinct ones gives 1/3.
    EXPECT_DOUBLE_EQ(semelhanca_de_palavras({"a1", "b1"}, {"a1", "c1"}), 1.0 / 3.0);
    EXPECT_DOUBLE_EQ(semelhanca_de_palavras({"a1"}, {"a1", "c1"}), 0.5);
    EXPECT_DOUBLE_EQ(semelhanca_de_palavras({}, {"a1"}), 0.0);
    // Two empty sets share nothing and have an empty union, so the result is fixed at 0 rather
    // than 0/0.
    EXPECT_DOUBLE_EQ(semelhanca_de_palavras({}, {}), 0.0);
}

TEST(SugestaoTexto, a_domain_is_after_the_last_at_sign_and_holds_a_dot) {
    struct Case {
        const char* address;
        std::optional<std::string> domain;
    };
    for (const auto& c : std::vector<Case>{
             {"ana@Acme.COM.br", "acme.com.br"},
             {"a@b@Cliente.com ", "cliente.com"},
             {"ana@localhost", std::nullopt},
             {"sem-arroba.com", std::nullopt},
             {"ana@", std::nullopt},
         }) {
        EXPECT_EQ(dominio_do_email(c.address), c.domain) << c.address;
    }
    // Only the outer blanks and the case change; the dot before the at sign stays.
    EXPECT_EQ(normalized_email("  Ana.Lima@ACME.com\t"), "ana.lima@acme.com");
    EXPECT_EQ(without_spaces("acme s a"), "acmesa");
}

}  // namespace
}  // namespace zub::sugestao

#include <gtest/gtest.h>

#include "lib/text.hpp"
#include "support/store_fixture.hpp"

namespace zub {
namespace {

TEST(FoldAccents, replaces_only_the_listed_lower_case_letters) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"àáâãä", "aaaaa"},
        {"ç", "c"},
        {"èéêë", "eeee"},
        {"ìíîï", "iiii"},
        {"ñ", "n"},
        {"òóôõö", "ooooo"},
        {"ùúûü", "uuuu"},
        {"åæðð÷øýþÿ", "åæðð÷øýþÿ"},
        {"ÀÉ", "ÀÉ"},
        {"ação", "acao"},
        {"", ""},
        {"αβγ ж", "αβγ ж"},
        // Decomposed letters (NFD) fold like the precomposed ones.
        {"ac\u0327a\u0303o", "acao"},
        {"n\u0303", "n"},
        {"e\u0301e\u0300", "ee"},
        // A combining mark with no composed form stays.
        {"x\u0303", "x\u0303"},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_accents(c.in), c.out) << c.in;
}

TEST(SemAcento, lower_cases_then_folds_and_refuses_other_types) {
    test::StoreFixture f;
    struct Case {
        std::string sql, out;
    } cases[] = {
        {"SELECT sem_acento('AÇÃO')", "acao"},
        {"SELECT sem_acento('Ñandú')", "nandu"},
        {"SELECT sem_acento('Ærø')", "ærø"},
        {"SELECT sem_acento('ΑΒΓ Ж')", "αβγ ж"},
        {"SELECT sem_acento('İ')", "i\xCC\x87"},  // full mapping: i + combining dot above
        {"SELECT quote(sem_acento(NULL))", "NULL"},
        {"SELECT sem_acento('Reunião de Planejamento')", "reuniao de planejamento"},
        {"SELECT sem_acento('A\u0303C\u0327A\u0303O reunia\u0303o')", "acao reuniao"},
    };
    for (const auto& c : cases) EXPECT_EQ(f.value(c.sql), c.out) << c.sql;

    for (std::string_view bad : {"SELECT sem_acento(42)", "SELECT sem_acento(1.5)", "SELECT sem_acento(x'00')",
                                 "SELECT sem_acento(CAST(x'C3' AS TEXT))"}) {
        auto r = f.store->with([&](db::Connection& db) { return db.query_value<std::string>(bad); });
        EXPECT_EQ(r.error(), StorageError::query) << bad;
    }
}

}  // namespace
}  // namespace zub

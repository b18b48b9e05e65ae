#include <gtest/gtest.h>

#include "lib/text.hpp"
#include "storage/sem_acento.hpp"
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

// The meeting search folds stored text itself (search_fold) and must fold it exactly as
// sem_acento does: every pair of characters up to U+00FF (read a character at a time), the same
// with a combining mark after them (which may compose with the one before) and beside characters
// further on.
TEST(SemAcento, search_fold_folds_valid_text_as_sem_acento_does) {
    auto utf8 = [](unsigned cp) {
        std::string out;
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        return out;
    };
    auto sem_acento = [](const std::string& text) { return fold_accents(to_lower_unicode(text).value()); };
    for (unsigned a = 1; a < 256; ++a) {
        for (unsigned b = 1; b < 256; ++b) {
            auto text = utf8(a) + utf8(b);
            ASSERT_EQ(search_fold(text), sem_acento(text)) << a << " " << b;
        }
        for (unsigned after : {0x300u, 0x301u, 0x303u, 0x327u, 0x130u, 0x3A3u, 0x212Au}) {
            auto text = utf8(a) + utf8(after) + utf8(a);
            ASSERT_EQ(search_fold(text), sem_acento(text)) << a << " " << after;
        }
    }
}

}  // namespace
}  // namespace zub

/*
 * Checks the text search over stored meetings: which texts match, how the hits are ordered and how
 * the excerpt is cut. A test fills its own database through the fixture's meeting(), then queries
 * it with search_meeting_texts. The matching and ranking tests compare id and field through
 * hits(), so the order of the list is part of what they check, while the excerpt test reads the
 * whole hit.
 */
#include <gtest/gtest.h>

#include "db_helpers.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meetings.hpp"
#include "storage/segments.hpp"

namespace zub {
namespace {

class MeetingSearch : public ::testing::Test {
protected:
    // The meeting row goes in before its segments, which are stamped 1, 2, 3 and so on in list
    // order. The project id is derived from the id, so meeting m carries p-m, which the excerpt
    // test reads back.
    void meeting(std::string id, std::int64_t at, std::string title, std::string notes = "", std::string shared = "",
                 std::vector<std::string> segments = {}) {
        Meeting m;
        m.id = id;
        m.startedAtMs = at;
        m.title = std::move(title);
        m.notes = std::move(notes);
        m.sharedNotes = std::move(shared);
        m.projectId = "p-" + id;
        ASSERT_TRUE(insert_meeting(*db.store, m).has_value());
        std::int64_t t = 0;
        for (const auto& text : segments) {
            ASSERT_TRUE(insert_segment(*db.store, id, SpeakerSource::me, ++t, text, std::nullopt).has_value());
        }
    }
    std::vector<std::pair<std::string, MeetingHitField>> hits(std::string_view query, std::uint32_t limit = 50) {
        auto found = search_meeting_texts(*db.store, query, limit).value();
        std::vector<std::pair<std::string, MeetingHitField>> out;
        for (const auto& h : found) out.emplace_back(h.id, h.field);
        return out;
    }
    test::StoreFixture db;
};

using F = MeetingHitField;
using Hits = std::vector<std::pair<std::string, MeetingHitField>>;

TEST_F(MeetingSearch, words_match_each_field_ignoring_case_and_accents_both_ways) {
    meeting("t", 1, "AÇÃO imediata");
    meeting("n", 2, "", "a acao foi feita");
    meeting("s", 3, "", "", "Plano de Ação");
    meeting("x", 4, "", "", "", {"nada", "precisamos de ação já"});
    // Start time alone can't give this order: the title hit is the oldest yet comes first, and the
    // transcript hit is the newest yet comes last. Between them, the text started at 3 precedes
    // the one at 2.
    EXPECT_EQ(hits("ação"), (Hits{{"t", F::title}, {"s", F::shared}, {"n", F::notes}, {"x", F::transcript}}));
    EXPECT_EQ(hits("ACAO"), hits("ação"));
    // A query without words finds nothing rather than everything.
    EXPECT_TRUE(hits(" \t\n").empty());
}

TEST_F(MeetingSearch, every_word_must_occur_in_the_same_field_or_segment) {
    meeting("split-fields", 1, "orçamento", "aprovado");
    meeting("split-segments", 2, "", "", "", {"orçamento", "aprovado"});
    meeting("same-segment", 3, "", "", "", {"o orçamento foi aprovado"});
    EXPECT_EQ(hits("orcamento aprovado"), (Hits{{"same-segment", F::transcript}}));
}

TEST_F(MeetingSearch, wildcards_and_backslashes_match_only_themselves) {
    meeting("pct", 1, "100% feito");
    meeting("num", 2, "1000 feito");
    meeting("und", 3, "a_b");
    meeting("axb", 4, "axb");
    meeting("bsl", 5, "c:\\temp");
    meeting("bs2", 6, "c:temp");
    // Read as a pattern, 100% would also match "1000 feito" and a_b would match axb. With the
    // backslash taken as an escape, the last query would find c:temp.
    EXPECT_EQ(hits("100%"), (Hits{{"pct", F::title}}));
    EXPECT_EQ(hits("a_b"), (Hits{{"und", F::title}}));
    EXPECT_EQ(hits("c:\\temp"), (Hits{{"bsl", F::title}}));
}

TEST_F(MeetingSearch, one_hit_per_meeting_ranked_by_field_then_start) {
    meeting("title-and-transcript", 1, "reunião de risco", "", "", {"risco alto"});
    meeting("notes-and-transcript", 5, "", "o risco", "", {"risco"});
    meeting("notes-and-shared", 4, "", "risco um", "risco dois");
    meeting("transcript-only", 9, "", "", "", {"sem risco"});
    EXPECT_EQ(hits("risco"), (Hits{{"title-and-transcript", F::title},
                                   {"notes-and-transcript", F::notes},
                                   {"notes-and-shared", F::notes},
                                   {"transcript-only", F::transcript}}));
    // The limit applies after ranking: the one hit kept is the oldest meeting.
    EXPECT_EQ(hits("risco", 1), (Hits{{"title-and-transcript", F::title}}));
    EXPECT_TRUE(hits("risco", 0).empty());
}

TEST_F(MeetingSearch, hits_carry_the_meeting_and_an_excerpt_cut_by_characters) {
    std::string notes;
    for (int i = 0; i < 80; ++i) notes += "é";
    notes += " decisão\nfinal ";
    for (int i = 0; i < 200; ++i) notes += "ü";
    meeting("m", 7, "T", notes, "", {"a   Decisão\n\ttomada"});
    auto found = search_meeting_texts(*db.store, "DECISÃO", 10).value();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].title, "T");
    EXPECT_EQ(found[0].startedAtMs, 7);
    EXPECT_EQ(found[0].projectId, "p-m");
    EXPECT_EQ(found[0].field, F::notes);
    // Counting from 0, the match starts at character 81, after 80 é and a space. Keeping 50
    // characters on each side of its 7 gives 50 + 7 + 50 = 107. Both é and ü take two bytes in
    // UTF-8, so a cut by bytes would land elsewhere.
    std::string expected = "…";
    for (int i = 0; i < 49; ++i) expected += "é";
    expected += " decisão final ";
    for (int i = 0; i < 107 - 49 - 15; ++i) expected += "ü";  // 107 characters from character 31
    expected += "…";
    EXPECT_EQ(found[0].snippet, expected);

    // Matched only through accent folding: the excerpt starts at the beginning.
    auto folded = search_meeting_texts(*db.store, "decisao tomada", 10).value();
    ASSERT_EQ(folded.size(), 1u);
    // The notes hold only the first word, so they don't match.
    EXPECT_EQ(folded[0].field, F::transcript);
    EXPECT_EQ(folded[0].snippet, "a Decisão tomada");
}

TEST_F(MeetingSearch, a_very_long_query_is_capped_instead_of_failing) {
    meeting("m", 1, "alfa beta");
    std::string query = "alfa";
    for (int i = 0; i < 3000; ++i) query += " beta";
    EXPECT_EQ(hits(query), (Hits{{"m", F::title}}));
    // Words past the cap are ignored; a word past the length cap is searched by its start.
    std::string past_the_cap;
    for (std::size_t i = 0; i < kMaxSearchWords; ++i) past_the_cap += "beta ";
    EXPECT_EQ(hits(past_the_cap + "zzz"), (Hits{{"m", F::title}}));
    std::string long_word = "beta" + std::string(100, 'q');
    // The title holds just the first 64 of the word's 104 characters, so a search for the whole
    // word would miss it.
    meeting("q", 2, long_word.substr(0, 64));
    EXPECT_EQ(hits(long_word), (Hits{{"q", F::title}}));
}

}  // namespace
}  // namespace zub

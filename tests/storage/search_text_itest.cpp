/*
 * Compares the results of the storage code's text and JSON helpers with literal values; no
 * database is opened. The search helpers fit together: search_words escapes what was typed,
 * condicoes_like_sem_acento builds SQL for a number of words, meeting_excerpt undoes the escape to
 * find a term, and merge_meeting_hits orders what was read. The JSON readers are checked against
 * their writers and against damaged text.
 */
#include <gtest/gtest.h>

#include "storage/meeting_search.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/mirrors.hpp"
#include "storage/recap.hpp"

namespace zub {
namespace {

// n counts pieces, not bytes: 80 times "é" is 80 characters but 160 bytes in UTF-8. Zero or less
// gives an empty string.
std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
}

TEST(MeetingExcerpt, starts_fifty_characters_before_the_match_and_marks_cuts) {
    // Match at character 30: from the start, no leading mark.
    auto early = repeat("x", 30) + "alvo" + repeat("y", 200);
    auto excerpt = meeting_excerpt(early, "alvo");
    EXPECT_EQ(excerpt.rfind(repeat("x", 30) + "alvo", 0), 0u);
    // 30 + 4 + 70 gives 104 characters of text before the closing mark.
    EXPECT_EQ(excerpt, repeat("x", 30) + "alvo" + repeat("y", 70) + "…");

    // Match at character 80 (multi-byte letters before it): starts at character 30 with "…".
    auto late = repeat("é", 80) + "alvo" + "fim";
    // 80 - 50 = 30 characters are skipped. Counting bytes instead would keep 25 of the two-byte
    // letters, not 50. The excerpt reaches the end of the text, so no mark closes it.
    EXPECT_EQ(meeting_excerpt(late, "ALVO"), "…" + repeat("é", 50) + "alvo" + "fim");
}

TEST(MeetingExcerpt, folded_only_match_starts_at_the_first_character_and_white_space_collapses) {
    EXPECT_EQ(meeting_excerpt("  A  ação\n\nfoi feita ", "acao"), "A ação foi feita");
    auto long_text = repeat("ab ", 100);
    // A term found nowhere still gives an excerpt, taken from the start.
    auto excerpt = meeting_excerpt(long_text, "zzz");
    EXPECT_EQ(excerpt.substr(0, 5), "ab ab");
    // The mark is three bytes long in UTF-8.
    EXPECT_EQ(excerpt.substr(excerpt.size() - 3), "…");
}

TEST(MeetingExcerpt, unescapes_the_like_term_before_looking_for_it) {
    auto text = repeat("-", 60) + "100%_c:\\x";
    // The term unescapes to 100%_c:\x and stands at character 60, so the first 10 dashes are cut.
    EXPECT_EQ(meeting_excerpt(text, "100\\%\\_c:\\\\x"), "…" + repeat("-", 50) + "100%_c:\\x");
}

TEST(SearchWords, escapes_and_caps_count_and_length) {
    EXPECT_EQ(search_words("  50%  a_b "), (std::vector<std::string>{"50\\%", "a\\_b"}));
    EXPECT_TRUE(search_words(" \t\n").empty());
    std::string many;
    for (int i = 0; i < 2000; ++i) many += "w" + std::to_string(i) + " ";
    auto capped = search_words(many);
    ASSERT_EQ(capped.size(), kMaxSearchWords);
    EXPECT_EQ(capped.front(), "w0");
    // The length limit counts characters: 64 of these letters are 128 bytes.
    EXPECT_EQ(search_words(repeat("ç", 100)).front(), repeat("ç", 64));
}

TEST(SearchConditions, one_like_per_word_over_the_folded_column) {
    // The ESCAPE character is the backslash that search_words puts before % and _. If the two
    // differed, typed signs would act as wildcards.
    EXPECT_EQ(condicoes_like_sem_acento("s.text", 2),
              "sem_acento(s.text) LIKE ? ESCAPE '\\' AND sem_acento(s.text) LIKE ? ESCAPE '\\'");
}

TEST(MergeHits, ranks_then_newest_keeps_one_hit_per_meeting_and_cuts) {
    auto hit = [](const char* id, std::int64_t at, MeetingHitField field) {
        return MeetingHit{id, id, at, std::nullopt, field, ""};
    };
    // Six hits of four meetings: "old" and "both" appear twice and keep their better-ranked field.
    std::vector<MeetingHit> read{
        hit("old", 1, MeetingHitField::title),      hit("both", 5, MeetingHitField::notes),
        hit("new", 9, MeetingHitField::notes),      hit("both", 5, MeetingHitField::shared),
        hit("old", 1, MeetingHitField::transcript), hit("t", 7, MeetingHitField::transcript),
    };
    auto merged = merge_meeting_hits(read, 10);
    ASSERT_EQ(merged.size(), 4u);
    EXPECT_EQ(merged[0], hit("old", 1, MeetingHitField::title));  // title beats newer notes
    EXPECT_EQ(merged[1], hit("new", 9, MeetingHitField::notes));
    EXPECT_EQ(merged[2], hit("both", 5, MeetingHitField::notes));  // notes before shared
    // Newer than the meeting "both" (7 against 5) but last, because the field's rank is compared
    // before the time.
    EXPECT_EQ(merged[3], hit("t", 7, MeetingHitField::transcript));
    EXPECT_EQ(merge_meeting_hits(read, 1).size(), 1u);
    EXPECT_TRUE(merge_meeting_hits(read, 0).empty());
}

// The title document reads word ids; a token that is no id (letters, a sign, more digits than a
// row id has, a value past the largest row id) is left out rather than read into a wrong number.
TEST(SearchTitleDocument, reads_ids_and_their_pairs_and_leaves_out_what_is_no_id) {
    // Ids come out in numeric order without repeats, then the pair with the smaller id first: 12 3
    // 3 gives 3, 12 and 3x12. The 21-digit value is ten times 2^64 plus 1, so a 64-bit read that
    // wrapped would turn it into id 1. The zero-padded 7 is dropped for its digit count although
    // its value would fit.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"12 3 3", "3 12 3x12"},
        {"", ""},
        {"9223372036854775807 1", "1 9223372036854775807 1x9223372036854775807"},
        {"9223372036854775808 1", "1"},
        {"99999999999999999999 1", "1"},
        {"184467440737095516161 2", "2"},
        {"00000000000000000000007 2", "2"},
        {"-5 +5 5a 5", "5"},
    };
    for (const auto& [ids, document] : cases) EXPECT_EQ(search_title_document(ids), document) << ids;
}

TEST(RecapJson, writes_keys_in_fixed_order_and_reads_back_leniently) {
    // The struct holds the group before the type, the JSON the type before the group. An absent id
    // is written as null.
    EXPECT_EQ(serialize_recap_basis({"p", std::nullopt, "t"}),
              R"({"projectId":"p","meetingTypeId":"t","groupId":null})");
    EXPECT_EQ(serialize_recap_item({"a", "b", true}), R"({"text":"a","owner":"b","done":true})");
    std::vector<RecapItem> items{{"x", "y", false}};
    EXPECT_EQ(read_recap_items(recap_items_json_text(items)), items);
    // An item without "done" makes the list unreadable, whereas a basis takes a missing key as no
    // value and fails on one of the wrong type.
    EXPECT_FALSE(read_recap_items(R"([{"text":"x","owner":"y"}])"));
    EXPECT_FALSE(read_recap_items("nope"));
    EXPECT_EQ(read_recap_basis(R"({"projectId":null,"groupId":"g"})"), (RecapBasis{std::nullopt, "g", std::nullopt}));
    EXPECT_FALSE(read_recap_basis(R"({"projectId":1})"));
    EXPECT_FALSE(read_recap_basis("[]"));
}

TEST(Sections, written_title_first_and_damaged_text_reads_empty) {
    std::vector<Section> sections{{"Pauta", "o que"}, {"Fim", ""}};
    EXPECT_EQ(sections_json_text(sections),
              R"([{"title":"Pauta","instructions":"o que"},{"title":"Fim","instructions":""}])");
    EXPECT_EQ(read_sections(sections_json_text(sections)), sections);
    EXPECT_EQ(read_sections(R"([{"title":"a"}])"), (std::vector<Section>{{"a", ""}}));
    // The title is required, the instructions are not. The result carries no error, so damaged
    // text looks the same as a list without sections.
    EXPECT_TRUE(read_sections(R"([{"instructions":"a"}])").empty());
    EXPECT_TRUE(read_sections("{}").empty());
}

}  // namespace
}  // namespace zub

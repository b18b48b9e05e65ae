// The transcript excerpt and the people sent with a speaker suggestion: mentions and the
// candidates' own words come before recency, the whole text keeps within its byte budget, and
// names match without accents (but with ñ).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "falantes/transcricao_para_vozes.hpp"
#include "lib/text.hpp"

namespace zub::falantes {
namespace {

// The defaults give voice A on the other side, so a test spells out only what it varies. Passing
// std::nullopt makes a segment without a label.
TranscriptSegment segment(std::string text, std::optional<std::string> label = std::string("A"),
                          SpeakerSource source = SpeakerSource::them) {
    TranscriptSegment s;
    s.text = std::move(text);
    s.speakerLabel = std::move(label);
    s.source = source;
    return s;
}

// A long meeting: segment i says "fala <i>" padded to about 100 bytes, voice A.
std::vector<TranscriptSegment> long_meeting(std::size_t count) {
    std::vector<TranscriptSegment> out;
    for (std::size_t i = 0; i < count; ++i) {
        // The number in the text is what has_line_of looks for. For i = 100 the text is 5 + 3 + 1
        // + 90 = 99 bytes, and the "[Voz A] " prefix and the newline bring its line to 108.
        out.push_back(segment("fala " + std::to_string(i) + " " + std::string(90, 'x')));
        out.back().atMs = static_cast<std::int64_t>(i) * 1000;
    }
    return out;
}

// The "] " before and the space after pin the whole number, so looking for 10 does not find "fala
// 100 ". It works only for segments whose text still starts with "fala <i> ", which is why tests
// that replace a text keep that start.
bool has_line_of(const std::string& excerpt, std::size_t i) {
    return excerpt.find("] fala " + std::to_string(i) + " ") != std::string::npos;
}

// Splits text in which each line ends with a newline, the form the tests expect of an excerpt. The
// newlines are left out of the pieces, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Only lower-case letters are folded: "ÉRICA" comes back as it is, so a comparison that ignores
// case has to lower-case first. "ñ" stays because it is a letter of its own in names.
TEST(FoldAccentsForNames, folds_the_portuguese_accents_and_keeps_the_rest) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"joão", "joao"},   {"àáâãä", "aaaaa"}, {"ç", "c"},       {"èéêë", "eeee"},
        {"ìíîï", "iiii"},   {"òóôõö", "ooooo"}, {"ùúûü", "uuuu"}, {"ñandú", "ñandu"},
        {"åæðø÷", "åæðø÷"}, {"ÉRICA", "ÉRICA"}, {"", ""},         {"über-straße", "uber-straße"},
    };
    for (const auto& c : cases) EXPECT_EQ(fold_accents_for_names(c.in), c.out) << c.in;
}

TEST(LinhaDaVoz, names_the_side_or_voice_and_trims_and_cuts_the_text) {
    const std::string long_text = std::string(700, 'a');
    std::string accented;
    // "é" takes two bytes, so this is 700 characters in 1400 bytes. The cut counts characters and
    // keeps 600 of them, 1200 bytes; a cut by bytes would keep only 300.
    for (int i = 0; i < 700; ++i) accented += "é";
    struct Case {
        TranscriptSegment in;
        std::string out;
    } cases[] = {
        {segment("  olá  ", std::nullopt, SpeakerSource::me), "[Eu] olá"},
        {segment("olá", std::string("B"), SpeakerSource::me), "[Eu] olá"},
        {segment("\tbom dia\n", std::string("AB")), "[Voz AB] bom dia"},
        {segment("oi", std::nullopt), "[Participante] oi"},
        {segment("   ", std::string("C")), "[Voz C] "},
        {segment(long_text, std::string("A")), "[Voz A] " + std::string(600, 'a')},
        {segment(accented, std::string("A")), "[Voz A] " + take_chars(accented, 600)},
    };
    // The local side wins over any label, so a segment from "me" with voice B still reads "[Eu]".
    // Blank text is not skipped: it leaves the prefix with its trailing space.
    for (const auto& c : cases) EXPECT_EQ(linha_da_voz(c.in), c.out) << c.in.text.substr(0, 20);
}

TEST(TranscricaoParaVozes, no_segments_give_empty_text) {
    EXPECT_EQ(transcricao_para_vozes({}, {"Bia Souza"}, {"A"}), "");
}

TEST(TranscricaoParaVozes, a_short_transcript_comes_whole_in_time_order_without_gaps) {
    std::vector<TranscriptSegment> segments = {segment("bom dia", std::nullopt, SpeakerSource::me),
                                               segment("oi", std::string("B")), segment("tudo bem?", std::nullopt)};
    EXPECT_EQ(transcricao_para_vozes(segments, {"Bia"}, {"B"}), "[Eu] bom dia\n[Voz B] oi\n[Participante] tudo bem?\n");
}

// Two thousand lines of about 108 bytes are more than the budget holds, so the excerpt has to
// choose. The checks follow that choice: lines around a mention, then the candidate's longest
// lines, then the latest speech, all written out in time order.
TEST(TranscricaoParaVozes, mentions_and_own_words_come_before_recent_speech) {
    auto segments = long_meeting(2000);
    // A mention of "José Lima" at 100, written without the accent and in capitals.
    segments[100].text = "fala 100 falei com o JOSE ontem " + std::string(90, 'x');
    // Voice C speaks four times early on; the three longest are kept. Every line left out is
    // longer than what recency leaves of the budget, so none slips in afterwards.
    const std::pair<std::size_t, std::size_t> voice_c[] = {{300, 140}, {310, 300}, {320, 220}, {330, 100}};
    // The texts are 149, 309, 229 and 109 bytes long, so segments 310, 320 and 300 are the three
    // longest and 330 is the one left out.
    for (auto [i, padding] : voice_c) {
        segments[i].speakerLabel = "C";
        segments[i].text = "fala " + std::to_string(i) + " " + std::string(padding, 'c');
    }

    // "Al" is too short to count as a name, so "José" is the only one that matches here. The last
    // argument lists the labels whose own words are wanted.
    auto excerpt = transcricao_para_vozes(segments, {"José Lima", "Al"}, {"C"});

    EXPECT_LE(excerpt.size(), kExcerptBudgetBytes);
    // A mention brings two segments on each side with it: 100 keeps 98 to 102, while 97 and 103
    // stay out.
    for (std::size_t i = 98; i <= 102; ++i) EXPECT_TRUE(has_line_of(excerpt, i)) << i;
    EXPECT_FALSE(has_line_of(excerpt, 97));
    EXPECT_FALSE(has_line_of(excerpt, 103));
    EXPECT_TRUE(has_line_of(excerpt, 310));
    EXPECT_TRUE(has_line_of(excerpt, 320));
    EXPECT_TRUE(has_line_of(excerpt, 300));
    EXPECT_FALSE(has_line_of(excerpt, 330));
    // The rest of the budget goes to the latest segments.
    EXPECT_TRUE(has_line_of(excerpt, 1999));
    EXPECT_FALSE(has_line_of(excerpt, 1000));
    // Nothing left out at the start is marked; each gap between kept segments is.
    auto lines = lines_of(excerpt);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().rfind("[Voz A] fala 98 ", 0), 0u);
    // The kept runs are 98 to 102, then 300, 310 and 320 alone, then the tail up to 1999. Five
    // runs leave four gaps, each marked after the last line before it.
    const std::vector<std::string> gap_after = {"fala 102 ", "fala 300 ", "fala 310 ", "fala 320 "};
    for (const auto& before : gap_after) {
        auto it = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.find(before) != std::string::npos; });
        // This has to hold before the next check, since "it + 1" is only valid when "it" is not
        // the end.
        ASSERT_NE(it, lines.end()) << before;
        ASSERT_NE(it + 1, lines.end());
        EXPECT_EQ(*(it + 1), "\u2026") << before;
    }
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "\u2026"), 4);
    EXPECT_EQ(excerpt.back(), '\n');
}

TEST(TranscricaoParaVozes, name_matching_rules) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> names;
        bool mentioned;
    } cases[] = {
        {"accent folded on both sides", "a joão chegou", {"Joao"}, true},
        {"a word that begins the first name", "chama o mari", {"Mariana Souza"}, true},
        {"a surname does not count", "o souza chegou", {"Mariana Souza"}, false},
        {"two-letter words never match", "ma ma ma", {"Mariana"}, false},
        {"a short first name is no token", "al disse", {"Al Gore"}, false},
        {"ñ only matches ñ", "o inaki falou", {"Iñaki"}, false},
        {"ñ matches ñ", "o iñaki falou", {"Iñaki"}, true},
        {"punctuation splits words", "(bia)-ok", {"Bia"}, true},
        {"a longer word is no prefix", "bianca falou", {"Bia"}, false},
    };
    for (const auto& c : cases) {
        // The mention sits in the middle of a long meeting, far from the recent end.
        auto segments = long_meeting(2000);
        // The "fala 500 " start is kept so that has_line_of still finds the segment.
        segments[500].text = "fala 500 " + c.text + " " + std::string(90, 'x');
        auto excerpt = transcricao_para_vozes(segments, c.names, {});
        EXPECT_EQ(has_line_of(excerpt, 500), c.mentioned) << c.what;
        // Segment 502 says nothing about the name and is kept only as a neighbour of the mention.
        // With no match both lines are missing, because 500 is too far back to come in as recent
        // speech.
        EXPECT_EQ(has_line_of(excerpt, 502), c.mentioned) << c.what;
    }
}

TEST(TranscricaoParaVozes, the_budget_holds_whatever_the_lines_and_never_splits_a_character) {
    std::string wide;
    // "ção" is 3 characters in 5 bytes, so the text has 2100 characters in 3500 bytes. Many byte
    // positions fall inside a "ç" or "ã", so a cut by bytes would easily leave invalid UTF-8.
    for (int i = 0; i < 700; ++i) wide += "ção";
    struct Case {
        const char* what;
        std::vector<TranscriptSegment> segments;
    } cases[] = {
        {"many short lines", long_meeting(20'000)},
        {"lines cut at 600 characters of two-byte text", std::vector<TranscriptSegment>(200, segment(wide))},
        {"one line alone", {segment(wide, std::nullopt, SpeakerSource::me)}},
    };
    for (auto& c : cases) {
        // Every seventh segment, from the first on, mentions Bia. With two neighbours on each
        // side, 5 of every 7 segments are wanted as mentions, which for the 20,000 short lines is
        // far beyond the budget. The limit must therefore hold for the preferred lines too, not
        // only for the recent ones.
        for (std::size_t i = 0; i < c.segments.size(); i += 7) c.segments[i].text.insert(0, "Bia ");
        auto excerpt = transcricao_para_vozes(c.segments, {"Bia"}, {"A"});
        EXPECT_LE(excerpt.size(), kExcerptBudgetBytes) << c.what;
        EXPECT_TRUE(is_utf8(excerpt)) << c.what;
        // The 600 characters are the text alone. The extra 16 make room for the prefix, of which
        // "[Participante] " is the longest here with 15.
        for (const auto& line : lines_of(excerpt)) EXPECT_LE(count_chars(line), 600u + 16u) << c.what;
    }
}

TEST(PessoaParaIa, joins_title_and_role_and_gives_the_side) {
    auto entry = [](std::optional<std::string> title, std::optional<std::string> role, PersonSide side) {
        AttendanceEntry e;
        e.person.id = "u1";
        e.person.name = "Bia";
        e.person.jobTitle = std::move(title);
        e.person.role = std::move(role);
        e.person.side = side;
        return e;
    };
    struct Case {
        AttendanceEntry in;
        std::string out;
    } cases[] = {
        {entry(" Dev ", "Gerente ", PersonSide::internal),
         R"({"name":"Bia","role":"Dev · Gerente","side":"internal"})"},
        {entry(std::nullopt, "PM", PersonSide::client), R"({"name":"Bia","role":"PM","side":"client"})"},
        {entry("  ", " PM ", PersonSide::client), R"({"name":"Bia","role":"PM","side":"client"})"},
        {entry("Dev", "", PersonSide::client), R"({"name":"Bia","role":"Dev","side":"client"})"},
        {entry(std::nullopt, std::nullopt, PersonSide::internal), R"({"name":"Bia","role":"","side":"internal"})"},
    };
    // Comparing the dumped text also checks the key order and that nothing else, such as the id,
    // goes out. Title and role are trimmed first and the " · " appears only when both have
    // something left: "  " with " PM " gives "PM", and neither gives an empty string.
    for (const auto& c : cases) EXPECT_EQ(pessoa_para_ia(c.in).dump(), c.out);
}

}  // namespace
}  // namespace zub::falantes

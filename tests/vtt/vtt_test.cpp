#include <gtest/gtest.h>

#include <ostream>

#include "vtt/vtt.hpp"

namespace zub::vtt {

// A failed comparison shows the items, not their bytes.
void PrintTo(const FalaDoVtt& item, std::ostream* out) {
    *out << "{\"" << item.text << "\", " << (item.speaker ? *item.speaker : "-") << ", " << item.at_ms << "}";
}

namespace {

std::vector<FalaDoVtt> items(std::string_view text) {
    auto r = parse_vtt(text);
    EXPECT_TRUE(r) << text;
    return r ? *r : std::vector<FalaDoVtt>{};
}

TEST(ParseVttTime, reads_the_accepted_forms_and_refuses_the_rest) {
    struct Case {
        const char* text;
        std::optional<std::int64_t> ms;
    };
    const Case cases[] = {
        {"01:02.500", 62500},
        {"00:00:05", 5000},
        {"7.25", 7250},
        {"1:02:03,5", 3723500},
        {"100:00:00.000", 360000000},
        {" 00:01.05 ", 1050},
        {"00:01.1239", 1123},  // cut, not rounded
        {"00:60.000", std::nullopt},
        {"60:00.000", std::nullopt},
        {"90", std::nullopt},
        {"1:2:3:4", std::nullopt},
        {"", std::nullopt},
        {"::", std::nullopt},
        {"a:00", std::nullopt},
        {"+1:-2.5", 58500},
        // Hours have no upper limit but must fit in 64 bits.
        {"2562047788015:00:00.000", 9223372036854000000},
        {"2562047788016:00:00.000", std::nullopt},
        {"99999999999999999999:00:00", std::nullopt},
        {"-9223372036854775808:00:00", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_vtt_time(c.text), c.ms) << c.text;
}

TEST(DigitsOnly, skips_other_characters) {
    EXPECT_EQ(digits_only("1a2b3c4", 3), "123");
    EXPECT_EQ(digits_only("xx", 3), "");
}

TEST(ParseVtt, refuses_what_is_not_webvtt_and_reports_files_without_speech) {
    struct Case {
        const char* text;
        VttError error;
    };
    const Case cases[] = {
        {"", VttError::not_webvtt},
        {"\nWEBVTT\n", VttError::not_webvtt},
        {"WEBVT\n\n00:01.000 --> 00:02.000\noi\n", VttError::not_webvtt},
        {"webvtt\n", VttError::not_webvtt},
        {"WEBVTT\n", VttError::no_speech},
        {"WEBVTT\n\nNOTE isto\n00:01.000 --> 00:02.000\nnada\n", VttError::no_speech},
        {"WEBVTT\n\n00:01.000 --> 00:02.000\n<b> </b>\n\n00:03.000 --> 00:04.000\n   \n", VttError::no_speech},
        {"WEBVTT\n\n00:60.000 --> 00:61.000\nignorado\n", VttError::no_speech},
    };
    for (const auto& c : cases) {
        auto r = parse_vtt(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    EXPECT_EQ(VttError(VttError::not_webvtt).code(), "vtt_invalid");
    EXPECT_EQ(VttError(VttError::no_speech).code(), "vtt_empty");
}

TEST(ParseVtt, accepts_byte_order_marks_header_text_and_any_line_end) {
    const std::string body = "WEBVTT - Reunião semanal\n\n00:01.000 --> 00:02.000\nBom dia\n";
    auto expected = std::vector<FalaDoVtt>{{"Bom dia", std::nullopt, 1000}};
    EXPECT_EQ(items("\xEF\xBB\xBF\xEF\xBB\xBF" + body), expected);
    std::string crlf, cr;
    for (char c : body) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
        cr += c == '\n' ? '\r' : c;
    }
    EXPECT_EQ(items(crlf), expected);
    EXPECT_EQ(items(cr), expected);
}

TEST(ParseVtt, timing_lines_with_bad_or_early_ends_and_settings) {
    auto r = items(
        "WEBVTT\n\n00:05.000 --> lixo\nA\n\n"
        "00:10.000 --> 00:01.000 align:start\nB\n");
    ASSERT_EQ(r.size(), 2u);  // A ends at its start (5 s), so B (10 s) is 5 s later: not merged
    EXPECT_EQ(r[0].at_ms, 5000);
    EXPECT_EQ(r[1].at_ms, 10000);
}

TEST(ParseVtt, voices_tags_and_entities) {
    struct Case {
        const char* cue;
        const char* text;
        std::optional<std::string> speaker;
    };
    const Case cases[] = {
        {"<v Vidoz Urire>Bom dia</v>", "Bom dia", "Vidoz Urire"},
        {"<v.loud Ana>Oi", "Oi", "Ana"},
        {"<v>Oi", "Oi", std::nullopt},
        {"<c.yellow>Oi</c>", "Oi", std::nullopt},
        {"<v Ana></v>\nTudo bem?", "Tudo bem?", "Ana"},
        {"<v   >x <v Bia>y", "x y", "Bia"},
        {"Tom &amp; Jerry", "Tom & Jerry", std::nullopt},
        {"&amp;lt;", "&lt;", std::nullopt},
        {"a &lt;b&gt; c", "a <b> c", std::nullopt},
        {"a > b <i unclosed", "a > b", std::nullopt},
        {"um\n  dois   três ", "um dois três", std::nullopt},
        {"<v Ana>a\n<v Bia>b", "a b", "Ana"},
        // Tags go before entities are decoded, and each kind of entity is decoded over the whole
        // text in turn: removing a direction mark may spell an entity of a later kind only.
        {"&l<i>t;</i>b", "<b", std::nullopt},
        {"a&lrm;b &am&rlm;p; &l&lrm;t;", "ab & &lt;", std::nullopt},
        // White space and names beyond ASCII.
        {"\u00A0um\u2003 dois\u3000\ntr\u00EAs\u00A0", "um dois tr\u00EAs", std::nullopt},
        {"<v \u00A0Jo\u00E3o\u2003>oi", "oi", "Jo\u00E3o"},
        {"um\n\u2003\nfora", "um", std::nullopt},  // a line of white space ends the cue
    };
    for (const auto& c : cases) {
        auto r = items(std::string("WEBVTT\n\n00:01.000 --> 00:02.000\n") + c.cue + "\n");
        ASSERT_EQ(r.size(), 1u) << c.cue;
        EXPECT_EQ(r[0].text, c.text) << c.cue;
        EXPECT_EQ(r[0].speaker, c.speaker) << c.cue;
    }
}

// Every line built from pieces of entities, direction marks and their neighbours decodes as
// replacing each kind everywhere in turn would (the result the one-pass decoder must keep).
TEST(ParseVtt, entities_decode_as_each_kind_replaced_everywhere_in_turn) {
    auto in_turn = [](std::string text) {
        const std::pair<std::string_view, std::string_view> kinds[] = {
            {"&lt;", "<"},   {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"},
            {"&nbsp;", " "}, {"&lrm;", ""}, {"&rlm;", ""},    {"&amp;", "&"},
        };
        for (auto [from, to] : kinds) {
            std::string out;
            std::size_t pos = 0;
            for (std::size_t hit; (hit = text.find(from, pos)) != std::string::npos; pos = hit + from.size())
                out.append(text, pos, hit - pos).append(to);
            text = out.append(text, pos);
        }
        return text;
    };
    const std::string_view pieces[] = {"x", "&", "&lrm;", "&rlm;", "&amp;", "am", "p;", "rl", "m;", "lr", "&l", "t;"};
    const std::size_t n = std::size(pieces);
    for (std::size_t code = 0; code < n * n * n * n; ++code) {
        std::string line = "x";
        for (std::size_t c = code; c != 0; c /= n) line += pieces[c % n];
        auto r = items("WEBVTT\n\n00:01.000 --> 00:02.000\n" + line + "\n");
        ASSERT_EQ(r.size(), 1u) << line;
        ASSERT_EQ(r[0].text, in_turn(line)) << line;
    }
}

TEST(ParseVtt, merging_rules) {
    struct Case {
        std::string file;
        std::size_t items;
    };
    auto cue = [](std::string id, std::string start, std::string end, std::string text) {
        return (id.empty() ? "" : id + "\n") + start + " --> " + end + "\n" + text + "\n\n";
    };
    const std::string a699(698, 'a');
    std::string e698;
    for (int i = 0; i < 698; ++i) e698 += "\u00E9";
    const Case cases[] = {
        {cue("", "00:01.000", "00:02.000", "<v A>um") + cue("", "00:04.000", "00:05.000", "<v A>dois"), 1},
        {cue("", "00:01.000", "00:02.000", "<v A>um") + cue("", "00:04.001", "00:05.000", "<v A>dois"), 2},
        {cue("", "00:01.000", "00:09.000", "um") + cue("", "00:02.000", "00:03.000", "dois"), 1},  // overlap
        {cue("", "00:01.000", "00:02.000", "<v A>um") + cue("", "00:02.000", "00:03.000", "<v B>dois"), 2},
        {cue("x/7-0", "00:01.000", "00:02.000", "um") + cue("x/7-1", "09:00.000", "09:01.000", "dois"), 1},
        {cue("1", "00:01.000", "00:02.000", "um") + cue("2", "00:02.000", "00:03.000", "dois"), 2},
        {cue("x-1", "00:01.000", "00:02.000", "um") + cue("", "00:02.000", "00:03.000", "dois"), 2},
        {cue("g-1", "00:01.000", "00:02.000", a699) + cue("g-2", "00:02.000", "00:03.000", "b"), 1},  // 699
        {cue("g-1", "00:01.000", "00:02.000", a699 + "a") + cue("g-2", "00:02.000", "00:03.000", "b"), 2},
        // The length counts characters, not bytes.
        {cue("g-1", "00:01.000", "00:02.000", e698) + cue("g-2", "00:02.000", "00:03.000", "b"), 1},
        {cue("g-1", "00:01.000", "00:02.000", e698 + "\u00E9") + cue("g-2", "00:02.000", "00:03.000", "b"), 2},
        {cue("g-1", "00:01.000", "00:02.000", "<b>a</b>  " + a699.substr(3)) +
             cue("g-2", "00:02.000", "00:03.000", "&amp;&gt;"),
         1},
        {cue("g-1", "00:01.000", "00:02.000", "<b>a</b>  " + a699.substr(3)) +
             cue("g-2", "00:02.000", "00:03.000", "&amp;&gt;x"),
         2},
    };
    for (const auto& c : cases) EXPECT_EQ(items("WEBVTT\n\n" + c.file).size(), c.items) << c.file;
}

// Cues that follow each other without a blank line: a text line holding "-->" ends the cue and is
// read as the next cue's timing line.
TEST(ParseVtt, a_timing_line_inside_cue_text_begins_the_next_cue) {
    struct Case {
        std::string cues;
        std::vector<FalaDoVtt> items;
    };
    const Case cases[] = {
        {"00:01.000 --> 00:02.000\num\n00:09.000 --> 00:10.000\ndois\n",
         {{"um", std::nullopt, 1000}, {"dois", std::nullopt, 9000}}},
        {"00:01.000 --> 00:02.000\nx\n00:09.000 --> 00:10.000 align:start\nNOTE y",
         {{"x", std::nullopt, 1000}, {"NOTE y", std::nullopt, 9000}}},
        // Close enough, with the same speaker: merged as cues with a blank line between are.
        {"00:01.000 --> 00:02.000\n<v Ana>um\n00:02.500 --> 00:03.000\n<v Ana>dois\n", {{"um dois", "Ana", 1000}}},
        // A cue whose timing line follows straight after its text has no text itself.
        {"00:01.000 --> 00:02.000\n00:03.000 --> 00:04.000\ntr\u00EAs\n", {{"tr\u00EAs", std::nullopt, 3000}}},
        // A line whose start does not parse ends the cue too, and is ignored like any such line.
        {"00:01.000 --> 00:02.000\num\nfoo --> bar\ndois\n\n00:05.000 --> 00:06.000\ntr\u00EAs\n",
         {{"um", std::nullopt, 1000}, {"tr\u00EAs", std::nullopt, 5000}}},
        {"00:01.000 --> 00:02.000\r\num\r\n00:09.000 --> 00:10.000\r\ndois",
         {{"um", std::nullopt, 1000}, {"dois", std::nullopt, 9000}}},
    };
    for (const auto& c : cases) EXPECT_EQ(items("WEBVTT\n\n" + c.cues), c.items) << c.cues;
}

TEST(ParseVtt, a_merged_item_keeps_its_first_start_and_speaker) {
    auto r = items("WEBVTT\n\na-1\n00:03.000 --> 00:04.000\n<v Ana>um\n\na-2\n00:10.000 --> 00:11.000\n<v Ana>dois\n");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], (FalaDoVtt{"um dois", "Ana", 3000}));
}

TEST(ParseVtt, metadata_and_blocks_are_skipped) {
    auto r = items(
        "WEBVTT\nKind: captions\nLanguage: pt\n\nSTYLE\n::cue { color: red }\n\nREGION\nid:r\n\n"
        "NOTE nota\n\n00:01.000 --> 00:02.000\nfala\n");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].text, "fala");
}

}  // namespace
}  // namespace zub::vtt

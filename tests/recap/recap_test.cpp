/*
 * Checks the recap steps that need no store: reading an answer, turning it into a recap, writing
 * and reading the record, and naming the day of a time. An answer passes through json_do_recap
 * into an Escrito, which recap_from_text joins with a meeting, a source id and a time. The two
 * readers differ in strictness: an answer may leave out every key, but a record without its items
 * is refused.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recap/recap.hpp"

namespace zub::recap {
namespace {

// The text read runs from the first opening brace to the last closing one. In "an array between
// braces" that span is {"a"} , [1] }, which is not one JSON object, so nothing is returned.
TEST(RecapAnswer, the_json_between_the_outer_braces_is_read) {
    struct Case {
        std::string name;
        std::string answer;
        std::optional<Escrito> expected;
    };
    // Missing and null are different things here: a missing key takes its default, but null is
    // refused except for owner. Unknown keys are skipped, yet their values must still be valid
    // JSON, so a repeated key, a leading zero or a number beyond the range of a double inside them
    // rejects the whole answer.
    std::vector<Case> cases{
        {"prose around",
         "Segue:\n{\"summary\":\"S\",\"pending\":[{\"text\":\"t\",\"owner\":\"Ana\"},{\"text\":\"u\"}]}\nfim",
         Escrito{"S", {{"t", "Ana"}, {"u", std::nullopt}}}},
        {"every key optional", "{}", Escrito{}},
        {"owner null", R"({"pending":[{"owner":null}]})", Escrito{"", {{"", std::nullopt}}}},
        {"closing brace first", "} nada {", std::nullopt},
        {"no brace", "sem json", std::nullopt},
        {"summary of the wrong type", R"({"summary":3})", std::nullopt},
        {"repeated key", R"({"summary":"a","summary":"b"})", std::nullopt},
        {"repeated key deep inside a skipped value", R"({"x":[{"a":1,"a":2}]})", std::nullopt},
        {"skipped values of every kind", R"({"x":{"y":[1,2.5,true,null,"s",{}]},"pending":[{"text":"t","z":[{}]}]})",
         Escrito{"", {{"t", std::nullopt}}}},
        {"summary null", R"({"summary":null})", std::nullopt},
        {"pending null", R"({"pending":null})", std::nullopt},
        {"pending of texts", R"({"pending":["a"]})", std::nullopt},
        {"pending entry in a list", R"({"pending":[[{"text":"a"}]]})", std::nullopt},
        {"text null", R"({"pending":[{"text":null}]})", std::nullopt},
        {"owner a number", R"({"pending":[{"text":"a","owner":1}]})", std::nullopt},
        {"invalid UTF-8", "{\"summary\":\"\xff\"}", std::nullopt},
        {"a broken middle", R"({"summary":"a" "pending":[]})", std::nullopt},
        {"an array between braces", R"(x {"a"} , [1] })", std::nullopt},
        {"escapes and a surrogate pair",
         R"({"summary":"a\"b\\c\/d\n\u00e9\ud83d\ude00","pending":[{"text":"x","owner":"\u0041"}]})",
         Escrito{"a\"b\\c/d\né😀", {{"x", "A"}}}},
        {"a lone surrogate", R"({"summary":"\ud83d"})", std::nullopt},
        {"a control character", "{\"summary\":\"a\tb\"}", std::nullopt},
        {"numbers", R"({"n":[-0,1.5e3,0.25,-12E-2]})", Escrito{}},
        {"a leading zero", R"({"n":01})", std::nullopt},
        {"a number too large", R"({"n":1e999})", std::nullopt},
        {"a bare minus", R"({"n":-})", std::nullopt},
        {"white space everywhere", " {\n \"summary\" :\t\"s\" , \"pending\" : [ ] } ", Escrito{"s", {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(json_do_recap(c.answer), c.expected) << c.name;
}

TEST(RecapAnswer, a_key_given_twice_in_a_large_object_is_found) {
    std::string text = "{";
    // Every member ends in a comma and the object stays open, so each check below can append its
    // own last member. Comparing each key with all earlier ones would take about 1.25 billion
    // comparisons at this size.
    for (int i = 0; i < 50'000; ++i) text += "\"k" + std::to_string(i) + "\":1,";
    EXPECT_EQ(json_do_recap(text + "\"summary\":\"s\"}"), (Escrito{"s", {}}));
    // k49999 is the last key the loop wrote, so the repeat sits right at the end of the object.
    EXPECT_EQ(json_do_recap(text + "\"k49999\":2}"), std::nullopt);
}

TEST(RecapAnswer, at_most_eight_non_blank_items_are_kept) {
    Escrito e{"S", {}};
    // The blank item comes first to show that it does not use up one of the eight places: items 0
    // to 7 are kept, and items 8 and 9 are dropped.
    e.pending.push_back({"  ", "x"});
    // The leading space must survive, since kept texts are not trimmed. Only item 0 has no owner,
    // which becomes an empty string in the recap.
    for (int i = 0; i < 10; ++i)
        e.pending.push_back({" item " + std::to_string(i), i == 0 ? std::nullopt : std::optional<std::string>("o")});
    Meeting m;
    m.id = "m";
    m.projectId = "P";
    auto recap = recap_from_text(e, m, "src", 42);
    ASSERT_EQ(recap.items.size(), 8u);
    EXPECT_EQ(recap.items[0], (RecapItem{" item 0", "", false}));
    EXPECT_EQ(recap.items[7].text, " item 7");
    EXPECT_EQ(recap.basis, (RecapBasis{"P", std::nullopt, std::nullopt}));
    EXPECT_EQ(recap.createdAtMs, 42);
    EXPECT_EQ(recap.sourceId, "src");
}

TEST(RecapRecords, recaps_round_trip_in_their_key_order) {
    // The braces fill the basis as project, group, type, while the record writes project, type,
    // group. The absent group is written as null.
    Recap r{"m", "s", "sum", {{"a", "", true}}, 7, RecapBasis{"P", std::nullopt, "T"}};
    auto text = serialize_recap(r);
    EXPECT_EQ(
        text,
        R"({"meetingId":"m","sourceId":"s","summary":"sum","items":[{"text":"a","owner":"","done":true}],"createdAtMs":7,"basis":{"projectId":"P","meetingTypeId":"T","groupId":null}})");
    EXPECT_EQ(read_recap(text), r);
    // Owner, done and basis may be missing and take their defaults, and the unknown key "z" is
    // ignored.
    EXPECT_EQ(
        read_recap(R"({"meetingId":"m","sourceId":"s","summary":"","items":[{"text":"a"}],"createdAtMs":1,"z":0})"),
        (Recap{"m", "s", "", {{"a", "", false}}, 1, std::nullopt}));
    EXPECT_EQ(read_recap(R"({"meetingId":"m","sourceId":"s","summary":"","createdAtMs":1})"), std::nullopt);
    EXPECT_EQ(read_recap(R"({"meetingId":"m","meetingId":"m","sourceId":"s","summary":"","items":[],"createdAtMs":1})"),
              std::nullopt);
}

TEST(RecapDate, the_utc_day_of_a_time) {
    struct Case {
        std::int64_t ms;
        std::string day;
    };
    // Days round down, not toward zero, so −1 ms belongs to 1969-12-31. 951,782,400,000 ms is
    // exactly 11,016 days, a leap day in a century year. Years are padded to four digits but may
    // grow to five.
    std::vector<Case> cases{{0, "1970-01-01"},
                            {-1, "1969-12-31"},
                            {86'399'999, "1970-01-01"},
                            {951'782'400'000, "2000-02-29"},
                            {1'709'164'800'000 - 1, "2024-02-28"},
                            {-62'135'596'800'000, "0001-01-01"},
                            {253'402'300'800'000, "10000-01-01"}};
    for (const auto& c : cases) EXPECT_EQ(dia_da_reuniao(c.ms), c.day) << c.ms;
}

}  // namespace
}  // namespace zub::recap

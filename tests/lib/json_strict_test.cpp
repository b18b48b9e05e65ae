#include <gtest/gtest.h>

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"

namespace zub::json {
namespace {

TEST(ParseStrict, refuses_a_key_given_twice_at_any_depth) {
    for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"b":1}})", R"([{"k":1,"k":null}])"}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message.find("duplicate field"), std::string::npos);
        EXPECT_FALSE(r.error().duplicate_key.empty());
    }
}

TEST(ParseStrict, keeps_absent_apart_from_null_and_same_key_in_sibling_objects) {
    auto r = parse_strict(R"({"a":null,"o":[{"k":1},{"k":2}]})");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->contains("a"));
    EXPECT_TRUE((*r)["a"].is_null());
    EXPECT_FALSE(r->contains("b"));
}

TEST(ParseStrict, reports_line_and_column_of_a_syntax_error) {
    auto r = parse_strict("{\n  \"a\": tru\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().line, 2u);
    EXPECT_GT(r.error().column, 0u);
}

TEST(ParseStrict, refuses_trailing_content_and_deep_nesting) {
    EXPECT_FALSE(parse_strict("{} x"));
    EXPECT_FALSE(parse_strict(std::string(100000, '[') + std::string(100000, ']')));
}

std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Both readers share one depth limit; text inside strings never counts.
TEST(JsonDepth, both_readers_take_the_limit_and_refuse_one_level_more) {
    EXPECT_TRUE(parse_strict(nested(kMaxDepth)));
    EXPECT_FALSE(parse_strict(nested(kMaxDepth + 1)));
    EXPECT_FALSE(parse_lenient(nested(kMaxDepth)).is_discarded());
    EXPECT_TRUE(parse_lenient(nested(kMaxDepth + 1)).is_discarded());
    EXPECT_TRUE(parse_lenient(std::string(200000, '[')).is_discarded());
    EXPECT_TRUE(parse_lenient(R"({"a":)" + nested(100000) + "}").is_discarded());

    std::string brackets_in_text = "[\"" + std::string(500, '[') + "\\\"{\"]";
    auto v = parse_lenient(brackets_in_text);
    ASSERT_FALSE(v.is_discarded());
    EXPECT_EQ(v[0].get<std::string>().size(), 502u);
    EXPECT_TRUE(parse_strict(brackets_in_text));
    EXPECT_TRUE(parse_lenient("not json").is_discarded());
    EXPECT_EQ(parse_lenient(R"({"a":1,"a":2})")["a"], 2) << "a later duplicate key wins";
}

TEST(ParseStrict, refuses_numbers_beyond_the_range_of_a_double) {
    for (const char* text : {R"({"n":1e400})", "[-1e999]", "1E+309"}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, "number out of range") << text;
    }
    EXPECT_TRUE(parse_strict("1e308"));
    EXPECT_TRUE(parse_strict("[123456789012345678901234567890]"));
}

TEST(ReadValues, describe_mismatches_like_the_interface_expects) {
    EXPECT_EQ(read<std::string>(json(5)).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read<bool>(json("x")).error(), "invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(read<std::int64_t>(json(1.5)).error(), "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(read<std::int64_t>(json(18446744073709551615ull)).error(),
              "invalid value: integer `18446744073709551615`, expected i64");
    EXPECT_EQ(*read<std::optional<std::string>>(json(nullptr)), std::nullopt);
    EXPECT_EQ(read<std::vector<std::string>>(json::parse(R"(["a",1])")).error(),
              "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace zub::json

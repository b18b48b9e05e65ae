/*
 * Checks the project's JSON readers and its compact writer against nlohmann's library, which
 * serves as the reference in most comparisons. Texts go through the strict reader, its ordered
 * variant and, for depth, NUL bytes and duplicates, the lenient one; refusals are judged by their
 * message, line and column. Values then go the other way, through the writer and its append
 * helpers, and must match the library's dump byte for byte. The last tests cover values that
 * already hold their JSON text, and the typed read with its error wording.
 */
#include <gtest/gtest.h>

#include <limits>

#include "lib/json/prewritten.hpp"
#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"

namespace zub::json {
namespace {

// A repeat counts even when both values are equal, as in the second text, or when the later one is
// null, as in the third. The error must also carry the offending key.
TEST(ParseStrict, refuses_a_key_given_twice_at_any_depth) {
    for (const char* text : {R"({"a":1,"a":2})", R"({"x":{"b":1,"b":1}})", R"([{"k":1,"k":null}])"}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_NE(r.error().message.find("duplicate field"), std::string::npos);
        EXPECT_FALSE(r.error().duplicate_key.empty());
    }
}

// Keys are compared within one object only, so the two k fields in the array do not clash. A null
// field still counts as present, which lets a caller tell "set to null" from "not given".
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
    // 100000 balanced brackets are well-formed JSON, so only a depth limit can refuse them. A
    // recursive reader without one could exhaust the stack here.
    EXPECT_FALSE(parse_strict(std::string(100000, '[') + std::string(100000, ']')));
}

// Wraps the inner text in depth arrays: nested(2) gives [[1]]. The default inner value is a scalar
// and adds no level, so the depth of the text is exactly the argument.
std::string nested(std::size_t depth, std::string_view inner = "1") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// Both readers share one depth limit; text inside strings never counts.
TEST(JsonDepth, both_readers_take_the_limit_and_refuse_one_level_more) {
    EXPECT_TRUE(parse_strict(nested(kMaxDepth)));
    EXPECT_FALSE(parse_strict(nested(kMaxDepth + 1)));
    EXPECT_FALSE(parse_lenient(nested(kMaxDepth)).is_discarded());
    EXPECT_TRUE(parse_lenient(nested(kMaxDepth + 1)).is_discarded());
    // These two go far past the limit, one with brackets that never close and one with the arrays
    // under an object key, so the guard must also hold on broken text and below an object.
    EXPECT_TRUE(parse_lenient(std::string(200000, '[')).is_discarded());
    EXPECT_TRUE(parse_lenient(R"({"a":)" + nested(100000) + "}").is_discarded());

    // Builds one array holding one string: 500 opening brackets, an escaped quote and a brace. A
    // depth count that took the escaped quote for the end of the string, or counted the brackets,
    // would refuse it. Once read, the escape is one character, hence 500 + 1 + 1 = 502.
    std::string brackets_in_text = "[\"" + std::string(500, '[') + "\\\"{\"]";
    auto v = parse_lenient(brackets_in_text);
    ASSERT_FALSE(v.is_discarded());
    EXPECT_EQ(v[0].get<std::string>().size(), 502u);
    EXPECT_TRUE(parse_strict(brackets_in_text));
    EXPECT_TRUE(parse_lenient("not json").is_discarded());
    EXPECT_EQ(parse_lenient(R"({"a":1,"a":2})")["a"], 2) << "a later duplicate key wins";
}

TEST(ParseStrict, refuses_numbers_beyond_the_range_of_a_double) {
    // The largest double is about 1.8e308, so 1E+309 is already too big, with either sign and at
    // any place in the tree.
    for (const char* text : {R"({"n":1e400})", "[-1e999]", "1E+309"}) {
        auto r = parse_strict(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, "number out of range") << text;
    }
    EXPECT_TRUE(parse_strict("1e308"));
    // Thirty digits overflow every 64-bit integer but fit a double's range, so the number is read
    // as a double and not refused.
    EXPECT_TRUE(parse_strict("[123456789012345678901234567890]"));
}

// Same type at every level (nlohmann's == takes 1 and 1u, or 1 and 1.0, as equal).
bool same_value(const json& a, const json& b) {
    // The library's comparison also covers sizes and keys, so past this line both sides have the
    // same shape and the lookups below cannot miss.
    if (a.type() != b.type() || a != b) return false;
    if (a.is_object()) {
        // The recursion is needed because a container's own type says nothing about its elements:
        // [1] and [1.0] are both arrays and compare equal, yet hold different number types.
        for (auto it = a.begin(); it != a.end(); ++it) {
            if (!same_value(*it, b.at(it.key()))) return false;
        }
    }
    if (a.is_array()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_value(a[i], b[i])) return false;
        }
    }
    return true;
}

// The strict reader builds exactly what the library's own reader builds from valid text: the
// same number types at the edges of each range, the same strings from escapes and raw UTF-8.
TEST(ParseStrict, reads_valid_text_as_the_library_reader_does) {
    // The long integers sit on the edges: 18446744073709551615 is the largest unsigned 64-bit
    // value and one more becomes a double; -9223372036854775808 is the smallest signed one and one
    // less becomes a double. 1e-400 underflows instead of overflowing and is accepted. A leading
    // UTF-8 byte order mark is skipped.
    const char* texts[] = {
        "0",
        "-0",
        "7",
        "-7",
        "1.5",
        "-1.5e3",
        "1E2",
        "2e-3",
        "0.1",
        "123456789.123456789",
        "1e308",
        "18446744073709551615",
        "18446744073709551616",
        "-9223372036854775808",
        "-9223372036854775809",
        "1e-400",
        "[123456789012345678901234567890]",
        "true",
        "false",
        "null",
        " \t\r\n 1 \n",
        R"("")",
        R"("a\"b\\c\/d\b\f\n\r\t")",
        R"("\u00e9\u20ac\ud83d\ude00\u0000")",
        "\"a\xc3\xa7\xc3\xa3o \xe2\x82\xac \xf0\x9f\x98\x80\"",
        "\xef\xbb\xbf{\"bom\":1}",
        R"({"a":{"b":[1,{"c":null}]},"d":[],"e":{},"f":[[],[{}]]})",
        R"([1, -2, 3.0, "x", {"k": "v"}])",
        R"({"z":1,"a":2,"m":{"z":[true,false]}})",
    };
    for (const char* text : texts) {
        auto strict = parse_strict(text);
        ASSERT_TRUE(strict) << text;
        EXPECT_TRUE(same_value(*strict, json::parse(text))) << text;
        auto ordered = parse_strict_ordered(text);
        ASSERT_TRUE(ordered) << text;
        // Comparing the dumped text also compares the order of the keys, which the ordered reader
        // must keep as written.
        EXPECT_EQ(ordered->dump(), ordered_json::parse(text).dump()) << text;
    }
}

// What the library's reader refuses, the strict reader refuses too, with a position.
TEST(ParseStrict, refuses_what_the_library_reader_refuses) {
    const char* texts[] = {
        "",
        " ",
        "01",
        "1.",
        ".5",
        "+1",
        "-",
        "1e",
        "1e+",
        "-01",
        "[1,]",
        R"({"a":1,})",
        "tru",
        "nul",
        "falsey",
        "[1 2]",
        R"({"a" 1})",
        "{1:2}",
        R"({"a":})",
        "[",
        "{",
        R"("abc)",
        "\"a\x01\"",
        "\"a\nb\"",
        "\"\xc3\x28\"",
        "\"\xc0\xaf\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xe2\x82\"",
        R"("\ud800")",
        R"("\udc00")",
        R"("\ud800\u0041")",
        R"("\x")",
        R"("\u12")",
        R"("\u12g4")",
        "\xa0 1",
        "[1]]",
        "{} {}",
        "\"a\" \xff",
    };
    for (const char* text : texts) {
        // Guards the table itself: if the library accepted a text, the entry would not belong in
        // this list.
        EXPECT_FALSE(json::accept(text)) << text;
        auto strict = parse_strict(text);
        ASSERT_FALSE(strict) << text;
        EXPECT_GT(strict.error().line, 0u) << text;
        EXPECT_FALSE(strict.error().message.empty()) << text;
        EXPECT_FALSE(parse_strict_ordered(text)) << text;
    }
}

// nlohmann's lexer stops at a NUL byte: a text holding one is refused whole by every reader,
// wherever the NUL stands, never read up to it.
TEST(ParseStrict, a_raw_nul_byte_is_refused_wherever_it_stands) {
    using namespace std::string_literals;
    // The text is a std::string built from an s literal because a plain const char* would end at
    // the NUL and lose the bytes the test is about.
    struct Case {
        const char* name;
        std::string text;
        std::size_t column;
    };
    // The column is the 1-based place of the NUL itself: {"a":1} takes seven bytes, so the NUL
    // after it is at column 8.
    const Case cases[] = {
        {"after a whole value", "{\"a\":1}\0junk"s, 8},
        {"alone after a value", "[1]\0"s, 4},
        {"before the value", "\0{}"s, 1},
        {"inside a string", "[\"a\0b\"]"s, 4},
        {"between tokens", "{\"a\":\0 1}"s, 6},
    };
    for (const auto& c : cases) {
        auto strict = parse_strict(c.text);
        ASSERT_FALSE(strict) << c.name;
        EXPECT_EQ(strict.error().line, 1u) << c.name;
        EXPECT_EQ(strict.error().column, c.column) << c.name;
        EXPECT_FALSE(parse_strict_ordered(c.text)) << c.name;
        EXPECT_TRUE(parse_lenient(c.text).is_discarded()) << c.name;
    }
    // In the raw string the escape is six plain characters, so the text holds no NUL byte; only
    // the value read from it does.
    EXPECT_EQ(parse_strict(R"(["a\u0000b"])")->at(0).get<std::string>(), "a\0b"s) << "the escape stays valid";
}

// The compact writer writes what nlohmann's dump writes, byte for byte, for both key orders.
TEST(Compact, writes_what_the_library_writes) {
    // The length 14 is given by hand so that the string runs past its embedded NUL; the thirteen
    // written characters are followed by the literal's own terminator. The entries with broken
    // UTF-8 test replacement in both keys and values.
    const json values[] = {
        nullptr,
        true,
        false,
        0,
        -1,
        42,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        1.0,
        -0.0,
        0.1,
        1.5e-7,
        1e100,
        123456.789,
        "",
        "plain",
        "aspas \" barra \\ e /",
        "\b\f\n\r\t",
        std::string("nul \0 e \x01 \x1f \x7f", 14),
        "acentuação € 😀",
        "inv\xc3lido",
        "\xff\xfe",
        json::array(),
        json::object(),
        json::parse(R"({"b":[1,{"z":null,"a":"x\n"}],"a":{},"\u00e9":[[]],"q\"k":2.5})"),
        json{{"key\x01", "v"}, {"bad\xffkey", 1}},
        json::array({1, "dois", nullptr, json::array({true})}),
    };
    for (const auto& v : values) {
        // The replace handler matters: with the default one, dump throws on invalid UTF-8. The
        // failure text is dumped as pure ASCII, so odd bytes stay readable in the test log.
        EXPECT_EQ(compact(v), v.dump(-1, ' ', false, json::error_handler_t::replace))
            << v.dump(-1, ' ', true, json::error_handler_t::replace);
        // Dumping first turns broken bytes into replacement characters, since the parser would
        // refuse them raw. The ordered values made here are therefore valid UTF-8, and the record
        // built after the loop supplies the broken case.
        const ordered_json o = ordered_json::parse(v.dump(-1, ' ', false, json::error_handler_t::replace));
        EXPECT_EQ(compact(o), o.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
    }
    // The keys are added out of alphabetical order, so a writer that sorted them would fail, and
    // the last pair has an invalid byte in both key and value.
    ordered_json record = ordered_json::object();
    record["zeta"] = "z";
    record["alfa"] = ordered_json::array({1, 2});
    record["meio\x80"] = "\xc0";
    EXPECT_EQ(compact(record), record.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
}

// The pieces a text writer appends are the bytes `compact` writes for the same values.
TEST(Compact, appended_strings_and_integers_are_what_compact_writes) {
    const std::string texts[] = {
        "",
        "plain",
        "aspas \" barra \\ e /",
        "\b\f\n\r\t",
        std::string("nul \0 e \x01 \x1f \x7f", 14),
        "acentuação € 😀",
        "inv\xc3lido",
        "\xff\xfe",
        "corta no fim \xe2\x82",
    };
    for (const auto& s : texts) {
        // Starting from a non-empty string shows that the helper adds to the output and leaves
        // what is already there.
        std::string out = "antes";
        append_string(out, s);
        EXPECT_EQ(out, "antes" + compact(json(s))) << compact(json(s));
    }
    // Plain bytes are skipped eight at a time: each kind of byte that stops them, at every offset.
    for (const std::string stop : {"\"", "\\", "\x01", "\x1f", "\x7f", "é", "\xff", "😀"}) {
        // Seventeen plain bytes make two blocks of eight and one byte over. Moving the insert from
        // 0 to 17 puts it at every place in a block, in the tail and at the very end. A two-byte é
        // at 7 fills bytes 7 and 8, across a block edge.
        for (std::size_t at = 0; at <= 17; ++at) {
            std::string s(17, 'a');
            s.insert(at, stop);
            std::string out;
            append_string(out, s);
            EXPECT_EQ(out, compact(json(s))) << at;
        }
    }
    // The minimum is the hard one: its magnitude, 9223372036854775808, does not fit in a signed
    // 64-bit integer, so plain negation would overflow.
    for (std::int64_t n : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1777000000000},
                           std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
        std::string out;
        append_integer(out, n);
        EXPECT_EQ(out, compact(json(n)));
    }
}

// A prewritten value goes out as its text wherever it sits; other binary values keep the
// library's own text, and reading it back gives the tree the text stands for.
TEST(Compact, a_prewritten_value_is_written_as_it_stands) {
    // The text is already in compact form with b before a, so expanding it into an ordered tree
    // and dumping that must return the same bytes.
    const std::string text = R"({"b":[1,"x\n"],"a":null})";
    ordered_json tree = ordered_json::object();
    tree["ok"] = true;
    tree["value"] = prewritten(text);
    EXPECT_TRUE(is_prewritten(tree["value"]));
    EXPECT_EQ(compact(tree), R"({"ok":true,"value":)" + text + "}");
    EXPECT_EQ(compact(prewritten(text)), text);
    EXPECT_EQ(expand_prewritten(prewritten(text)).dump(), text);
    EXPECT_EQ(expand_prewritten(ordered_json::array({1})).dump(), "[1]");

    // One binary value has no subtype and the other has subtype 7. Neither may be taken for
    // prewritten text, or its raw bytes would go out as JSON.
    const ordered_json other[] = {ordered_json::binary({1, 2}), ordered_json::binary({1, 2}, 7)};
    for (const auto& v : other) {
        EXPECT_FALSE(is_prewritten(v));
        EXPECT_EQ(compact(v), v.dump());
        EXPECT_EQ(expand_prewritten(v), v);
    }
}

TEST(ReadValues, describe_mismatches_like_the_interface_expects) {
    // A value of the wrong kind is an "invalid type"; one of the right kind that does not fit is
    // an "invalid value", as with 18446744073709551615 for i64. 1.5 is refused and not cut to 1.
    EXPECT_EQ(read<std::string>(json(5)).error(), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(read<bool>(json("x")).error(), "invalid type: string \"x\", expected a boolean");
    EXPECT_EQ(read<std::int64_t>(json(1.5)).error(), "invalid type: floating point `1.5`, expected i64");
    EXPECT_EQ(read<std::int64_t>(json(18446744073709551615ull)).error(),
              "invalid value: integer `18446744073709551615`, expected i64");
    // Null is a successful read of an empty optional, not an error. For a list, the message
    // describes the element that failed, not the list.
    EXPECT_EQ(*read<std::optional<std::string>>(json(nullptr)), std::nullopt);
    EXPECT_EQ(read<std::vector<std::string>>(json::parse(R"(["a",1])")).error(),
              "invalid type: integer `1`, expected a string");
}

}  // namespace
}  // namespace zub::json

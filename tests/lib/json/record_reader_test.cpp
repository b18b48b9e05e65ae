/*
 * Checks how a RecordReader turns a JSON value into a typed record or one error text. The helper
 * functions open a reader on the value, take the members by key and array position, and pass the
 * filled struct to finish(), which gives back either the record or the first fault. The reads
 * return plain values, so the helpers need no error branch between them, except where a tag
 * decides which members to read. The tables compare whole std::expected results, so both the
 * values and the exact error texts are fixed here.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/record_reader.hpp"

namespace zub::json {
namespace {

// A record with one member of each kind, readable as an object or by position.
struct Sample {
    std::string id;
    std::optional<std::string> note;
    bool on = true;
    std::vector<std::int64_t> counts;
    // std::expected compares its values with this, which lets one EXPECT_EQ cover both success and
    // failure.
    bool operator==(const Sample&) const = default;
};

std::expected<Sample, std::string> read_sample(const json& value) {
    // An array must have exactly four elements, matching positions 0 to 3 below. An object is read
    // by key and has no such count.
    auto r = RecordReader::open(value, "Sample", 4);
    Sample s;
    // The order of these reads decides which fault is reported when several members are bad,
    // because the first one is kept.
    s.id = r.required<std::string>("id", 0);
    s.note = r.optional<std::string>("note", 1);
    // The default stands in for an absent key only. A null here is a fault, while the optional
    // note above takes null as none.
    s.on = r.flag("on", true, 2);
    s.counts = r.list<std::int64_t>("counts", 3);
    // After a fault the struct is dropped and the error is returned in its place.
    return r.finish(std::move(s));
}

TEST(RecordReader, reads_a_record_from_an_object_or_an_exact_array_and_refuses_every_other_shape) {
    struct Case {
        const char* name;
        const char* text;
        std::expected<Sample, std::string> expected;
    };
    // Too few and too many elements have different texts, and both give the length found. In
    // ["a",null,1,[]] the length is right, the null at position 1 is a valid note, and the 1 at
    // position 2 fails as a boolean. Unknown object keys are ignored.
    const std::vector<Case> cases = {
        {"object with every key", R"({"id":"a","note":"n","on":false,"counts":[1,2]})",
         Sample{"a", "n", false, {1, 2}}},
        {"object: optional and flag left out", R"({"id":"a","counts":[]})", Sample{"a", std::nullopt, true, {}}},
        {"object: null optional, unknown key", R"({"id":"a","note":null,"x":1,"counts":[]})",
         Sample{"a", {}, true, {}}},
        {"array of exactly four", R"(["a",null,false,[3]])", Sample{"a", std::nullopt, false, {3}}},
        {"array too short", R"(["a",null,false])",
         std::unexpected("invalid length 3, expected struct Sample with 4 elements")},
        {"empty array", "[]", std::unexpected("invalid length 0, expected struct Sample with 4 elements")},
        {"array too long", R"(["a",null,false,[],1])",
         std::unexpected("invalid length 5, expected fewer elements in array")},
        // The length is checked before the values: a bad first value does not hide it.
        {"short array with a bad value", "[1]",
         std::unexpected("invalid length 1, expected struct Sample with 4 elements")},
        {"null", "null", std::unexpected("invalid type: null, expected struct Sample")},
        {"text", R"("a")", std::unexpected(R"(invalid type: string "a", expected struct Sample)")},
        {"number", "1.5", std::unexpected("invalid type: floating point `1.5`, expected struct Sample")},
        {"missing required", R"({"counts":[]})", std::unexpected("missing field `id`")},
        {"missing list", R"({"id":"a"})", std::unexpected("missing field `counts`")},
        {"required of the wrong type", R"({"id":7,"counts":[]})",
         std::unexpected("invalid type: integer `7`, expected a string")},
        {"optional of the wrong type", R"({"id":"a","note":true,"counts":[]})",
         std::unexpected("invalid type: boolean `true`, expected a string")},
        {"null flag", R"({"id":"a","on":null,"counts":[]})", std::unexpected("invalid type: null, expected a boolean")},
        {"flag as text", R"({"id":"a","on":"false","counts":[]})",
         std::unexpected(R"(invalid type: string "false", expected a boolean)")},
        {"null list", R"({"id":"a","counts":null})", std::unexpected("invalid type: null, expected a sequence")},
        {"bad list element", R"({"id":"a","counts":[1,"2"]})",
         std::unexpected(R"(invalid type: string "2", expected i64)")},
        {"bad value by position", R"(["a",null,1,[]])",
         std::unexpected("invalid type: integer `1`, expected a boolean")},
    };
    for (const auto& c : cases) {
        auto value = parse_strict(c.text);
        // Stops the test if the case text itself is not valid JSON, before the result is
        // dereferenced.
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(read_sample(*value), c.expected) << c.name;
    }
}

TEST(RecordReader, the_first_fault_sticks_and_later_reads_answer_empty_values) {
    auto value = parse_strict(R"({"a":1,"b":"x","c":true,"d":[1]})").value();
    auto r = RecordReader::object(value, "Sticky");
    EXPECT_EQ(r.required<std::string>("a"), "");  // the fault
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.required<std::string>("b"), "");  // readable, yet empty after the fault
    // The key holds true, so false shows that the stored value was not used.
    EXPECT_FALSE(r.flag("c", false));
    EXPECT_EQ(r.optional<std::string>("b"), std::nullopt);
    EXPECT_TRUE(r.list<std::int64_t>("d").empty());
    // Even the caller's default is not given after a fault: the answer is the empty string, not
    // "absent".
    EXPECT_EQ(r.field_or<std::string>("zz", "absent"), "");
    EXPECT_EQ(r.required<std::string>("missing"), "");  // a second fault does not replace the first
    // The 0 is only a placeholder for a record. The text concerns the integer under "a", not the
    // missing key read last.
    EXPECT_EQ(r.finish(0).error(), "invalid type: integer `1`, expected a string");
}

TEST(RecordReader, a_shape_fault_sticks_before_any_member_is_read) {
    auto value = parse_strict(R"(["a","b"])").value();
    // object() does not take the array form, so the fault is there before the first read. The read
    // of "a" then adds no missing-field error.
    auto r = RecordReader::object(value, "Pair");
    EXPECT_EQ(r.required<std::string>("a"), "");
    EXPECT_EQ(r.finish(1).error(), R"(invalid type: sequence, expected struct Pair)");
    // map() is given no type name, so its text says "a map" where object() names the struct.
    auto m = RecordReader::map(value);
    EXPECT_EQ(m.finish(1).error(), R"(invalid type: sequence, expected a map)");
}

TEST(RecordReader, field_or_and_present_or_answer_the_default_only_when_the_key_is_absent) {
    auto read = [](const char* text) {
        auto value = parse_strict(text).value();
        auto r = RecordReader::map(value);
        auto name = r.field_or<std::string>("name", "none");
        // present_or() takes a reader for the whole value, and list_of() makes one out of a reader
        // for a single element. The inner call is fully qualified because the local variable read,
        // already in scope in its own initializer, hides the function of that name.
        auto tags = r.present_or<std::vector<std::string>>(
            "tags", {"default"}, list_of([](const json& item) { return zub::json::read<std::string>(item); }));
        return r.finish(std::pair{name, tags});
    };
    using Pair = std::pair<std::string, std::vector<std::string>>;
    EXPECT_EQ(read("{}").value(), (Pair{"none", {"default"}}));
    EXPECT_EQ(read(R"({"name":"n","tags":["a","b"]})").value(), (Pair{"n", {"a", "b"}}));
    // A default does not excuse a bad value: null is present, so it is read as a string and fails.
    EXPECT_EQ(read(R"({"name":null})").error(), "invalid type: null, expected a string");
    EXPECT_EQ(read(R"({"tags":{}})").error(), "invalid type: map, expected a sequence");
    EXPECT_EQ(read(R"({"tags":[1]})").error(), "invalid type: integer `1`, expected a string");
}

TEST(RecordReader, a_list_with_its_own_element_reader_is_required_and_stops_at_the_first_bad_element) {
    auto even = [](const json& item) -> std::expected<std::int64_t, std::string> {
        auto n = zub::json::read<std::int64_t>(item);
        // The first test guards the dereference and lets a type error pass through unchanged. Only
        // a number that was read can be refused as odd.
        if (n && *n % 2 != 0) return std::unexpected("odd " + std::to_string(*n));
        return n;
    };
    auto read = [&](const char* text) {
        auto value = parse_strict(text).value();
        auto r = RecordReader::object(value, "Evens");
        // The element type comes from the reader passed in, so no template argument is needed.
        auto numbers = r.list("n", even);
        return r.finish(numbers);
    };
    EXPECT_EQ(read(R"({"n":[2,4]})").value(), (std::vector<std::int64_t>{2, 4}));
    // An absent list is a fault, not an empty list.
    EXPECT_EQ(read("{}").error(), "missing field `n`");
    EXPECT_EQ(read(R"({"n":null})").error(), "invalid type: null, expected a sequence");
    // The 2 passes and the 3 stops the list, so the 5, also odd, is not mentioned.
    EXPECT_EQ(read(R"({"n":[2,3,5]})").error(), "odd 3");
}

// A record whose array form may leave out its trailing optional fields (two to four values).
struct Trailing {
    std::string id;
    std::int64_t size = 0;
    std::string note = "none";
    std::vector<std::string> tags;
    bool operator==(const Trailing&) const = default;
};

std::expected<Trailing, std::string> read_trailing(const json& value) {
    // Two to four elements are accepted. Only elements at the end can be left out, so the two
    // required members must hold positions 0 and 1.
    auto r = RecordReader::open(value, "Trailing", 2, 4);
    Trailing t;
    t.id = r.required<std::string>("id", 0);
    t.size = r.required<std::int64_t>("size", 1);
    // An absent note gets its value from this call. The struct's own initializer is overwritten,
    // so changing the default there alone would have no effect on what is read.
    t.note = r.field_or<std::string>("note", "none", 2);
    t.tags = r.field_or<std::vector<std::string>>("tags", {}, 3);
    return r.finish(std::move(t));
}

TEST(RecordReader, a_positional_range_reads_absent_trailing_fields_as_their_defaults) {
    struct Case {
        const char* name;
        const char* text;
        std::expected<Trailing, std::string> expected;
    };
    // With ["a",1] the length 2 is within range, and positions 2 and 3 lie past the end, so they
    // give "none" and an empty list. With a real range, too short and too long share one text that
    // names both bounds.
    const std::vector<Case> cases = {
        {"fewest values", R"(["a",1])", Trailing{"a", 1, "none", {}}},
        {"one optional given", R"(["a",1,"n"])", Trailing{"a", 1, "n", {}}},
        {"every value", R"(["a",1,"n",["x"]])", Trailing{"a", 1, "n", {"x"}}},
        {"object form unchanged", R"({"size":2,"id":"b"})", Trailing{"b", 2, "none", {}}},
        // A given value is never the default: null at an optional position is a wrong type.
        {"null at an optional position", R"(["a",1,null])", std::unexpected("invalid type: null, expected a string")},
        {"too short", R"(["a"])", std::unexpected("invalid length 1, expected struct Trailing with 2 to 4 elements")},
        {"empty", "[]", std::unexpected("invalid length 0, expected struct Trailing with 2 to 4 elements")},
        {"too long", R"(["a",1,"n",[],5])",
         std::unexpected("invalid length 5, expected struct Trailing with 2 to 4 elements")},
        {"length before values", R"([1])",
         std::unexpected("invalid length 1, expected struct Trailing with 2 to 4 elements")},
        {"bad required value", R"(["a","1"])", std::unexpected(R"(invalid type: string "1", expected i64)")},
        {"not a record", "true", std::unexpected("invalid type: boolean `true`, expected struct Trailing")},
    };
    for (const auto& c : cases) {
        auto value = parse_strict(c.text);
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(read_trailing(*value), c.expected) << c.name;
    }
    // An equal bound is the exact form, with its own texts.
    auto exact = parse_strict(R"(["a",1,2])").value();
    // No member is read: opening the three-element array against a bound of 2 has already set the
    // fault.
    EXPECT_EQ(RecordReader::open(exact, "Pair", 2, 2).finish(0).error(),
              "invalid length 3, expected fewer elements in array");
}

// A tagged record of three variants: an object with "kind" anywhere, or ["kind", fields...].
struct Shape {
    std::string kind;
    std::string label;
    std::vector<std::int64_t> points;
    bool operator==(const Shape&) const = default;
};

// Each entry holds a tag and the fewest and most fields that may follow it in an array. "line"
// allows 1 to 2 because its points are optional. read_shape() compares variant() with the indices
// 1 and 2, so the order of the entries matters.
constexpr RecordReader::Variant kShapes[] = {{"dot", 1, 1}, {"line", 1, 2}, {"poly", 2, 2}};

std::expected<Shape, std::string> read_shape(const json& value) {
    auto r = RecordReader::tagged(value, "Shape", "kind", kShapes);
    Shape s;
    // When opening failed, no variant was chosen, so variant() must not be used as an index below.
    if (!r.ok()) return r.finish(std::move(s));
    s.kind = std::string(kShapes[r.variant()].tag);
    // Positions count from the element after the tag: in ["line","a"] the label is at 0.
    s.label = r.required<std::string>("label", 0);
    // A line may leave its points out, while a poly must have them. A dot does not read the key at
    // all, which is why a wrongly typed "points" does no harm there.
    if (r.variant() == 1) s.points = r.field_or<std::vector<std::int64_t>>("points", {}, 1);
    if (r.variant() == 2) s.points = r.list<std::int64_t>("points", 1);
    return r.finish(std::move(s));
}

TEST(RecordReader, a_tagged_record_reads_its_variant_from_an_object_or_a_tagged_array) {
    struct Case {
        const char* name;
        const char* text;
        std::expected<Shape, std::string> expected;
    };
    // The lengths in the errors leave out the tag as well: ["poly","a"] has length 1 where 2 is
    // needed, and ["dot","a",[]] has 2 where 1 is allowed. Tags match by exact case, so "Dot" is
    // unknown.
    const std::vector<Case> cases = {
        {"tag first", R"({"kind":"dot","label":"a"})", Shape{"dot", "a", {}}},
        {"tag last", R"({"label":"a","points":[1],"kind":"line"})", Shape{"line", "a", {1}}},
        {"another variant's key ignored", R"({"kind":"dot","label":"a","points":"x"})", Shape{"dot", "a", {}}},
        {"array, optional left out", R"(["line","a"])", Shape{"line", "a", {}}},
        {"array, every field", R"(["poly","a",[1,2]])", Shape{"poly", "a", {1, 2}}},
        {"no tag", R"({"label":"a"})", std::unexpected("missing field `kind`")},
        {"tag of the wrong type", R"({"kind":1,"label":"a"})",
         std::unexpected("invalid type: integer `1`, expected a string")},
        {"unknown tag lists every accepted one", R"({"kind":"Dot","label":"a"})",
         std::unexpected("unknown variant `Dot`, expected one of `dot`, `line`, `poly`")},
        {"unknown tag in an array", R"(["circle","a"])",
         std::unexpected("unknown variant `circle`, expected one of `dot`, `line`, `poly`")},
        {"array short for its variant", R"(["poly","a"])",
         std::unexpected("invalid length 1, expected tuple variant Shape::poly with 2 to 2 elements")},
        {"array long for its variant", R"(["dot","a",[]])",
         std::unexpected("invalid length 2, expected tuple variant Shape::dot with 1 to 1 elements")},
        {"empty array", "[]", std::unexpected("invalid length 0, expected a tagged Shape")},
        {"missing field of the variant", R"({"kind":"poly","label":"a"})", std::unexpected("missing field `points`")},
        {"neither object nor array", R"("dot")", std::unexpected(R"(invalid type: string "dot", expected enum Shape)")},
    };
    for (const auto& c : cases) {
        auto value = parse_strict(c.text);
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(read_shape(*value), c.expected) << c.name;
    }
}

TEST(RecordReader, a_required_optional_member_reads_absent_as_none) {
    auto value = parse_strict(R"({"b":null})").value();
    auto r = RecordReader::object(value, "R");
    // With an optional type, required() takes both an absent key and a null as none, and neither
    // counts as a fault. With a plain string the absent key would give a missing-field error.
    EXPECT_EQ(r.required<std::optional<std::string>>("a"), std::nullopt);
    EXPECT_EQ(r.required<std::optional<std::string>>("b"), std::nullopt);
    EXPECT_TRUE(r.ok());
}

}  // namespace
}  // namespace zub::json

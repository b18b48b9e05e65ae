#pragma once
// The shared strict JSON reader: one pass over nlohmann's SAX interface that refuses a key given
// twice in one object, keeps absent apart from null, and reports where it stopped.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "lib/json/instances.hpp"

namespace zub::json {

using nlohmann::json;
using nlohmann::ordered_json;

struct ParseError {
    std::string message;        ///< serde-like description: "duplicate field `a`", "expected value", ...
    std::string duplicate_key;  ///< the key given twice, when that was the fault
    std::string top_key;        ///< the root object's key whose value holds the fault (or the key itself)
    std::size_t line = 0;       ///< 1-based line of the fault
    std::size_t column = 0;     ///< 1-based column of the fault
};

/// How deeply arrays and objects may nest in any JSON text read from outside. Deeper text is
/// refused as malformed: copying, comparing or writing out such a value recurses once per level,
/// and a few hundred kilobytes of brackets would exhaust the stack.
inline constexpr std::size_t kMaxDepth = 64;

/// Parses `text` as one JSON value. Refuses duplicate keys (anywhere), trailing content, a raw
/// NUL byte anywhere, invalid UTF-8 and nesting deeper than kMaxDepth. Never throws.
std::expected<json, ParseError> parse_strict(std::string_view text);

/// Parses a message whose keys are read by name (a later duplicate key wins), refusing
/// nesting deeper than kMaxDepth. A discarded value when the text is not JSON (a raw NUL byte
/// anywhere included) or nests too deeply. Never throws. The reader of every text a server or peer sends in a stream.
json parse_lenient(std::string_view text);

/// True when arrays and objects in `text` nest deeper than `limit` (strings are skipped; the
/// text need not be valid JSON).
bool nests_deeper_than(std::string_view text, std::size_t limit);

/// Same, keeping the keys' order as written.
std::expected<ordered_json, ParseError> parse_strict_ordered(std::string_view text);

/// The serde-like name of a value for "invalid type" messages: "string \"x\"", "integer `5`",
/// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_value(const json& value);

/// Compact text of a JSON value (no spaces); invalid UTF-8 in strings is replaced, never thrown.
std::string compact(const json& value);
std::string compact(const ordered_json& value);

}  // namespace zub::json

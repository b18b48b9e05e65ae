#pragma once
// The shared strict JSON reader: one pass over nlohmann's SAX interface that refuses a key given
// twice in one object, keeps absent apart from null, and reports where it stopped.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

/// Parses `text` as one JSON value. Refuses duplicate keys (anywhere), trailing content and
/// invalid UTF-8. Never throws. Depth is capped so hostile input cannot exhaust the stack.
std::expected<json, ParseError> parse_strict(std::string_view text);

/// Same, keeping the keys' order as written.
std::expected<ordered_json, ParseError> parse_strict_ordered(std::string_view text);

/// The serde-like name of a value for "invalid type" messages: "string \"x\"", "integer `5`",
/// "floating point `1.5`", "boolean `true`", "null", "map", "sequence".
std::string describe_value(const json& value);

/// Compact text of a JSON value (no spaces); invalid UTF-8 in strings is replaced, never thrown.
std::string compact(const json& value);
std::string compact(const ordered_json& value);

}  // namespace zub::json

#pragma once
// JSON text written beforehand, for answers too large to build as a tree first (thousands of
// records): a writer appends each record's text straight from its source with append_string and
// append_integer, in the bytes `compact` writes for the same tree, and hands the whole text on
// as a prewritten value. `compact` writes such a value as its text stands wherever it sits in a
// tree (the page's envelope, a script's line), so whoever sends answers needs no change.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/json/instances.hpp"

namespace zub::json {

/// Appends `s` as a JSON string in the bytes `compact` writes for it (invalid UTF-8 replaced).
void append_string(std::string& out, std::string_view s);
/// Appends `n` as `compact` writes it.
void append_integer(std::string& out, std::int64_t n);

/// A value standing for `text`, which must be one JSON value in `compact`'s own bytes. Held as a
/// binary value of its own subtype: a reader that walks the tree instead of writing it sees that
/// binary value until expand_prewritten reads the text back.
nlohmann::ordered_json prewritten(std::string text);
bool is_prewritten(const nlohmann::ordered_json& value);
/// The tree a prewritten value's text reads as; any other value as it is.
nlohmann::ordered_json expand_prewritten(nlohmann::ordered_json value);

}  // namespace zub::json

#pragma once
// Conversion of a record written with its keys in declared order into the answer type of the
// commands.
#include "lib/json/instances.hpp"

namespace zub::json {

/// The same value as a plain `nlohmann::json` (a tree copy, no text round trip).
nlohmann::json to_plain(const nlohmann::ordered_json& value);

}  // namespace zub::json

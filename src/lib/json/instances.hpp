#pragma once
// `nlohmann::json` and `nlohmann::ordered_json` are instantiated once, in instances.cpp. The
// product's files include this header, not <nlohmann/json.hpp>, so each uses those members instead
// of compiling its own copy of each; the optimiser may still inline the small ones. Member
// templates (get<T>, value, parse) are not covered and are compiled where they are used.
#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

/*
 * Rebuilds a JSON tree kind by kind in the plain type, calling itself for each member and element,
 * so the recursion goes as deep as the nesting.
 */
#include "lib/json/convert.hpp"

namespace zub::json {

nlohmann::json to_plain(const nlohmann::ordered_json& value) {
    using Kind = nlohmann::ordered_json::value_t;
    switch (value.type()) {
        case Kind::object: {
            auto out = nlohmann::json::object();
            // Plain objects are sorted by key, so the declared order ends here: members "b", "a"
            // come out as "a", "b".
            for (const auto& [key, item] : value.items()) out.emplace(key, to_plain(item));
            return out;
        }
        case Kind::array: {
            auto out = nlohmann::json::array();
            out.get_ref<nlohmann::json::array_t&>().reserve(value.size());
            for (const auto& item : value) out.push_back(to_plain(item));
            return out;
        }
        case Kind::string:
            return value.get_ref<const std::string&>();
        case Kind::boolean:
            return value.get<bool>();
        case Kind::number_integer:
            return value.get<std::int64_t>();
        // Kept apart from the signed case, because a value above the i64 maximum would not survive
        // it.
        case Kind::number_unsigned:
            return value.get<std::uint64_t>();
        case Kind::number_float:
            return value.get<double>();
        case Kind::binary:
            return nlohmann::json::binary(value.get_binary());
        case Kind::null:
        case Kind::discarded:
            return nullptr;
    }
    return nullptr;
}

}  // namespace zub::json

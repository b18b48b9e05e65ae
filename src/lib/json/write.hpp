#pragma once
// Small helpers for the record writers: optionals as their value or null, lists as arrays.
#include <optional>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub::records {

template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    if constexpr (requires { to_json(*v); }) {
        return to_json(*v);
    } else {
        return nlohmann::ordered_json(*v);
    }
}

template <class T>
nlohmann::ordered_json list(const std::vector<T>& items) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : items) {
        if constexpr (requires { to_json(item); }) {
            out.push_back(to_json(item));
        } else {
            out.push_back(item);
        }
    }
    return out;
}

}  // namespace zub::records

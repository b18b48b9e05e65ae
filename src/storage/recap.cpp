#include "storage/recap.hpp"

#include "lib/json/strict.hpp"

namespace zub {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json item_json(const RecapItem& item) {
    ordered_json out = ordered_json::object();
    out["text"] = item.text;
    out["owner"] = item.owner;
    out["done"] = item.done;
    return out;
}

std::optional<RecapItem> item_from(const json& value) {
    if (!value.is_object()) return std::nullopt;
    auto text = value.find("text");
    auto owner = value.find("owner");
    auto done = value.find("done");
    if (text == value.end() || !text->is_string()) return std::nullopt;
    if (owner == value.end() || !owner->is_string()) return std::nullopt;
    if (done == value.end() || !done->is_boolean()) return std::nullopt;
    return RecapItem{text->get<std::string>(), owner->get<std::string>(), done->get<bool>()};
}

// A key of the basis: absent and null give none; any other non-text fails.
bool basis_key(const json& object, const char* key, std::optional<std::string>& out) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null()) return true;
    if (!found->is_string()) return false;
    out = found->get<std::string>();
    return true;
}

}  // namespace

std::optional<std::string> serialize_recap_basis(const RecapBasis& basis) {
    try {
        ordered_json out = ordered_json::object();
        out["projectId"] = optional_text(basis.projectId);
        out["meetingTypeId"] = optional_text(basis.meetingTypeId);
        out["groupId"] = optional_text(basis.groupId);
        return zub::json::compact(out);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<std::string> serialize_recap_item(const RecapItem& item) {
    try {
        return zub::json::compact(item_json(item));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string recap_items_json_text(const std::vector<RecapItem>& items) {
    try {
        auto list = ordered_json::array();
        for (const auto& item : items) list.push_back(item_json(item));
        return zub::json::compact(list);
    } catch (const std::exception&) {
        return "[]";
    }
}

std::optional<std::vector<RecapItem>> read_recap_items(std::string_view text) {
    auto value = zub::json::parse_strict(text);
    if (!value || !value->is_array()) return std::nullopt;
    std::vector<RecapItem> items;
    items.reserve(value->size());
    for (const auto& entry : *value) {
        auto item = item_from(entry);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
    }
    return items;
}

std::optional<RecapBasis> read_recap_basis(std::string_view text) {
    auto value = zub::json::parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    RecapBasis basis;
    if (!basis_key(*value, "projectId", basis.projectId)) return std::nullopt;
    if (!basis_key(*value, "meetingTypeId", basis.meetingTypeId)) return std::nullopt;
    if (!basis_key(*value, "groupId", basis.groupId)) return std::nullopt;
    return basis;
}

}  // namespace zub

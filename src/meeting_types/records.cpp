#include "meeting_types/records.hpp"

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"

namespace zub::meeting_types {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Reads `key` into `out` when present (null only where T is optional); keeps `out` otherwise.
template <class T>
bool take_or_keep(const json& object, std::string_view key, T& out, std::string& error) {
    auto it = object.find(key);
    if (it == object.end()) return true;
    auto value = zub::json::read<T>(*it);
    if (!value) {
        error = "`" + std::string(key) + "`: " + value.error();
        return false;
    }
    out = std::move(*value);
    return true;
}

template <class T>
bool take_required(const json& object, std::string_view key, T& out, std::string& error) {
    if (!object.contains(key)) {
        error = "missing field `" + std::string(key) + "`";
        return false;
    }
    return take_or_keep(object, key, out, error);
}

ordered_json or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

std::expected<Section, std::string> read_section(const json& value) {
    if (auto ok = zub::json::expect_struct(value, "Section"); !ok) return std::unexpected(ok.error());
    Section section;
    std::string error;
    if (take_required(value, "title", section.title, error) &&
        take_or_keep(value, "instructions", section.instructions, error))
        return section;
    return std::unexpected(error);
}

std::expected<MeetingType, std::string> read_meeting_type(const json& value) {
    if (auto ok = zub::json::expect_struct(value, "MeetingType"); !ok) return std::unexpected(ok.error());
    MeetingType type;
    std::string error;
    bool read = take_required(value, "id", type.id, error) && take_or_keep(value, "parentId", type.parentId, error) &&
                take_required(value, "name", type.name, error) && take_or_keep(value, "context", type.context, error) &&
                take_or_keep(value, "bestPractices", type.bestPractices, error) &&
                take_or_keep(value, "copilotPrompt", type.copilotPrompt, error) &&
                take_or_keep(value, "icon", type.icon, error) && take_or_keep(value, "color", type.color, error) &&
                take_or_keep(value, "active", type.active, error) && take_or_keep(value, "sort", type.sort, error);
    if (!read) return std::unexpected(error);
    if (auto it = value.find("sections"); it != value.end()) {
        if (!it->is_array()) return std::unexpected("`sections`: " + zub::json::invalid_type(*it, "a sequence"));
        for (const auto& element : *it) {
            auto section = read_section(element);
            if (!section) return std::unexpected("`sections`: " + section.error());
            type.sections.push_back(std::move(*section));
        }
    }
    return type;
}

std::expected<std::vector<MeetingType>, std::string> read_type_list(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) {
        return std::unexpected(parsed.error().message + " at line " + std::to_string(parsed.error().line) + " column " +
                               std::to_string(parsed.error().column));
    }
    const json* list = &*parsed;
    if (parsed->is_object()) {
        auto it = parsed->find("types");
        if (it == parsed->end()) return std::unexpected("missing field `types`");
        list = &*it;
    }
    if (!list->is_array()) return std::unexpected(zub::json::invalid_type(*list, "a sequence of MeetingType"));
    std::vector<MeetingType> types;
    types.reserve(list->size());
    for (const auto& element : *list) {
        auto type = read_meeting_type(element);
        if (!type) return std::unexpected("type " + std::to_string(types.size()) + ": " + type.error());
        types.push_back(std::move(*type));
    }
    return types;
}

ordered_json to_json(const Section& section) {
    ordered_json o = ordered_json::object();
    o["title"] = section.title;
    o["instructions"] = section.instructions;
    return o;
}

ordered_json to_json(const MeetingType& type) {
    ordered_json o = ordered_json::object();
    o["id"] = type.id;
    o["parentId"] = or_null(type.parentId);
    o["name"] = type.name;
    o["context"] = type.context;
    o["bestPractices"] = type.bestPractices;
    o["copilotPrompt"] = type.copilotPrompt;
    o["icon"] = or_null(type.icon);
    o["color"] = or_null(type.color);
    ordered_json sections = ordered_json::array();
    for (const auto& section : type.sections) sections.push_back(to_json(section));
    o["sections"] = std::move(sections);
    o["active"] = type.active;
    o["sort"] = type.sort;
    return o;
}

ordered_json types_to_json(const std::vector<MeetingType>& types) {
    ordered_json out = ordered_json::array();
    for (const auto& type : types) out.push_back(to_json(type));
    return out;
}

}  // namespace zub::meeting_types

/*
 * Reads meeting types from the backend's JSON and writes them as JSON with a fixed key order.
 * read_type_list parses the body, finds the array and gives each element to read_meeting_type,
 * which reads the sections through read_section; the first element that fails ends the reading
 * with its reason. On the way out, types_to_json calls the writer of a type, which calls the
 * writer of a section.
 */
#include "meeting_types/records.hpp"

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"

namespace zub::meeting_types {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Gives null for a missing text, so the key is still written.
ordered_json or_null(const std::optional<std::string>& text) {
    return text ? ordered_json(*text) : ordered_json(nullptr);
}

}  // namespace

std::expected<Section, std::string> read_section(const json& value) {
    // The reads below return plain values; whether one of them failed shows only in r.finish, so
    // `section` must not be used before it.
    auto r = zub::json::RecordReader::object(value, "Section");
    Section section;
    section.title = r.required<std::string>("title");
    section.instructions = r.field_or("instructions", section.instructions);
    return r.finish(std::move(section));
}

std::expected<MeetingType, std::string> read_meeting_type(const json& value) {
    auto r = zub::json::RecordReader::object(value, "MeetingType");
    MeetingType type;
    type.id = r.required<std::string>("id");
    // The fallback is the new record's own value, here and for the other optional keys, so
    // defaults are set in the struct alone.
    type.parentId = r.field_or("parentId", type.parentId);
    type.name = r.required<std::string>("name");
    type.context = r.field_or("context", type.context);
    type.bestPractices = r.field_or("bestPractices", type.bestPractices);
    type.copilotPrompt = r.field_or("copilotPrompt", type.copilotPrompt);
    type.icon = r.field_or("icon", type.icon);
    type.color = r.field_or("color", type.color);
    type.active = r.field_or("active", type.active);
    type.sort = r.field_or("sort", type.sort);
    type.sections = r.present_or("sections", type.sections, zub::json::list_of(read_section));
    return r.finish(std::move(type));
}

std::expected<std::vector<MeetingType>, std::string> read_type_list(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) {
        return std::unexpected(parsed.error().message + " at line " + std::to_string(parsed.error().line) + " column " +
                               std::to_string(parsed.error().column));
    }
    // Points into `parsed`, which avoids a copy of the array but means `parsed` must stay alive
    // until the loop ends.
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
        // Each element read so far was pushed, so the size is the zero-based index of the failing
        // one: if the third fails, the text starts with "type 2: ".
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
    // Made as an array up front so that a type without sections gives [] and not null.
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

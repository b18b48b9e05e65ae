// The sections column of the meeting-type mirror.
#include "lib/json/strict.hpp"
#include "storage/mirrors.hpp"

namespace zub {

std::string sections_json_text(const std::vector<Section>& sections) {
    try {
        auto list = nlohmann::ordered_json::array();
        for (const auto& section : sections) {
            nlohmann::ordered_json object = nlohmann::ordered_json::object();
            object["title"] = section.title;
            object["instructions"] = section.instructions;
            list.push_back(std::move(object));
        }
        return json::compact(list);
    } catch (const std::exception&) {
        return "[]";
    }
}

std::vector<Section> read_sections(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value || !value->is_array()) return {};
    std::vector<Section> sections;
    for (const auto& entry : *value) {
        if (!entry.is_object()) return {};
        auto title = entry.find("title");
        if (title == entry.end() || !title->is_string()) return {};
        Section section{title->get<std::string>(), ""};
        if (auto instructions = entry.find("instructions"); instructions != entry.end()) {
            if (!instructions->is_string()) return {};
            section.instructions = instructions->get<std::string>();
        }
        sections.push_back(std::move(section));
    }
    return sections;
}

}  // namespace zub

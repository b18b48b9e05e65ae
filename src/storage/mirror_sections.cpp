// The sections column of the meeting-type mirror.
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "storage/mirrors.hpp"

namespace zub {
namespace {

// One section: "title" required, "instructions" absent gives "" (null is refused).
std::expected<Section, std::string> read_section(const nlohmann::json& entry) {
    auto r = json::RecordReader::object(entry, "Section");
    Section section;
    // Both field reads go through the reader, and finish turns them into one result, so a refused
    // entry comes back as an error text rather than a half-filled Section.
    section.title = r.required<std::string>("title");
    section.instructions = r.field_or<std::string>("instructions", "");
    return r.finish(std::move(section));
}

}  // namespace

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
        // A throw anywhere in the loop or the writing gives up the whole list, not just the
        // section that caused it.
        return "[]";
    }
}

std::vector<Section> read_sections(std::string_view text) {
    auto value = json::parse_strict(text);
    if (!value) return {};
    // Text that is not JSON has already ended above; here a value that is not a list of sections
    // ends the same way, so callers cannot tell either from a stored empty list.
    auto sections = json::list_of(read_section)(*value);
    if (!sections) return {};
    return std::move(*sections);
}

}  // namespace zub

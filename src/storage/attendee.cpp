/*
 * Turns attendees into JSON and reads them back. Writing builds key-ordered objects one attendee
 * at a time, and only the text form catches an exception. Reading narrows from a text to a parsed
 * list to single entries, and the first error message met on that way is handed up unchanged
 * instead of a partial list.
 */
#include "storage/attendee.hpp"

#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "storage/words.hpp"

namespace zub {

nlohmann::ordered_json write_attendee(const Attendee& attendee) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = attendee.name;
    // The key stays in the object even without an e-mail, as null. Both branches name the JSON
    // type because the conditional operator needs one common type.
    out["email"] = attendee.email ? nlohmann::ordered_json(*attendee.email) : nlohmann::ordered_json(nullptr);
    return out;
}

nlohmann::ordered_json write_attendees(const std::vector<Attendee>& attendees) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& attendee : attendees) list.push_back(write_attendee(attendee));
    return list;
}

std::string attendees_json_text(const std::vector<Attendee>& attendees) {
    try {
        return json::compact(write_attendees(attendees));
    } catch (const std::exception&) {
        return "[]";
    }
}

std::expected<Attendee, std::string> read_attendee(const nlohmann::json& entry) {
    auto unreadable = [] { return std::unexpected(std::string(kUnreadableAttendee)); };
    if (entry.is_string()) {
        auto text = entry.get<std::string>();
        // Only the presence of "@" counts, not its place: "@ana" becomes both name and e-mail,
        // while "Ana" becomes a name without an e-mail.
        if (text.find('@') != std::string::npos) return Attendee{text, text};
        return Attendee{std::move(text), std::nullopt};
    }
    auto r = json::RecordReader::object(entry, "Attendee");
    Attendee attendee;
    attendee.name = r.field_or<std::string>("name", "");
    attendee.email = r.optional<std::string>("email");
    // Both fields are read before the reader is asked once whether anything failed, so the
    // attendee must not be used above this check.
    if (!r.ok()) return unreadable();
    // Trimming serves the test only: " Ana " keeps its spaces. A blank name without an e-mail
    // stays as it was read.
    if (attendee.email && words::trim(attendee.name).empty()) attendee.name = *attendee.email;
    return attendee;
}

std::expected<std::vector<Attendee>, std::string> read_attendees(const nlohmann::json& list) {
    if (!list.is_array())
        return std::unexpected("invalid type: " + json::describe_value(list) + ", expected a sequence");
    std::vector<Attendee> out;
    out.reserve(list.size());
    for (const auto& entry : list) {
        auto attendee = read_attendee(entry);
        if (!attendee) return std::unexpected(std::move(attendee).error());
        out.push_back(std::move(*attendee));
    }
    return out;
}

std::expected<std::vector<Attendee>, std::string> read_attendees_text(std::string_view text) {
    // The strict reader refuses a key given twice anywhere, which the object form refuses too.
    auto value = json::parse_strict(text);
    if (!value) return std::unexpected(value.error().message);
    if (!value->is_array())
        return std::unexpected("invalid type: " + json::describe_value(*value) + ", expected a sequence");
    return read_attendees(*value);
}

}  // namespace zub

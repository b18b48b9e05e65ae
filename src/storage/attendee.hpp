#pragma once
// Attendee: one invited person of a meeting, with its JSON writer and the lenient reader of the
// stored attendee lists (a bare text or an object with "name" and "email").
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub {

struct Attendee {
    std::string name;
    std::optional<std::string> email;
    bool operator==(const Attendee&) const = default;
};

/// The message of an entry that is neither a text nor a readable name/email object.
inline constexpr std::string_view kUnreadableAttendee = "data did not match any variant of untagged enum Raw";

/// {"name": text, "email": text or null}, keys in that order.
nlohmann::ordered_json write_attendee(const Attendee& attendee);

/// The `write_attendee` objects as a JSON array, in list order.
nlohmann::ordered_json write_attendees(const std::vector<Attendee>& attendees);

/// A compact JSON array of `write_attendee` objects in list order; "[]" when it cannot be written.
std::string attendees_json_text(const std::vector<Attendee>& attendees);

/// Reads one entry: a text ("@" inside: name and e-mail both the text; else the name) or an object
/// with "name" (text, absent = "") and "email" (text, null or absent); a blank name takes the e-mail.
std::expected<Attendee, std::string> read_attendee(const nlohmann::json& entry);

/// Reads a JSON array entry by entry; the first unreadable entry fails the whole list.
std::expected<std::vector<Attendee>, std::string> read_attendees(const nlohmann::json& list);

/// Reads the text of one JSON array (white space around it allowed, nothing else after it).
std::expected<std::vector<Attendee>, std::string> read_attendees_text(std::string_view text);

}  // namespace zub

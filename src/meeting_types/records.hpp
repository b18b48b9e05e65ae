#pragma once
// The meeting-type tree as it travels: one type (`MeetingType`, with its `Section`s) read
// strictly from the backend and written for the interface, and the collection's answer.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/mirrors.hpp"

namespace zub::meeting_types {

/// One section: "title" (required text), "instructions" (text, "" when absent); other keys are
/// skipped. Anything else is refused with the reason.
std::expected<Section, std::string> read_section(const nlohmann::json& value);

/// One type: "id" and "name" required texts; "context", "bestPractices", "copilotPrompt" texts
/// ("" when absent, null refused); "parentId", "icon", "color" text or null; "sections" a list of
/// sections ([] when absent); "active" a boolean (true when absent); "sort" a signed 64-bit
/// integer (0 when absent). Unknown keys are skipped; a wrong kind is refused with the reason.
std::expected<MeetingType, std::string> read_meeting_type(const nlohmann::json& value);

/// The collection's answer, read whole and strictly (a key given twice, trailing text or an
/// empty body refuse it): a JSON array of types, or an object whose "types" is that array (an
/// object without "types" is refused, so a stray object never empties the mirror). One type that
/// does not read refuses the whole list.
std::expected<std::vector<MeetingType>, std::string> read_type_list(std::string_view body);

/// {"title", "instructions"}.
nlohmann::ordered_json to_json(const Section& section);
/// Every key, in the record's order; "parentId", "icon" and "color" null when absent.
nlohmann::ordered_json to_json(const MeetingType& type);
/// A JSON array of types in the given order.
nlohmann::ordered_json types_to_json(const std::vector<MeetingType>& types);

}  // namespace zub::meeting_types

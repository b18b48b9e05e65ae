/*
 * Builds the JSON object for a copilot snapshot and reads tips back from JSON; the text reader
 * parses strictly first, then hands the value to the object reader, so both accept the same
 * fields.
 */
#include "copilot/records.hpp"

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"

namespace zub::copilot {

nlohmann::ordered_json copilot_state_to_json(const CopilotSnapshot& snapshot) {
    // The ordered form keeps keys in insertion order, so these assignments fix the order of the
    // output.
    nlohmann::ordered_json out;
    out["meetingId"] = records::value_or_null(snapshot.meetingId);
    out["on"] = snapshot.on;
    out["capped"] = snapshot.capped;
    return out;
}

std::optional<Tip> read_tip(const nlohmann::json& value) {
    auto r = json::RecordReader::object(value, "Tip");
    Tip tip;
    tip.id = r.required<std::int64_t>("id");
    tip.meetingId = r.required<std::string>("meetingId");
    tip.kind = r.required<std::string>("kind");
    tip.severity = r.required<std::string>("severity");
    tip.text = r.required<std::string>("text");
    tip.atMs = r.required<std::int64_t>("atMs");
    tip.moment = r.optional<std::string>("moment");
    tip.answer = r.optional<std::string>("answer");
    // No field read above is checked on its own; a missing or mistyped one shows only here, so a
    // half-filled tip is not returned.
    auto read = r.finish(std::move(tip));
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::optional<Tip> read_tip_text(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::nullopt;
    return read_tip(*parsed);
}

}  // namespace zub::copilot

#include "copilot/records.hpp"

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"

namespace zub::copilot {

nlohmann::ordered_json copilot_state_to_json(const CopilotSnapshot& snapshot) {
    nlohmann::ordered_json out;
    out["meetingId"] = records::value_or_null(snapshot.meetingId);
    out["on"] = snapshot.on;
    out["capped"] = snapshot.capped;
    return out;
}

nlohmann::ordered_json write_tip(const Tip& tip) {
    nlohmann::ordered_json out;
    out["id"] = tip.id;
    out["meetingId"] = tip.meetingId;
    out["kind"] = tip.kind;
    out["severity"] = tip.severity;
    out["text"] = tip.text;
    out["moment"] = records::value_or_null(tip.moment);
    out["atMs"] = tip.atMs;
    out["answer"] = records::value_or_null(tip.answer);
    return out;
}

std::optional<Tip> read_tip(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto id = json::field<std::int64_t>(value, "id");
    auto meeting = json::field<std::string>(value, "meetingId");
    auto kind = json::field<std::string>(value, "kind");
    auto severity = json::field<std::string>(value, "severity");
    auto text = json::field<std::string>(value, "text");
    auto at = json::field<std::int64_t>(value, "atMs");
    auto moment = json::field<std::optional<std::string>>(value, "moment");
    auto answer = json::field<std::optional<std::string>>(value, "answer");
    if (!id || !meeting || !kind || !severity || !text || !at || !moment || !answer) return std::nullopt;
    return Tip{*id, *meeting, *kind, *severity, *text, *moment, *at, *answer};
}

std::optional<Tip> read_tip_text(std::string_view text) {
    auto parsed = json::parse_strict(text);
    if (!parsed) return std::nullopt;
    return read_tip(*parsed);
}

}  // namespace zub::copilot

#pragma once
// JSON forms of the copilot: the state the interface shows and the stored tip.
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/instances.hpp"
#include "meetings/records.hpp"
#include "storage/tips.hpp"

namespace zub::copilot {

/// What the interface sees of the copilot: the bound meeting and the two flags (false when unbound).
struct CopilotSnapshot {
    std::optional<std::string> meetingId;
    bool on = false;
    bool capped = false;
    bool operator==(const CopilotSnapshot&) const = default;
};

/// {"meetingId", "on", "capped"}: the payload of "copilot:state" and the answer of its commands.
nlohmann::ordered_json copilot_state_to_json(const CopilotSnapshot& snapshot);

/// {"id", "meetingId", "kind", "severity", "text", "moment", "atMs", "answer"}: the meeting
/// records' own form of a tip.
using zub::write_tip;
/// A tip object: "id", "meetingId", "kind", "severity", "text" and "atMs" required, "moment" and
/// "answer" optional (null), other keys ignored; none for anything else.
std::optional<Tip> read_tip(const nlohmann::json& value);
/// `read_tip` of a JSON text, refusing a key given twice; none for anything else.
std::optional<Tip> read_tip_text(std::string_view text);

}  // namespace zub::copilot

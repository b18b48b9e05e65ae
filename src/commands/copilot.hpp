#pragma once
// The copilot commands: the tips of a meeting, the user's answer to a tip, switching the
// copilot on and off, and its state. Storage failures answer their code without a log line.

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `list_tips {meetingId}` → the meeting's tips by ascending id.
Result<nlohmann::ordered_json> list_tips(const Args& args);
/// `answer_tip {id, answer}` → null. Stores the answer as given ("not_found" for an unknown
/// id); only then keeps it (when not blank) among the answers the next rounds send.
Result<nlohmann::json> answer_tip(const Args& args);
/// `set_copilot {on}` → the copilot's state; "copilot:state" is emitted bound or not.
Result<nlohmann::ordered_json> set_copilot(const Args& args);
/// `copilot_state` → {"meetingId", "on", "capped"}.
Result<nlohmann::ordered_json> copilot_state(const Args& args);

}  // namespace zub::commands

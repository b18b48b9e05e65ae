#pragma once
// Commands of call detection and the end-of-meeting question.

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `ongoing_call` → the announced call, or null.
Result<nlohmann::ordered_json> ongoing_call(const Args& args);
/// `recording_question` → the pending end-of-meeting question, or null.
Result<nlohmann::ordered_json> recording_question(const Args& args);
/// `recording_question_answer {id, keep}` → null; acts only when `id` is pending.
Result<nlohmann::json> recording_question_answer(const Args& args);

}  // namespace zub::commands

#pragma once
// The classification suggestions of a meeting (computed here, on local data only), the user's
// answer to them (written to the log) and whether they are hidden for a meeting. All three run
// on the main thread.

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `meeting_suggestion {meetingId, hoje, eu?}` → up to three suggestions, best first; [] for an
/// unknown or hidden meeting. The storage code when the meeting, the projects or the history
/// cannot be read.
Result<nlohmann::ordered_json> meeting_suggestion(const Args& args);
/// `meeting_suggestion_feedback {meetingId, aceita, projectId?, groupId?, meetingTypeId?}` →
/// null after INFO "sugestão de classificação" {reuniao, aceita, projeto, grupo, tipo}.
Result<nlohmann::json> meeting_suggestion_feedback(const Args& args);
/// `meeting_classification_hidden {meetingId}` → whether suggestions are hidden (false for an
/// unknown meeting); the storage code through `db_error_code`.
Result<nlohmann::json> meeting_classification_hidden(const Args& args);

}  // namespace zub::commands

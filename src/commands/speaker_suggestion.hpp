#pragma once
// Which voice of a meeting's transcript a given person is, as the AI guesses it from an excerpt
// of the transcript and the meeting's people.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `suggest_meeting_speaker {meetingId, personId}` → {label: chance 0..1}, keys sorted. The
/// empty object when the person is not among the meeting's people, no label is free for them,
/// the transcript gives no excerpt, or the answer has no "chances" object. Fails (WARN "não deu
/// para sugerir as vozes" {error}) with the storage codes, "unauthorized", "ai_offline",
/// "ai_outdated", the backend's refusal code, or "ai_failed" (also for an answer that is not
/// JSON). A task: storage on the blocking pool, no lock held while the backend answers.
boost::asio::awaitable<Result<nlohmann::json>> suggest_meeting_speaker(Args args);

}  // namespace zub::commands

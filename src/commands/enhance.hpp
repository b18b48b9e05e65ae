#pragma once
// Enhancing a meeting's notes with the AI route: the answer streamed to the interface, pushed to
// the meeting's live room and stored as the meeting's enhanced notes.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `enhance_notes {meetingId}` → null, after "enhance:done" {meetingId, text}. The shared note
/// (cleaned for the AI), the transcript and the context go to "/meetings/enhance"; phases and
/// deltas are relayed as they come. A room push that fails is logged and the notes are stored
/// with this machine's time. Fails with "not_found", "enhance_empty", the AI client's codes,
/// "ai_interrupted", "ai_bad_stream", "ai_empty_answer", a stream error's code (after
/// "enhance:failed"), or the storage codes; each failure logs WARN "melhoria das notas falhou".
boost::asio::awaitable<Result<nlohmann::json>> enhance_notes(Args args);

}  // namespace zub::commands

#pragma once
// A meeting's recap from the interface: ticking its pending items (the open room hears it) and
// the preview of where its recap comes from, and the recap itself.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `check_recap_item {meetingId, text, done}` → null; every item with exactly this text takes
/// `done` (no recap stored: nothing changes) and the open room hears {"done", "text", "type":
/// "recap_check"}. The storage codes (no room message then). Blocking.
Result<nlohmann::json> check_recap_item(const Args& args);
/// `meeting_recap_preview {meetingId}` → {"sourceId", "sourceTitle", "sourceStartedAtMs",
/// "ready"} or null; the storage codes. Blocking.
Result<nlohmann::ordered_json> meeting_recap_preview(const Args& args);
/// `meeting_recap {meetingId}` → the meeting's recap (the stored one while it fits, else a new one
/// written from the previous comparable meeting, stored and sent to the open room) or null.
/// Fails with the storage codes, the AI client's codes, a stream error's code or "ai_bad_stream";
/// each failure logs WARN "não deu para montar o recap".
boost::asio::awaitable<Result<nlohmann::ordered_json>> meeting_recap(Args args);

}  // namespace zub::commands

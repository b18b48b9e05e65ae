#pragma once
// Commands on one meeting's transcript and voices: list it, add a segment, import a WebVTT file,
// clear it, and read the voice labels with their matches and hints. Each runs on the blocking
// pool; a storage failure ends it with the storage code after `db_error_code` logged the
// command's name.

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// "transcription:cleared", payload {"meetingId"}.
inline constexpr std::string_view kTranscriptionCleared = "transcription:cleared";

/// `list_transcript {meetingId}` → the segments by time, then id.
Result<nlohmann::ordered_json> list_transcript(const Args& args);
/// `append_transcript_segment {meetingId, source, atMs, text}` → the new segment's id.
Result<nlohmann::json> append_transcript_segment(const Args& args);
/// `import_vtt {meetingId, content}` → how many segments were stored; "vtt_invalid" or
/// "vtt_empty" when the file gives none (nothing stored).
Result<nlohmann::json> import_vtt(const Args& args);
/// `clear_transcript {meetingId}` → how many segments were deleted; emits "transcription:cleared".
Result<nlohmann::json> clear_transcript(const Args& args);
/// `meeting_voices {meetingId}` → {"labels", "matches", "hints"}.
Result<nlohmann::ordered_json> meeting_voices(const Args& args);

}  // namespace zub::commands

#pragma once
// A transcript segment received from the meeting's live room: stored at most once, however often
// and by whichever reader (run loop, shared-note reader, replay after a reconnection) it comes,
// and announced to the interface as "transcription:segment" when it is new.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/segments.hpp"

namespace zub {
class App;
}

namespace zub::transcription {

inline constexpr std::string_view kTranscriptionSegment = "transcription:segment";
inline constexpr std::string_view kLivePresence = "live:presence";
inline constexpr std::string_view kLiveNote = "live:note";
inline constexpr std::string_view kTranscriptionFailed = "transcription:failed";

/// Payload of "transcription:segment".
struct SegmentEvent {
    std::int64_t id = 0;
    std::optional<std::string> speakerLabel;
    std::optional<std::string> speaker;
    std::string meetingId;
    std::string turn;
    std::string source = "them";
    std::int64_t atMs = 0;
    std::string text;
    bool isFinal = true;
};
/// {"id", "speakerLabel" (null when none), "speaker" (left out when none), "meetingId", "turn",
/// "source", "atMs", "text", "isFinal"}.
nlohmann::ordered_json to_json(const SegmentEvent& event);

/// Payload of "live:note" and "live:presence": {"meetingId", "update"}. Built as the plain JSON
/// the event sink takes (its keys sort in this order), with the texts moved in: an update may be
/// large and comes with every keystroke.
struct RoomUpdateEvent {
    std::string meetingId;
    std::string update;
};
nlohmann::json to_json(RoomUpdateEvent event);

/// Payload of "transcription:failed": {"source", "reason"}.
struct TranscriptionFailure {
    std::string source = "them";
    std::string reason;
};
nlohmann::ordered_json to_json(const TranscriptionFailure& failure);

/// Stores one room segment (source "them") unless the meeting already holds this room number
/// with exactly this text, or, with `adopt_local`, a local row of exactly this text without a
/// room number (the earliest such row takes the number). True exactly when a row was inserted
/// and "transcription:segment" emitted. A storage failure logs WARN "trecho da sala não foi
/// gravado" {error} and answers false. Blocking (one Store transaction); any thread.
bool gravar_trecho_da_sala(App& app, std::string_view meeting_id, std::int64_t room_seq, std::string_view text,
                           const std::optional<std::string>& speaker_label, const std::optional<std::string>& speaker,
                           bool adopt_local, std::int64_t at_ms);

/// A burst of room segments that arrived together, stored as `gravar_trecho_da_sala` would store
/// each (`replay` meaning adopt_local) but in one transaction, then announced in list order.
/// Answers, per segment, whether a row was inserted. When the burst cannot be stored as one, each
/// segment is tried on its own, so one bad segment costs no other. Blocking; any thread.
std::vector<bool> store_room_segments(App& app, std::string_view meeting_id,
                                      const std::vector<RoomSegmentInput>& segments);

}  // namespace zub::transcription

#pragma once
// Storage of transcript segments and of the meeting's AI chat. Each operation takes the Store lock
// for its one call (blocking; any thread); a failed statement or a poisoned lock answers
// StorageError::query, and a failed transaction leaves nothing behind.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/storage_error.hpp"

namespace zub {

class Store;

/// Who spoke: this machine's user ("me") or anyone else ("them").
enum class SpeakerSource { me, them };

/// "me" or "them".
std::string_view speaker_source_text(SpeakerSource source);
/// "me" exactly gives me; every other text gives them.
SpeakerSource speaker_source_from_text(std::string_view text);

/// A segment as read, its speaker resolved through the meeting's speaker rows.
struct TranscriptSegment {
    std::int64_t id = 0;
    std::string meetingId;
    SpeakerSource source = SpeakerSource::them;
    std::int64_t atMs = 0;
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> speakerLabel;
    bool operator==(const TranscriptSegment&) const = default;
};

/// A segment to store in a batch.
struct NewSegment {
    std::string text;
    std::optional<std::string> speaker;
    std::optional<std::string> speakerLabel;
    std::int64_t atMs = 0;
    SpeakerSource source = SpeakerSource::them;
    /// The live room's number of the segment, kept when a segment moves from another copy of the
    /// same meeting, so the room's later line with that number and text is found stored.
    std::optional<std::int64_t> roomSeq = std::nullopt;
};

/// What `upsert_room_segment` did: found the segment stored (or adopted a local copy), or inserted it.
struct RoomSegmentOutcome {
    enum class Kind { already_stored, inserted };
    Kind kind = Kind::inserted;
    std::int64_t id = 0;
    bool operator==(const RoomSegmentOutcome&) const = default;
};

enum class MessageRole { user, assistant };

struct MeetingMessage {
    std::int64_t id = 0;
    std::string meetingId;
    MessageRole role = MessageRole::assistant;
    std::string text;
    std::int64_t atMs = 0;
    bool operator==(const MeetingMessage&) const = default;
};

/// One insert without speaker name or room number; answers the new id.
StorageResult<std::int64_t> insert_segment(Store& store, std::string_view meeting_id, SpeakerSource source,
                                           std::int64_t at_ms, std::string_view text,
                                           const std::optional<std::string>& speaker_label);
/// Inserts every segment in list order (with its room number, when it has one) in one
/// transaction; answers the list's length.
StorageResult<std::uint64_t> insert_segments(Store& store, std::string_view meeting_id,
                                             const std::vector<NewSegment>& segments);
/// Stores a room segment at most once (same room number and text), adopting a local copy when
/// `replay` is set; one transaction.
StorageResult<RoomSegmentOutcome> upsert_room_segment(Store& store, std::string_view meeting_id, std::int64_t room_seq,
                                                      std::int64_t at_ms, std::string_view text,
                                                      const std::optional<std::string>& speaker_label,
                                                      const std::optional<std::string>& speaker, bool replay);

/// One room segment of a burst.
struct RoomSegmentInput {
    std::int64_t room_seq = 0;
    std::int64_t at_ms = 0;
    std::string text;
    std::optional<std::string> speaker_label;
    std::optional<std::string> speaker;
    bool replay = false;
};
/// A burst of room segments, each stored as `upsert_room_segment` would, in list order and in one
/// transaction (one flush of the log for the whole burst); a segment repeated inside the burst is
/// found already stored. Any failure leaves nothing of the burst stored.
StorageResult<std::vector<RoomSegmentOutcome>> upsert_room_segments(Store& store, std::string_view meeting_id,
                                                                    std::span<const RoomSegmentInput> segments);
/// Every segment of the meeting by at_ms, then id.
StorageResult<std::vector<TranscriptSegment>> transcript(Store& store, std::string_view meeting_id);
/// The segments after `after_id`, by id, at most `limit`.
StorageResult<std::vector<TranscriptSegment>> segments_after(Store& store, std::string_view meeting_id,
                                                             std::int64_t after_id, std::int64_t limit);
/// (number of segments, highest id); (0, 0) for none.
StorageResult<std::pair<std::int64_t, std::int64_t>> segment_stats(Store& store, std::string_view meeting_id);
/// The largest at_ms of the meeting's segments; 0 for none.
StorageResult<std::int64_t> last_segment_at_ms(Store& store, std::string_view meeting_id);
/// The meeting's distinct labels in order of first appearance.
StorageResult<std::vector<std::string>> speaker_labels(Store& store, std::string_view meeting_id);
/// Deletes the transcript, enhanced notes, speakers, voice hints, tips and AI messages of the
/// meeting in one transaction; answers the number of segments deleted.
StorageResult<std::uint64_t> clear_transcript_rows(Store& store, std::string_view meeting_id);
StorageResult<std::int64_t> insert_meeting_message(Store& store, std::string_view meeting_id, MessageRole role,
                                                   std::string_view text, std::int64_t at_ms);
/// The meeting's messages by id.
StorageResult<std::vector<MeetingMessage>> list_meeting_messages(Store& store, std::string_view meeting_id);
StorageResult<std::uint64_t> delete_meeting_messages(Store& store, std::string_view meeting_id);

}  // namespace zub

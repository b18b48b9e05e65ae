#pragma once
// Conversion of speaker names stored on transcript segments (the older way) into voice labels
// with voice hints.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/sqlite.hpp"

namespace zub {

/// The voice label of counter `n`: bijective base 26 with A..Z (0 → A, 25 → Z, 26 → AA, 702 → AAA).
std::string speaker_label(std::uint64_t n);

/// Turns the stored `speaker` names of segments without a label into labels (in order of first
/// appearance, skipping labels the meeting already uses) and stores each name as the label's voice
/// hint. For `meeting_id`, or for every meeting that needs it when none. Answers the number of
/// segments relabelled. Runs inside the caller's transaction (must be under the Store lock).
StorageResult<std::int64_t> migrate_speaker_labels(db::Connection& db, std::optional<std::string_view> meeting_id);

/// The partial index that keeps the search for segments still to convert cheap on every start.
inline constexpr std::string_view kLegacySpeakerIndex =
    "CREATE INDEX IF NOT EXISTS segments_speaker_unlabelled ON transcript_segments(meeting_id) "
    "WHERE speaker IS NOT NULL AND speaker_label IS NULL";

}  // namespace zub

#pragma once
// The index of the meeting search: contentless trigram tables over the folded text (search_fold),
// one per field, kept by triggers in the statements that change meetings and segments. Row ids
// follow the meeting's start time, so a search reads candidates newest first and stops once its
// page is full:
//
//     row id = (bucket of started_at_ms) << 32 | n
//
// where the bucket is started_at_ms / 4096 clamped to [0, 2^31), and n is the meeting's number in
// search_meeting_keys (title, notes, shared notes) or the segment's id (transcript). A segment is
// indexed exactly while its meeting exists and its id is below 2^32. The index only proposes
// candidates; the search checks every candidate against the stored text.
#include <cstdint>

#include "storage/sqlite.hpp"

namespace zub {

/// Segment ids at or above this are not indexed (the search scans the transcript instead).
inline constexpr std::int64_t kSearchIndexedIdLimit = std::int64_t{1} << 32;

/// The start-time bucket of a row id.
inline std::int64_t search_bucket_of(std::int64_t rowid) {
    return rowid >> 32;
}
/// The meeting number or segment id of a row id.
inline std::int64_t search_ref_of(std::int64_t rowid) {
    return rowid & 0xFFFFFFFFll;
}

/// Creates the tables, recreates the triggers and, when the tables are new, fills them from the
/// meetings and segments present, all on the caller's transaction (a savepoint of it). Runs at
/// every open, after the meeting columns are up to date. Fails with the library's error.
StorageResult<void> create_meeting_search_index(db::Connection& db);

/// Merges each index table's segments into one (a bulk fill leaves many; a search reads every
/// segment of a table for each word). Rewrites the tables: for after a bulk fill or a quiet time.
/// On the caller's transaction; fails with the library's error.
StorageResult<void> merge_meeting_search_index(db::Connection& db);

}  // namespace zub

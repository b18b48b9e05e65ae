#pragma once
// The index of the meeting search: contentless full-text tables over the grams of the folded text
// (search_fold), one table per field, kept by triggers in the statements that change meetings and
// segments. A document is the set of its text's grams: every run of one, two and three characters
// that holds no white space, each written as the hex digits of its bytes (one token of the 'ascii'
// tokenizer). A word of up to three characters is then one token, and a longer word its trigrams,
// so words of every length (also one or two characters) find their mid-word matches through the
// index. Only rows are stored, no positions (detail=none): the index proposes candidates and the
// search checks every candidate against the stored text.
//
// Row ids put the newest meeting first, so a search reads candidates in the index's own order
// (ascending) and stops once its page is full. A segment's row id is
//
//     row id = (2^31 - 1 - bucket of started_at_ms) << 32 | segment id
//
// where the bucket is started_at_ms / 4096 clamped to [0, 2^31) (the meeting's start). A segment
// is indexed exactly while its meeting is indexed and its id is below 2^32. The three documents of
// a meeting (title, notes, shared notes) share one row id, kept in search_meeting_keys:
//
//     row id = (2^23 - 1 - bucket of started_at_ms) << 10 | slot
//
// where the bucket is started_at_ms / 2^20 (about 17 minutes) clamped to [0, 2^23), and the slot
// is the first after the highest one taken in that bucket. Consecutive rows of a token's list then
// differ by a small number (a two-byte varint where a meeting starts every few minutes), so a
// common token's list is a third of what the segment layout would take. A meeting whose bucket
// has no slot left gets a row id below every other one (negative): it is read before the newer
// meetings, never after an older one, so a search that reads up to a start bucket still sees it
// (it judges the start bucket of its hits by their own start, not by their row id).
//
// A database from before this index gets it filled in the background, a batch of meetings at a
// time in meeting id order; search_grams_fill holds the last meeting id done (NULL before the
// first batch) while the fill runs and no row once it is complete. The triggers index a meeting
// (and its segments) only when its id is at or below that mark, so a meeting is never indexed
// twice; each batch commits with the mark, so a killed fill resumes where it stopped. Until the
// fill is complete the search reads the index for the meetings it holds and scans only the newest
// of the others.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"

namespace zub {

/// Segment ids at or above this are not indexed (the search scans the transcript instead).
inline constexpr std::int64_t kSearchIndexedIdLimit = std::int64_t{1} << 32;

/// The (inverted) start-time bucket of a segment's row id: smaller is newer.
inline std::int64_t search_bucket_of(std::int64_t rowid) {
    return rowid >> 32;
}
/// The (inverted) start-time bucket of the row ids of the segments of a meeting that started at
/// `started_at_ms`.
inline std::int64_t search_bucket_of_start(std::int64_t started_at_ms) {
    return 2147483647 - std::clamp<std::int64_t>(started_at_ms >> 12, 0, 2147483647);
}
/// The segment id of a segment's row id.
inline std::int64_t search_ref_of(std::int64_t rowid) {
    return rowid & 0xFFFFFFFFll;
}

/// Bits of the slot within a start bucket in a meeting's row id: a bucket holds this many meetings.
inline constexpr int kSearchMeetingSlotBits = 10;
/// Bits of started_at_ms below the start bucket of a meeting's row id.
inline constexpr int kSearchMeetingBucketShift = 20;
/// The highest start bucket of a meeting's row id.
inline constexpr std::int64_t kSearchMeetingLastBucket = (std::int64_t{1} << 23) - 1;

/// The (inverted) start-time bucket of a meeting's row id: smaller is newer (negative for a
/// meeting whose bucket was full).
inline std::int64_t search_meeting_bucket_of(std::int64_t rowid) {
    return rowid >> kSearchMeetingSlotBits;
}
/// The (inverted) start-time bucket of a meeting that started at `started_at_ms`; its row id has
/// this bucket or (its bucket being full) a smaller one.
inline std::int64_t search_meeting_bucket_of_start(std::int64_t started_at_ms) {
    return kSearchMeetingLastBucket -
           std::clamp<std::int64_t>(started_at_ms >> kSearchMeetingBucketShift, 0, kSearchMeetingLastBucket);
}

/// The document of `text` in the index: its folded text's grams as space-separated tokens, each
/// once. Total (invalid UTF-8 is read lossily). Also the SQL function search_grams.
std::string search_grams(std::string_view text);
/// The tokens a folded word must all have in a document holding it: the word itself when it has
/// one to three characters, else its distinct trigrams (at most eight, spread over the word, the
/// first and the last among them); none for an empty word.
std::vector<std::string> search_gram_tokens(std::string_view folded_word);

/// Creates the tables, recreates the triggers and, when the tables are new (or their triggers were
/// missing or changed, so they may have missed writes), marks the index for a fill from the
/// meetings present, all on the caller's transaction (a savepoint of it). Reads only a handful of
/// rows: the fill itself is fill_meeting_search_index_step. Runs at every open, after the meeting
/// columns are up to date. Fails with the library's error.
StorageResult<void> create_meeting_search_index(db::Connection& db);

/// True once the index holds every meeting (no fill pending). Fails with the library's error.
StorageResult<bool> meeting_search_index_complete(db::Connection& db);

/// How far the index reaches: complete, or (while the fill runs) holding exactly the meetings whose
/// id is at or below `through` (none before the fill's first batch).
struct MeetingSearchCoverage {
    bool complete = true;
    std::optional<std::string> through;
};
/// Fails with the library's error.
StorageResult<MeetingSearchCoverage> meeting_search_index_coverage(db::Connection& db);

/// Most meetings indexed per step of the fill (with their segments).
inline constexpr int kSearchFillBatch = 256;
/// Work one step of the fill does before it commits: a step takes as many meetings as the pace of
/// the steps before it says fit in this time (counting their segments), so it holds the write lock
/// for about this long whatever the meetings hold, and follows the machine's load.
inline constexpr std::chrono::milliseconds kSearchFillBudget{40};
/// The pause between two steps of the fill: the lock is left to the app's own work meanwhile.
inline constexpr std::chrono::milliseconds kSearchFillPause{5};
/// The longest the fill waits for the checkpoint to copy the log back (Checkpointer::behind)
/// before its next step; a log that others keep long is then left to them.
inline constexpr std::chrono::milliseconds kSearchFillCheckpointWait{2000};

/// One step of the background work on a database from before the index, in its own transaction:
/// drops one table of an older index when any is left, else indexes the next meetings (with their
/// segments), at most `meetings` of them and about what fits in `budget` (at least one). Answers
/// true while more steps are needed, false once the index is complete. Fails with the library's
/// error (the step is rolled back; the next one redoes it).
StorageResult<bool> fill_meeting_search_index_step(db::Connection& db, int meetings = kSearchFillBatch,
                                                   std::chrono::milliseconds budget = kSearchFillBudget);

/// One step of merging the index tables' segments (a bulk fill and live writes leave many; a
/// search reads every segment for each token): about |pages| pages of work per table, in its own
/// transaction. A negative `pages` starts a full merge (every segment of a table into one, like
/// FTS5's 'optimize'), a positive one carries on the merge already started; so the first step of a
/// quiet-time merge passes a negative number and the later ones a positive one. Answers true when
/// it merged anything (call again), false when there was nothing left to merge. Fails with the
/// library's error.
StorageResult<bool> merge_meeting_search_index_step(db::Connection& db, int pages);

}  // namespace zub

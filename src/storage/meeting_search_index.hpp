#pragma once
// The index of the meeting search: for each field, the words of its texts.
//
// A query word holds no white space, so wherever it matches a text it lies inside one run of the
// text without white space. The index keeps those runs: a text's words are the runs of its folded
// text (search_fold, the folding of sem_acento) cut at Unicode white space and NUL, ASCII letters
// in lower case (LIKE ignores their case), and a run longer than 2 × kSearchRunWindow characters is
// kept as overlapping windows of that length, one starting every kSearchRunWindow characters
// (any piece of up to kSearchRunWindow + 1 characters of the run lies inside one of them). A text
// holding a long word (kSearchLongWord) also holds the word kSearchLongMark, a single space, and
// the mark of each trigram of its long words (search_long_gram_mark; past kSearchMostGramMarks of
// them, kSearchAnyGramMark instead).
//
//   search_vocab        every word some indexed text holds: its id and, per field, how many
//                       documents hold it (a word no document holds any more stays until
//                       prune_meeting_search_vocab_step takes it away)
//   search_vocab_grams  the words' one-, two- and three-character grams (contentless FTS5, one
//                       document per word, row id = the word's id; a long word's only of one and
//                       two): the words that contain a piece are found among those holding its
//                       grams
//   search_long_<f>     per field (title, notes, shared, segment), the long words (kSearchLongWord)
//                       its documents hold (FTS5 trigram, row id = the word's id): the long words of
//                       a field that contain a piece of three or more characters are those matching
//                       it as a phrase there, and a field with few long words answers at once
//   search_words_<f>    one contentless FTS5 table per field (title, notes, shared, segment): a
//                       document is the ids of its text's words (a title's also their pairs, see
//                       search_title_document)
//
// So the documents holding a query word are exactly those holding one of the vocabulary words
// that contain it: an absent word costs a lookup in the vocabulary, and a word's candidates are
// the texts that really hold it (or, for a piece in too many long words of a field, the texts of
// the field whose long words hold all of its trigrams). The search still checks every candidate
// against the stored text with the very LIKE of the plain scan, so the index only has to propose a
// superset.
//
// Row ids put the newest meeting first, so a search reads candidates in the index's own order
// (ascending) and stops once its page is full. A segment's row id is
//
//     row id = (2^31 - 1 - bucket of started_at_ms) << 32 | segment id
//
// where the bucket is started_at_ms / 4096 clamped to [0, 2^31) (the meeting's start). A segment
// is indexed exactly while its meeting is indexed and its id is below 2^32. The three documents of
// a meeting (title, notes, shared notes) share one row id, kept in search_words_keys:
//
//     row id = (2^23 - 1 - bucket of started_at_ms) << 10 | slot
//
// where the bucket is started_at_ms / 2^20 (about 17 minutes) clamped to [0, 2^23), and the slot
// is the first after the highest one taken in that bucket. Consecutive rows of a word's list then
// differ by a small number. A meeting whose bucket has no slot left gets a row id below every
// other one (negative): it is read before the newer meetings, never after an older one, so a
// search that reads up to a start bucket still sees it (it judges the start bucket of its hits by
// their own start, not by their row id).
//
// Triggers keep the index in the statements that change meetings and segments (inserts, edits,
// moved start times, changed ids, deletions). A database from before this index gets it filled in
// the background, newest meeting first (where users look), a batch at a time:
// search_words_fill holds the oldest meeting done, as (started_at_ms, id), or NULLs before the
// first batch, while the fill runs, and no row once it is complete. The index holds exactly the
// meetings at or after that mark in (started_at_ms, id) order: the triggers index a meeting (and
// its segments) only there, so a meeting is never indexed twice, and each batch commits with the
// mark, so a killed fill resumes where it stopped. Until the fill is complete the search reads the
// index for the meetings it holds and checks the others by scanning them.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.hpp"

namespace zub {

/// Bits of a segment's row id that hold its id (below them, its start bucket).
inline constexpr int kSearchSegmentRefBits = 32;
/// Segment ids at or above this are not indexed (the search scans the transcript instead).
inline constexpr std::int64_t kSearchIndexedIdLimit = std::int64_t{1} << kSearchSegmentRefBits;
/// Bits of started_at_ms below the start bucket of a segment's row id.
inline constexpr int kSearchSegmentBucketShift = 12;
/// The highest start bucket of a segment's row id.
inline constexpr std::int64_t kSearchSegmentLastBucket = (std::int64_t{1} << 31) - 1;

/// The (inverted) start-time bucket of a segment's row id: smaller is newer.
inline std::int64_t search_bucket_of(std::int64_t rowid) {
    return rowid >> kSearchSegmentRefBits;
}
/// The (inverted) start-time bucket of the row ids of the segments of a meeting that started at
/// `started_at_ms`.
inline std::int64_t search_bucket_of_start(std::int64_t started_at_ms) {
    return kSearchSegmentLastBucket -
           std::clamp<std::int64_t>(started_at_ms >> kSearchSegmentBucketShift, 0, kSearchSegmentLastBucket);
}
/// The row id of segment `segment_id` (below kSearchIndexedIdLimit) of a meeting that started at
/// `started_at_ms`. Also the SQL function search_segment_rowid, which the triggers use.
inline std::int64_t search_segment_rowid(std::int64_t started_at_ms, std::int64_t segment_id) {
    return (search_bucket_of_start(started_at_ms) << kSearchSegmentRefBits) | segment_id;
}
/// The last row id of a segment start bucket.
inline std::int64_t search_last_segment_rowid(std::int64_t bucket) {
    return (bucket << kSearchSegmentRefBits) | (kSearchIndexedIdLimit - 1);
}
/// The segment id of a segment's row id.
inline std::int64_t search_ref_of(std::int64_t rowid) {
    return rowid & (kSearchIndexedIdLimit - 1);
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
/// The first row id of the start bucket of a meeting that started at `started_at_ms`. Also the SQL
/// function search_meeting_rowid_base, which the triggers use.
inline std::int64_t search_meeting_rowid_base(std::int64_t started_at_ms) {
    return search_meeting_bucket_of_start(started_at_ms) << kSearchMeetingSlotBits;
}
/// The last row id of a meeting start bucket.
inline std::int64_t search_last_meeting_rowid(std::int64_t bucket) {
    return ((bucket + 1) << kSearchMeetingSlotBits) - 1;
}

/// A run longer than twice this many characters is indexed as windows of twice this length, one
/// starting every this many characters; a piece of a query word is looked up by at most this
/// many characters plus one.
inline constexpr std::size_t kSearchRunWindow = 32;

/// The word a text holding a long word (search_word_is_long) holds besides its words: a single
/// space, which no piece of a query word lies inside (pieces hold no white space). Its documents
/// are those of every long word of the field (the documents holding a long word are few: runs and
/// links).
inline constexpr std::string_view kSearchLongMark = " ";
/// The mark of a trigram of a long word (kSearchLongMark and the trigram), which a text holding
/// that long word holds too (and no word: words hold no white space; the marks have no grams). A
/// piece found in too many long words of a field to read their lists is read through the marks of
/// its trigrams (search_long_gram_marks): a text holding it inside a long word holds them all.
std::string search_long_gram_mark(std::string_view trigram);
/// The marks of the distinct trigrams of `piece` (folded, three or more characters), at most four
/// of them, spread over it, its first and last among them.
std::vector<std::string> search_long_gram_marks(std::string_view piece);
/// Most marks of trigrams a text holds: a text whose long words have more distinct trigrams (a
/// pasted blob: tens of thousands of them, each a vocabulary word) holds kSearchAnyGramMark, two
/// spaces, instead, and is read for every piece read through the marks.
inline constexpr std::size_t kSearchMostGramMarks = 2048;
inline constexpr std::string_view kSearchAnyGramMark = "  ";

/// The terms of `text` in the index (see the header comment), each once, sorted: its words, and
/// when one of them is long, kSearchLongMark and the marks of the trigrams of its long words (or
/// kSearchAnyGramMark).
/// Total (invalid UTF-8 is read lossily). Pure; any thread.
std::vector<std::string> search_terms(std::string_view text);
/// The same as a JSON array of strings: the SQL function search_terms, which the triggers read with
/// json_each.
std::string search_terms_json(std::string_view text);
/// A vocabulary word of more than this many characters (valid UTF-8) is long: a window of a long
/// run, a pasted link or path, an address, words glued together (few words of a language are
/// longer). Long words are many, each held by few documents and holding many trigrams, so the
/// pieces of common words are found in thousands of them; their trigrams are looked up in the
/// long-word table of each field (search_long_title, _notes, _shared, _segment) instead of in
/// search_vocab_grams, and a piece in many of a field's is read through the marks of its trigrams.
inline constexpr std::size_t kSearchLongWord = 16;
/// Whether a vocabulary word is long (see kSearchLongWord). Also the SQL function
/// search_long_word (the word when long, else NULL).
bool search_word_is_long(std::string_view word);
/// The document of a vocabulary word in search_vocab_grams: its grams of one to three characters
/// (of one and two for a long word), each once, as space-separated tokens (the hex digits of their
/// bytes). The word is taken as it is (already folded); a mark (starting with kSearchLongMark) has
/// none. Also the SQL function search_word_grams.
std::string search_word_grams(std::string_view word);
/// The tokens of search_vocab_grams that a word holding `piece` (folded) must all have: the piece
/// itself when it has one to three characters, else its distinct trigrams (at most eight, spread
/// over it, the first and the last among them); none for an empty piece.
std::vector<std::string> search_gram_tokens(std::string_view piece);

/// A title of at most this many words also holds every pair of its words as a token (else the
/// token "long"): titles are short, and two words common in titles but rarely in the same one
/// would otherwise be told apart only by walking both their lists.
inline constexpr std::size_t kSearchPairWords = 12;
/// The title document of a title whose words have the ids in `ids` (decimal, space-separated, in
/// any order): the ids, and every pair of them as "<smaller>x<larger>" when there are at most
/// kSearchPairWords of them, else also the token "long". Also the SQL function
/// search_title_document (NULL for NULL).
std::string search_title_document(std::string_view ids);

/// The index tables of the fields, in the order title, notes, shared notes, segments.
inline constexpr std::string_view kSearchWordTables[] = {"search_words_title", "search_words_notes",
                                                         "search_words_shared", "search_words_segment"};
/// The columns of search_vocab counting the documents of each field (same order).
inline constexpr std::string_view kSearchVocabUses[] = {"title_uses", "notes_uses", "shared_uses", "segment_uses"};

/// Creates the tables, recreates the triggers when missing or changed and, when the tables are new
/// (or their triggers were missing or changed, so they may have missed writes), marks the index for
/// a fill from the meetings present, all on the caller's transaction (a savepoint of it). Reads
/// only a handful of rows: the fill itself is fill_meeting_search_index_step. Runs at every open,
/// after the meeting columns are up to date. Fails with the library's error.
StorageResult<void> create_meeting_search_index(db::Connection& db);

/// True once nothing is left for fill_meeting_search_index_step: every meeting indexed and the
/// tables of older indexes gone. Fails with the library's error.
StorageResult<bool> meeting_search_index_complete(db::Connection& db);

/// How far the index reaches: complete, or (while the fill runs) holding exactly the meetings at or
/// after `through` in (started_at_ms, id) order (none before the fill's first batch).
struct MeetingSearchCoverage {
    struct Mark {
        std::int64_t started_at_ms = 0;
        std::string id;
    };
    bool complete = true;
    std::optional<Mark> through;

    /// Whether the index holds the meeting of this start and id.
    bool holds(std::int64_t started_at_ms, std::string_view id) const {
        if (complete) return true;
        if (!through) return false;
        return started_at_ms > through->started_at_ms || (started_at_ms == through->started_at_ms && id >= through->id);
    }
};
/// Fails with the library's error.
StorageResult<MeetingSearchCoverage> meeting_search_index_coverage(db::Connection& db);

/// Most meetings indexed per step of the fill (with their segments).
inline constexpr int kSearchFillBatch = 256;
/// Work one step of the fill does before it commits: a step takes as many meetings as the pace of
/// the steps before it says fit in this time (counting their segments), and stops reading them
/// once half of what was left of it has passed, so it holds the write lock for about this long
/// whatever the meetings hold and however busy the machine has just become.
inline constexpr std::chrono::milliseconds kSearchFillBudget{40};
/// The pause between two steps of the fill: the lock is left to the app's own work meanwhile.
inline constexpr std::chrono::milliseconds kSearchFillPause{5};
/// The longest the fill waits for the checkpoint to copy the log back (Checkpointer::behind)
/// before its next step; a log that others keep long is then left to them.
inline constexpr std::chrono::milliseconds kSearchFillCheckpointWait{2000};

/// One step of the background work on a database from before the index, in its own transaction:
/// indexes the next meetings newest first (with their segments), at most `meetings` of them and
/// about what fits in `budget` (at least one); once every meeting is indexed, drops a chunk of an
/// older index's tables when any is left. Answers true while more steps are needed, false once
/// nothing is left. Fails with the library's error (the step is rolled back; the next one redoes
/// it). Commits without waiting for the disk (db::UnsyncedCommits): a power cut that takes a step
/// back leaves its meetings to the next one.
StorageResult<bool> fill_meeting_search_index_step(db::Connection& db, int meetings = kSearchFillBatch,
                                                   std::chrono::milliseconds budget = kSearchFillBudget);

/// Work one step of the upkeep's merge does before it commits.
inline constexpr std::chrono::milliseconds kSearchMergeBudget{40};

/// One step of merging the index tables' segments (a bulk fill and live writes leave many; a
/// search reads every segment for each token): in its own transaction, FTS5's own merges of the
/// first table that has a level of enough segments to merge, one short call after the other while
/// `budget` lasts (at least one call), never more than that one table. A level is merged in pieces
/// over many steps, so no step rewrites a whole table. Once no table has such a level, the steps
/// merge each table of the vocabulary's words (search_vocab_grams, search_long_<f>) into one
/// segment the same way. Answers true when it merged anything (call again), false when no table had
/// anything left to merge. Fails with the library's error.
/// Commits without waiting for the disk, as the fill does.
StorageResult<bool> merge_meeting_search_index_step(db::Connection& db,
                                                    std::chrono::milliseconds budget = kSearchMergeBudget);

/// One step of taking the vocabulary's words that no document holds any more away (with their
/// grams): at most `words` of them, in its own transaction. Answers true while more are left.
/// Fails with the library's error. Commits without waiting for the disk, as the fill does.
StorageResult<bool> prune_meeting_search_vocab_step(db::Connection& db, int words = 512);

}  // namespace zub

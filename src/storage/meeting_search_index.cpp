#include "storage/meeting_search_index.hpp"

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/text.hpp"
#include "storage/schema.hpp"
#include "storage/sem_acento.hpp"

namespace zub {
namespace {

constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS search_words_keys (
  num INTEGER PRIMARY KEY,  -- the row id of the meeting's documents
  meeting_id TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS search_words_fill (
  slot INTEGER PRIMARY KEY CHECK (slot = 1),
  started_at_ms INTEGER,  -- the oldest meeting indexed so far (NULLs: none yet)
  meeting_id TEXT
);
CREATE TABLE IF NOT EXISTS search_vocab (
  id INTEGER PRIMARY KEY,
  word TEXT NOT NULL UNIQUE,
  title_uses INTEGER NOT NULL DEFAULT 0,
  notes_uses INTEGER NOT NULL DEFAULT 0,
  shared_uses INTEGER NOT NULL DEFAULT 0,
  segment_uses INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS search_vocab_unused ON search_vocab(id)
  WHERE title_uses = 0 AND notes_uses = 0 AND shared_uses = 0 AND segment_uses = 0;
CREATE VIRTUAL TABLE IF NOT EXISTS search_vocab_grams USING fts5(grams, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
CREATE VIRTUAL TABLE IF NOT EXISTS search_long_title USING fts5(word, columnsize = 0, tokenize = 'trigram case_sensitive 1');
CREATE VIRTUAL TABLE IF NOT EXISTS search_long_notes USING fts5(word, columnsize = 0, tokenize = 'trigram case_sensitive 1');
CREATE VIRTUAL TABLE IF NOT EXISTS search_long_shared USING fts5(word, columnsize = 0, tokenize = 'trigram case_sensitive 1');
CREATE VIRTUAL TABLE IF NOT EXISTS search_long_segment USING fts5(word, columnsize = 0, tokenize = 'trigram case_sensitive 1');
CREATE VIRTUAL TABLE IF NOT EXISTS search_words_title USING fts5(words, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
CREATE VIRTUAL TABLE IF NOT EXISTS search_words_notes USING fts5(words, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
CREATE VIRTUAL TABLE IF NOT EXISTS search_words_shared USING fts5(words, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
CREATE VIRTUAL TABLE IF NOT EXISTS search_words_segment USING fts5(words, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
)sql";

// The vocabulary's triggers: a word's grams, and a long word (search_long_word gives it, NULL for
// any other) in the long-word table of each field whose documents hold it (search_long_title,
// _notes, _shared, _segment). Its uses change its tables only when a field's count leaves or
// reaches zero.
constexpr std::string_view kVocabAdded = R"sql(CREATE TRIGGER search_vocab_added AFTER INSERT ON search_vocab BEGIN
  INSERT INTO search_vocab_grams(rowid, grams) VALUES (NEW.id, search_word_grams(NEW.word));
  INSERT OR REPLACE INTO search_long_title(rowid, word) SELECT NEW.id, w
    FROM (SELECT search_long_word(NEW.word) AS w) WHERE w IS NOT NULL AND NEW.title_uses > 0;
  INSERT OR REPLACE INTO search_long_notes(rowid, word) SELECT NEW.id, w
    FROM (SELECT search_long_word(NEW.word) AS w) WHERE w IS NOT NULL AND NEW.notes_uses > 0;
  INSERT OR REPLACE INTO search_long_shared(rowid, word) SELECT NEW.id, w
    FROM (SELECT search_long_word(NEW.word) AS w) WHERE w IS NOT NULL AND NEW.shared_uses > 0;
  INSERT OR REPLACE INTO search_long_segment(rowid, word) SELECT NEW.id, w
    FROM (SELECT search_long_word(NEW.word) AS w) WHERE w IS NOT NULL AND NEW.segment_uses > 0;
END)sql";
constexpr std::string_view kVocabCounted =
    R"sql(CREATE TRIGGER search_vocab_counted AFTER UPDATE OF title_uses, notes_uses, shared_uses, segment_uses ON search_vocab
WHEN (OLD.title_uses > 0) IS NOT (NEW.title_uses > 0) OR (OLD.notes_uses > 0) IS NOT (NEW.notes_uses > 0)
  OR (OLD.shared_uses > 0) IS NOT (NEW.shared_uses > 0) OR (OLD.segment_uses > 0) IS NOT (NEW.segment_uses > 0)
BEGIN
  DELETE FROM search_long_title WHERE rowid = NEW.id AND NOT NEW.title_uses > 0;
  INSERT OR REPLACE INTO search_long_title(rowid, word) SELECT NEW.id, w
    FROM (SELECT search_long_word(NEW.word) AS w) WHERE w IS NOT NULL AND NEW.title_uses > 0 AND NOT OLD.title_uses > 0;
  DELETE FROM search_long_notes WHERE rowid = NEW.id AND NOT NEW.notes_uses > 0;
  INSERT OR REPLACE INTO search_long_notes(rowid, word) SELECT NEW.id, w
    FROM (SELECT search_long_word(NEW.word) AS w) WHERE w IS NOT NULL AND NEW.notes_uses > 0 AND NOT OLD.notes_uses > 0;
  DELETE FROM search_long_shared WHERE rowid = NEW.id AND NOT NEW.shared_uses > 0;
  INSERT OR REPLACE INTO search_long_shared(rowid, word) SELECT NEW.id, w
    FROM (SELECT search_long_word(NEW.word) AS w) WHERE w IS NOT NULL AND NEW.shared_uses > 0 AND NOT OLD.shared_uses > 0;
  DELETE FROM search_long_segment WHERE rowid = NEW.id AND NOT NEW.segment_uses > 0;
  INSERT OR REPLACE INTO search_long_segment(rowid, word) SELECT NEW.id, w
    FROM (SELECT search_long_word(NEW.word) AS w) WHERE w IS NOT NULL AND NEW.segment_uses > 0 AND NOT OLD.segment_uses > 0;
END)sql";
constexpr std::string_view kVocabRemoved = R"sql(CREATE TRIGGER search_vocab_removed AFTER DELETE ON search_vocab BEGIN
  INSERT INTO search_vocab_grams(search_vocab_grams, rowid, grams) VALUES ('delete', OLD.id, search_word_grams(OLD.word));
  DELETE FROM search_long_title WHERE rowid = OLD.id;
  DELETE FROM search_long_notes WHERE rowid = OLD.id;
  DELETE FROM search_long_shared WHERE rowid = OLD.id;
  DELETE FROM search_long_segment WHERE rowid = OLD.id;
END)sql";

// Every table of this index (dropped and made again when the index is suspect).
constexpr std::string_view kOwnTables[] = {"search_words_keys",   "search_words_fill",    "search_vocab",
                                           "search_vocab_grams",  "search_words_title",   "search_words_notes",
                                           "search_words_shared", "search_words_segment", "search_long_title",
                                           "search_long_notes",   "search_long_shared",   "search_long_segment"};

// The full-text tables, whose segments are merged.
constexpr std::string_view kIndexTables[] = {"search_words_title",   "search_words_notes", "search_words_shared",
                                             "search_words_segment", "search_vocab_grams", "search_long_title",
                                             "search_long_notes",    "search_long_shared", "search_long_segment"};
// Those whose documents are the vocabulary's words: they grow with the vocabulary, not with the
// texts, and a list holds at most every word, so merging one into a single segment takes short
// calls (at a million meetings, of 1.1 million words, none over about 10 ms) and a lookup there
// reads one segment instead of several.
constexpr std::string_view kVocabularyTables[] = {"search_vocab_grams", "search_long_title", "search_long_notes",
                                                  "search_long_shared", "search_long_segment"};

// Tables of the indexes before this one (the long words of every field in one table; before that
// grams of the texts, and before that trigram positions); dropped by the background fill once the
// meetings are indexed.
struct OlderTable {
    std::string_view name;
    bool fulltext;
};
constexpr OlderTable kOlderTables[] = {
    {"search_grams_title", true},   {"search_grams_notes", true},   {"search_grams_shared", true},
    {"search_grams_segment", true}, {"search_meeting_keys", false}, {"search_grams_fill", false},
    {"search_meeting_title", true}, {"search_meeting_notes", true}, {"search_meeting_shared", true},
    {"search_segment_text", true},  {"search_long_words", true},
};
// Their tables of rows (FTS5 keeps a table's index in tables named after it), each with the key
// its rows are deleted by and the rows that stay until the drop: FTS5 reads a table's structure
// record (row 10 of its data; 1 holds its averages) to open it, also to drop it.
struct Shadow {
    std::string_view suffix;
    std::string_view key;
    std::string_view columns;
    std::string_view deletable;
};
constexpr Shadow kOlderShadows[] = {{"_data", "id", "id", " WHERE id > 10"},
                                    {"_idx", "(segid, term)", "segid, term", ""},
                                    {"_docsize", "id", "id", ""},
                                    {"_content", "id", "id", ""}};
constexpr Shadow kPlainRows{"", "rowid", "rowid", ""};
constexpr std::int64_t kDropChunk = 256;

// The triggers, each its whole CREATE text as SQLite keeps it in sqlite_master.
struct Trigger {
    std::string name;
    std::string sql;
};

// The triggers that follow a meeting's writes. A meeting is indexed when the fill has reached it or
// no fill runs ($COVERED(ROW)). Each of its fields (title, notes, shared notes) has a document, of
// the row id search_words_keys gives the meeting ($FREE_ROWID(ROW) when it has none), and each of
// its segments whose id fits a row id ($ID_LIMIT: kSearchIndexedIdLimit) has one of the segment's
// row id. Row ids come from SQL functions registered from C++ (search_segment_rowid,
// search_meeting_rowid_base), so a 'delete' always names the row id the insert used and the fill
// writes the same. A document holds the ids of its text's words (a title's also their pairs; a
// text without words has no document); a word's uses count the documents holding it, and a word
// new to the vocabulary gets its id (and its grams, through search_vocab_added) at its first use.
// A document is deleted, naming exactly the ids it was written with, before the uses of its words
// are taken away (a word keeps its id while a document holds it).
//
// On an edit, a document of a meeting that was indexed leaves its place when its text changes,
// when the meeting's row id changes (its start moved to another bucket) or when the meeting is no
// longer indexed; one of a meeting that is indexed takes its new place in the same cases or when
// the meeting was not indexed before. The segments move with the meeting's id and with the start
// bucket of their row ids. The uses of the words that left are taken away last, so a word that
// stays keeps its id.
constexpr std::pair<std::string_view, std::string_view> kMeetingTriggers[] = {
    {"search_meeting_added", R"sql(CREATE TRIGGER search_meeting_added AFTER INSERT ON meetings BEGIN
  INSERT OR IGNORE INTO search_words_keys(num, meeting_id) SELECT $FREE_ROWID(NEW), NEW.id
    WHERE NOT EXISTS (SELECT 1 FROM search_words_keys WHERE meeting_id = NEW.id);
  INSERT INTO search_vocab(word, title_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(NEW.title)) AS j WHERE $COVERED(NEW) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET title_uses = title_uses + excluded.title_uses;
  INSERT INTO search_words_title(rowid, words) SELECT r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = NEW.id) AS r,
      search_title_document((SELECT group_concat(v.id, ' ') FROM json_each(search_terms(NEW.title)) AS j
        JOIN search_vocab v ON v.word = j.value)) AS w
      WHERE $COVERED(NEW))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_vocab(word, notes_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(NEW.notes)) AS j WHERE $COVERED(NEW) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET notes_uses = notes_uses + excluded.notes_uses;
  INSERT INTO search_words_notes(rowid, words) SELECT r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = NEW.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(NEW.notes)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      WHERE $COVERED(NEW))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_vocab(word, shared_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(NEW.shared_notes)) AS j WHERE $COVERED(NEW) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET shared_uses = shared_uses + excluded.shared_uses;
  INSERT INTO search_words_shared(rowid, words) SELECT r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = NEW.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(NEW.shared_notes)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      WHERE $COVERED(NEW))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_vocab(word, segment_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM transcript_segments s, json_each(search_terms(s.text)) AS j
      WHERE s.meeting_id = NEW.id AND s.id < $ID_LIMIT AND $COVERED(NEW) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET segment_uses = segment_uses + excluded.segment_uses;
  INSERT INTO search_words_segment(rowid, words) SELECT r, w FROM (SELECT
      search_segment_rowid(NEW.started_at_ms, s.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(s.text)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      FROM transcript_segments s WHERE s.meeting_id = NEW.id AND s.id < $ID_LIMIT AND $COVERED(NEW))
    WHERE r IS NOT NULL AND w IS NOT NULL;
END)sql"},
    {"search_meeting_changed", R"sql(CREATE TRIGGER search_meeting_changed
    AFTER UPDATE OF id, title, notes, shared_notes, started_at_ms ON meetings BEGIN
  INSERT INTO search_words_title(search_words_title, rowid, words) SELECT 'delete', r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = OLD.id) AS r,
      search_title_document((SELECT group_concat(v.id, ' ') FROM json_each(search_terms(OLD.title)) AS j
        JOIN search_vocab v ON v.word = j.value)) AS w
      WHERE $COVERED(OLD) AND (OLD.title IS NOT NEW.title
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(NEW)))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_words_notes(search_words_notes, rowid, words) SELECT 'delete', r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = OLD.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(OLD.notes)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      WHERE $COVERED(OLD) AND (OLD.notes IS NOT NEW.notes
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(NEW)))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_words_shared(search_words_shared, rowid, words) SELECT 'delete', r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = OLD.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(OLD.shared_notes)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      WHERE $COVERED(OLD) AND (OLD.shared_notes IS NOT NEW.shared_notes
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(NEW)))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_words_segment(search_words_segment, rowid, words) SELECT 'delete', r, w FROM (SELECT
      search_segment_rowid(OLD.started_at_ms, s.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(s.text)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      FROM transcript_segments s WHERE s.meeting_id = OLD.id AND s.id < $ID_LIMIT AND $COVERED(OLD)
        AND ((OLD.id IS NOT NEW.id
          OR search_segment_rowid(OLD.started_at_ms, 0) <> search_segment_rowid(NEW.started_at_ms, 0))
        OR NOT $COVERED(NEW)))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  DELETE FROM search_words_keys WHERE meeting_id = OLD.id
    AND search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms);
  UPDATE search_words_keys SET meeting_id = NEW.id WHERE meeting_id = OLD.id AND OLD.id IS NOT NEW.id;
  INSERT OR IGNORE INTO search_words_keys(num, meeting_id) SELECT $FREE_ROWID(NEW), NEW.id
    WHERE NOT EXISTS (SELECT 1 FROM search_words_keys WHERE meeting_id = NEW.id);
  INSERT INTO search_vocab(word, title_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(NEW.title)) AS j
      WHERE $COVERED(NEW) AND (OLD.title IS NOT NEW.title
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(OLD)) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET title_uses = title_uses + excluded.title_uses;
  INSERT INTO search_words_title(rowid, words) SELECT r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = NEW.id) AS r,
      search_title_document((SELECT group_concat(v.id, ' ') FROM json_each(search_terms(NEW.title)) AS j
        JOIN search_vocab v ON v.word = j.value)) AS w
      WHERE $COVERED(NEW) AND (OLD.title IS NOT NEW.title
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(OLD)))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_vocab(word, notes_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(NEW.notes)) AS j
      WHERE $COVERED(NEW) AND (OLD.notes IS NOT NEW.notes
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(OLD)) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET notes_uses = notes_uses + excluded.notes_uses;
  INSERT INTO search_words_notes(rowid, words) SELECT r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = NEW.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(NEW.notes)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      WHERE $COVERED(NEW) AND (OLD.notes IS NOT NEW.notes
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(OLD)))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_vocab(word, shared_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(NEW.shared_notes)) AS j
      WHERE $COVERED(NEW) AND (OLD.shared_notes IS NOT NEW.shared_notes
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(OLD)) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET shared_uses = shared_uses + excluded.shared_uses;
  INSERT INTO search_words_shared(rowid, words) SELECT r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = NEW.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(NEW.shared_notes)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      WHERE $COVERED(NEW) AND (OLD.shared_notes IS NOT NEW.shared_notes
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(OLD)))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  INSERT INTO search_vocab(word, segment_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM transcript_segments s, json_each(search_terms(s.text)) AS j
      WHERE s.meeting_id = NEW.id AND s.id < $ID_LIMIT AND $COVERED(NEW)
        AND ((OLD.id IS NOT NEW.id
          OR search_segment_rowid(OLD.started_at_ms, 0) <> search_segment_rowid(NEW.started_at_ms, 0))
        OR NOT $COVERED(OLD)) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET segment_uses = segment_uses + excluded.segment_uses;
  INSERT INTO search_words_segment(rowid, words) SELECT r, w FROM (SELECT
      search_segment_rowid(NEW.started_at_ms, s.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(s.text)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      FROM transcript_segments s WHERE s.meeting_id = NEW.id AND s.id < $ID_LIMIT AND $COVERED(NEW)
        AND ((OLD.id IS NOT NEW.id
          OR search_segment_rowid(OLD.started_at_ms, 0) <> search_segment_rowid(NEW.started_at_ms, 0))
        OR NOT $COVERED(OLD)))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  UPDATE search_vocab SET title_uses = title_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(OLD.title)) AS j
      WHERE $COVERED(OLD) AND (OLD.title IS NOT NEW.title
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(NEW)) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;
  UPDATE search_vocab SET notes_uses = notes_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(OLD.notes)) AS j
      WHERE $COVERED(OLD) AND (OLD.notes IS NOT NEW.notes
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(NEW)) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;
  UPDATE search_vocab SET shared_uses = shared_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(OLD.shared_notes)) AS j
      WHERE $COVERED(OLD) AND (OLD.shared_notes IS NOT NEW.shared_notes
        OR search_meeting_rowid_base(OLD.started_at_ms) <> search_meeting_rowid_base(NEW.started_at_ms)
        OR NOT $COVERED(NEW)) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;
  UPDATE search_vocab SET segment_uses = segment_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM transcript_segments s, json_each(search_terms(s.text)) AS j
      WHERE s.meeting_id = OLD.id AND s.id < $ID_LIMIT AND $COVERED(OLD)
        AND ((OLD.id IS NOT NEW.id
          OR search_segment_rowid(OLD.started_at_ms, 0) <> search_segment_rowid(NEW.started_at_ms, 0))
        OR NOT $COVERED(NEW)) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;
END)sql"},
    {"search_meeting_removed", R"sql(CREATE TRIGGER search_meeting_removed AFTER DELETE ON meetings BEGIN
  INSERT INTO search_words_title(search_words_title, rowid, words) SELECT 'delete', r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = OLD.id) AS r,
      search_title_document((SELECT group_concat(v.id, ' ') FROM json_each(search_terms(OLD.title)) AS j
        JOIN search_vocab v ON v.word = j.value)) AS w
      WHERE $COVERED(OLD))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  UPDATE search_vocab SET title_uses = title_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(OLD.title)) AS j WHERE $COVERED(OLD) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;
  INSERT INTO search_words_notes(search_words_notes, rowid, words) SELECT 'delete', r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = OLD.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(OLD.notes)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      WHERE $COVERED(OLD))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  UPDATE search_vocab SET notes_uses = notes_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(OLD.notes)) AS j WHERE $COVERED(OLD) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;
  INSERT INTO search_words_shared(search_words_shared, rowid, words) SELECT 'delete', r, w FROM (SELECT
      (SELECT num FROM search_words_keys WHERE meeting_id = OLD.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(OLD.shared_notes)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      WHERE $COVERED(OLD))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  UPDATE search_vocab SET shared_uses = shared_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM json_each(search_terms(OLD.shared_notes)) AS j WHERE $COVERED(OLD) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;
  INSERT INTO search_words_segment(search_words_segment, rowid, words) SELECT 'delete', r, w FROM (SELECT
      search_segment_rowid(OLD.started_at_ms, s.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(s.text)) AS j
        JOIN search_vocab v ON v.word = j.value) AS w
      FROM transcript_segments s WHERE s.meeting_id = OLD.id AND s.id < $ID_LIMIT AND $COVERED(OLD))
    WHERE r IS NOT NULL AND w IS NOT NULL;
  UPDATE search_vocab SET segment_uses = segment_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM transcript_segments s, json_each(search_terms(s.text)) AS j
      WHERE s.meeting_id = OLD.id AND s.id < $ID_LIMIT AND $COVERED(OLD) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;
  DELETE FROM search_words_keys WHERE meeting_id = OLD.id;
END)sql"},
};

// The triggers that follow a segment's writes. A segment is indexed when its id fits a row id
// ($ID_LIMIT: kSearchIndexedIdLimit) and its meeting is one the fill has reached or no fill runs
// ($COVERED(m)); its document and the uses of its words are kept as the meeting triggers above keep
// them. Each $STATEMENT(ROW) below stands for that statement of kPieces about the trigger's NEW or
// OLD row.
constexpr std::pair<std::string_view, std::string_view> kSegmentTriggers[] = {
    {"search_segment_added", R"sql(CREATE TRIGGER search_segment_added AFTER INSERT ON transcript_segments BEGIN
$COUNT(NEW)
$WRITE(NEW)
END)sql"},
    {"search_segment_changed",
     R"sql(CREATE TRIGGER search_segment_changed AFTER UPDATE OF id, meeting_id, text ON transcript_segments
    WHEN OLD.id IS NOT NEW.id OR OLD.meeting_id IS NOT NEW.meeting_id OR OLD.text IS NOT NEW.text BEGIN
$DELETE(OLD)
$COUNT(NEW)
$WRITE(NEW)
$UNCOUNT(OLD)
END)sql"},
    {"search_segment_removed", R"sql(CREATE TRIGGER search_segment_removed AFTER DELETE ON transcript_segments BEGIN
$DELETE(OLD)
$UNCOUNT(OLD)
END)sql"},
};

// The pieces the texts above name, each as $PIECE(ROW): about the row ROW of a trigger (NEW or
// OLD) or the meeting m of a segment. A piece may name the pieces after it.
constexpr std::pair<std::string_view, std::string_view> kPieces[] = {
    // A segment trigger's statements, about its segment row ROW and its meeting m.
    // One more use in segments for each word of ROW's text (a new word is added).
    {"$COUNT", R"sql(
  INSERT INTO search_vocab(word, segment_uses) SELECT w, n FROM (SELECT j.value AS w, count(*) AS n
      FROM meetings m, json_each(search_terms(ROW.text)) AS j
      WHERE m.id = ROW.meeting_id AND ROW.id < $ID_LIMIT AND $COVERED(m) GROUP BY j.value)
    WHERE true ON CONFLICT(word) DO UPDATE SET segment_uses = segment_uses + excluded.segment_uses;)sql"},
    // ROW's document: the ids of its text's words.
    {"$WRITE", R"sql(
  INSERT INTO search_words_segment(rowid, words) SELECT r, w FROM (SELECT search_segment_rowid(m.started_at_ms, ROW.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(ROW.text)) AS j JOIN search_vocab v ON v.word = j.value) AS w
      FROM meetings m WHERE m.id = ROW.meeting_id AND ROW.id < $ID_LIMIT AND $COVERED(m))
    WHERE r IS NOT NULL AND w IS NOT NULL;)sql"},
    // ROW's document deleted (FTS5 needs the tokens it was written with).
    {"$DELETE", R"sql(
  INSERT INTO search_words_segment(search_words_segment, rowid, words) SELECT 'delete', r, w FROM (SELECT search_segment_rowid(m.started_at_ms, ROW.id) AS r,
      (SELECT group_concat(v.id, ' ') FROM json_each(search_terms(ROW.text)) AS j JOIN search_vocab v ON v.word = j.value) AS w
      FROM meetings m WHERE m.id = ROW.meeting_id AND ROW.id < $ID_LIMIT AND $COVERED(m))
    WHERE r IS NOT NULL AND w IS NOT NULL;)sql"},
    // One use fewer in segments for each word of ROW's text.
    {"$UNCOUNT", R"sql(
  UPDATE search_vocab SET segment_uses = segment_uses - c.n FROM (SELECT j.value AS w, count(*) AS n
      FROM meetings m, json_each(search_terms(ROW.text)) AS j
      WHERE m.id = ROW.meeting_id AND ROW.id < $ID_LIMIT AND $COVERED(m) GROUP BY j.value)
    AS c WHERE search_vocab.word = c.w;)sql"},
    // A free row id for the documents of meeting ROW: the slot after the highest one taken in its
    // start bucket (search_meeting_rowid_base; $LAST_SLOT is the last slot of a bucket), or, when
    // that was the bucket's last slot, one below every row id taken and below 0 (read before every
    // other meeting, so never after an older one).
    {"$FREE_ROWID", R"sql(
(SELECT CASE WHEN top IS NULL THEN base WHEN top < base + $LAST_SLOT THEN top + 1
      ELSE (SELECT min(coalesce(min(num), 0), 0) - 1 FROM search_words_keys) END
    FROM (SELECT base, (SELECT max(num) FROM search_words_keys WHERE num BETWEEN base AND base + $LAST_SLOT) AS top
      FROM (SELECT search_meeting_rowid_base(ROW.started_at_ms) AS base))))sql"},
    // Whether meeting ROW is indexed: there is no fill, or the fill has passed it (it is at or after
    // the fill's mark in (started_at_ms, id) order).
    {"$COVERED", R"sql(
NOT EXISTS (SELECT 1 FROM search_words_fill f
      WHERE f.meeting_id IS NULL OR (ROW.started_at_ms, ROW.id) < (f.started_at_ms, f.meeting_id)))sql"},
};
static_assert(std::ranges::all_of(kPieces, [](const auto& piece) { return piece.second.starts_with('\n'); }));

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A text above as SQLite keeps it: each $PIECE(ROW) written in (its text starts on the line after
// its opening quote), the limits filled in, and each line that goes on with the one before it
// (indented four spaces or more) joined to it with a space.
std::string expanded(std::string_view sql) {
    std::string out(sql);
    for (auto [name, piece] : kPieces) {
        for (std::string_view row : {"NEW", "OLD", "m"}) {
            auto text = replaced(std::string(piece.substr(1)), "ROW.", std::string(row) + ".");
            out = replaced(out, std::string(name) + "(" + std::string(row) + ")", text);
        }
    }
    out = replaced(out, "$ID_LIMIT", std::to_string(kSearchIndexedIdLimit));
    out = replaced(out, "$LAST_SLOT", std::to_string((1 << kSearchMeetingSlotBits) - 1));
    std::string joined;
    for (std::size_t at = 0; at < out.size();) {
        if (out[at] == '\n' && out.compare(at + 1, 4, "    ") == 0) {
            at = out.find_first_not_of(' ', at + 1);
            joined.push_back(' ');
        } else {
            joined.push_back(out[at++]);
        }
    }
    return joined;
}

std::vector<Trigger> triggers() {
    std::vector<Trigger> out;
    for (auto [name, sql] : kMeetingTriggers) out.push_back({std::string(name), expanded(sql)});
    for (auto [name, sql] : kSegmentTriggers) out.push_back({std::string(name), expanded(sql)});
    // A word's id names its grams; a word's text never changes. A long word is also kept in the
    // long-word tables of the fields whose documents hold it.
    out.push_back({"search_vocab_added", std::string(kVocabAdded)});
    out.push_back({"search_vocab_counted", std::string(kVocabCounted)});
    out.push_back({"search_vocab_removed", std::string(kVocabRemoved)});
    return out;
}

// The statement giving the meeting of id ?1 its row id as the triggers do (the fill gives one
// meeting at a time: the free slot of a bucket depends on the meetings given one before).
std::string fill_key_statement() {
    return expanded(R"sql(INSERT OR IGNORE INTO search_words_keys(num, meeting_id) SELECT $FREE_ROWID(m), m.id
    FROM meetings m WHERE m.id = ?1 AND NOT EXISTS (SELECT 1 FROM search_words_keys WHERE meeting_id = m.id))sql");
}

StorageResult<bool> exists(db::Connection& db, std::string_view name) {
    // Not cached: the opening asks it, and leaves the statement cache as it found it.
    auto found =
        ZUB_TRY(db.query_value<std::int64_t>("SELECT 1 FROM sqlite_master WHERE name = ?1", std::string(name)));
    return found.has_value();
}

// Start of each character of `text` and its end (a lead byte, or a stray continuation byte at the
// very start, starts one).
std::vector<std::size_t> char_starts(std::string_view text) {
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
    }
    starts.push_back(text.size());
    return starts;
}

// Appends the two lower-case hex digits of a byte.
void append_hex(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 15]);
}

std::string hex(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) append_hex(out, static_cast<unsigned char>(b));
    return out;
}

// The distinct grams of a word (one to three characters), written as the hex digits of each,
// separated by spaces. Runs for every word the vocabulary takes in, so the grams are sorted as
// packed numbers (at most twelve bytes and their count) rather than as strings.
class GramSet {
public:
    /// Adds the grams of a piece of text of one to `most` characters; no gram spans white space or
    /// two pieces.
    void add(std::string_view folded, std::size_t most = 3) {
        auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
        // The start of the character after the one at `at` (a lead byte, or a stray continuation
        // byte at the very start, starts one), read in place.
        const std::size_t size = folded.size();
        auto next_start = [&](std::size_t at) {
            for (++at; at < size && (static_cast<unsigned char>(folded[at]) & 0xC0) == 0x80;) ++at;
            return at;
        };
        for (std::size_t i = 0; i < size; i = next_start(i)) {
            Packed bytes = 0;
            std::size_t count = 0;
            std::size_t at = i;
            for (std::size_t len = 1; len <= most && at < size; ++len) {
                auto end = next_start(at);
                auto last = folded.substr(at, end - at);
                at = end;
                // A character of more than four bytes (invalid UTF-8 read as is) ends the gram.
                if (last.size() > 4 || std::ranges::any_of(last, blank)) break;
                for (auto b : last) bytes = (bytes << 8) | static_cast<unsigned char>(b);
                count += last.size();
                grams_.push_back(bytes | (Packed{count} << 120));
            }
        }
    }

    /// The grams gathered, each once, sorted.
    std::string text() {
        std::ranges::sort(grams_);
        grams_.erase(std::unique(grams_.begin(), grams_.end()), grams_.end());
        std::string out;
        out.reserve(grams_.size() * 8);
        for (auto p : grams_) {
            if (!out.empty()) out.push_back(' ');
            auto count = static_cast<int>(p >> 120);
            for (int k = count - 1; k >= 0; --k) append_hex(out, static_cast<unsigned char>((p >> (8 * k)) & 0xFF));
        }
        return out;
    }

private:
    using Packed = unsigned __int128;
    std::vector<Packed> grams_;
};

// Pieces of a long text are folded one at a time: folding holds a few copies of what it folds.
constexpr std::size_t kFoldPiece = std::size_t{1} << 16;

// Where a text's words end: Unicode white space (what the query is cut at) and NUL (where LIKE
// stops reading a text).
bool ends_word(UChar32 c) {
    if (c < 0x80) return c == 0 || c == ' ' || (c >= 0x09 && c <= 0x0D);
    return u_isUWhiteSpace(c) != 0;
}

// A text's distinct words while they are gathered (a long text holds few distinct words: memory
// for those, not for every word of it).
using WordSet = std::unordered_set<std::string>;

// Adds the words of one run (no white space in it) to `out`: ASCII letters in lower case, a long
// run as overlapping windows.
void add_run(std::string_view run, WordSet& out) {
    std::string lower(run);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    auto starts = char_starts(lower);
    std::size_t chars = starts.size() - 1;
    if (chars <= 2 * kSearchRunWindow) {
        out.insert(std::move(lower));
        return;
    }
    for (std::size_t from = 0;; from += kSearchRunWindow) {
        std::size_t to = std::min(from + 2 * kSearchRunWindow, chars);
        out.insert(lower.substr(starts[from], starts[to] - starts[from]));
        if (to == chars) break;
    }
}

void add_runs(std::string_view folded, WordSet& out) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(folded.data());
    auto size = static_cast<std::int32_t>(folded.size());
    std::int32_t run = -1;
    for (std::int32_t i = 0; i < size;) {
        std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        // An invalid sequence is one character of the word.
        if (c >= 0 && ends_word(c)) {
            if (run >= 0)
                add_run(folded.substr(static_cast<std::size_t>(run), static_cast<std::size_t>(at - run)), out);
            run = -1;
        } else if (run < 0) {
            run = at;
        }
    }
    if (run >= 0) add_run(folded.substr(static_cast<std::size_t>(run)), out);
}

// Rows (a meeting or one of its segments) the fill indexed per millisecond in its last steps:
// sizes the next step to its budget. Only a hint, shared by every connection of the process; the
// first step of a process starts small.
std::atomic<double> g_fill_pace{2.0};

double ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes in a step's pace: a slower one at once (the machine got busier or the meetings longer), a
// faster one at most doubling the last.
void learn_fill_pace(double rows, double elapsed_ms) {
    if (rows < 1) return;
    double measured = rows / std::max(elapsed_ms, 0.1);
    double before = g_fill_pace.load(std::memory_order_relaxed);
    g_fill_pace.store(std::clamp(measured, 0.05, before * 2), std::memory_order_relaxed);
}

// A longer piece is looked up by at most this many of its trigrams (spread over it, its first and
// last among them): the more of them a word must hold, the fewer words are proposed that do not
// hold the piece; each costs a walk of its list.
constexpr std::size_t kMaxWordTokens = 8;

// A piece is read through the marks of at most this many of its trigrams (spread over it, its first
// and last among them): a text holding the marks of a piece's first, last and middle trigrams
// seldom lacks the piece, and each is one more list to walk.
constexpr std::size_t kMaxMarkTokens = 4;

// How FTS5 merges an index table's segments by itself: at a commit that wrote some, after that much
// was written (automerge: at least that many segments of a level merged, in slices FTS5 sizes), and
// all of a level at once once it holds crisismerge segments.
struct Merging {
    int automerge;
    int crisismerge;
};
// FTS5's own (defaults), kept while the fill is not running.
constexpr Merging kUsualMerging{4, 16};
// While the fill runs: FTS5 merges nothing at a commit (its merges there ran inside a step and grew
// with the index), each step merges a slice itself; a crisis only far past what the slices leave
// (FTS5 holds at most 2000 segments per table).
constexpr Merging kFillMerging{0, 64};
// Pages written per merge call, of a fill step's slice and of the upkeep's merge step (about 4 KiB
// each; FTS5 finishes the token it is at, so a call may write more).
constexpr int kMergeCallPages = 16;

StorageResult<void> set_merging(db::Connection& db, Merging merging) {
    for (auto table : kIndexTables) {
        auto t = std::string(table);
        ZUB_TRY(db.run(db::cached("INSERT INTO " + t + "(" + t + ", rank) VALUES ('automerge', ?1)"),
                       std::int64_t{merging.automerge}));
        ZUB_TRY(db.run(db::cached("INSERT INTO " + t + "(" + t + ", rank) VALUES ('crisismerge', ?1)"),
                       std::int64_t{merging.crisismerge}));
    }
    return {};
}

// Merges about `pages` pages of `table`'s segments (see merge_meeting_search_index_step); true when
// it merged anything. A negative count merges all of the table's segments into one, that many
// pages a call (FTS5's optimize, a slice at a time).
StorageResult<bool> merge_index_table(db::Connection& db, std::string_view table, int pages) {
    auto before = sqlite3_total_changes64(db.handle());
    auto t = std::string(table);
    ZUB_TRY(db.run(db::cached("INSERT INTO " + t + "(" + t + ", rank) VALUES ('merge', ?1)"), std::int64_t{pages}));
    // FTS5 counts two or more changes when the merge did any work.
    return sqlite3_total_changes64(db.handle()) - before >= 2;
}

// One chunk of dropping the older index tables: rows of one of them deleted a chunk at a time
// while `budget` lasts (a table that grew with the meetings is dropped whole only once empty:
// dropping frees, and so reads, every page of it at once), the table dropped once empty. False
// when none is left.
StorageResult<bool> drop_older_tables_step(db::Connection& db, std::chrono::steady_clock::time_point start,
                                           std::chrono::milliseconds budget) {
    for (const auto& table : kOlderTables) {
        if (!ZUB_TRY(exists(db, table.name))) continue;
        auto tx = ZUB_TRY(db.begin());
        bool emptied = true;
        auto parts = table.fulltext ? std::span<const Shadow>(kOlderShadows) : std::span<const Shadow>(&kPlainRows, 1);
        for (const auto& shadow : parts) {
            auto name = std::string(table.name) + std::string(shadow.suffix);
            if (!ZUB_TRY(exists(db, name))) continue;
            for (;;) {
                auto gone = ZUB_TRY(
                    db.run(db::cached("DELETE FROM " + name + " WHERE " + std::string(shadow.key) + " IN (SELECT " +
                                      std::string(shadow.columns) + " FROM " + name + std::string(shadow.deletable) +
                                      " LIMIT " + std::to_string(kDropChunk) + ")")));
                if (gone < kDropChunk) break;
                if (std::chrono::steady_clock::now() - start >= budget) {
                    emptied = false;
                    break;
                }
            }
            if (!emptied) break;
        }
        if (emptied) ZUB_TRY_VOID(db.exec_batch("DROP TABLE " + std::string(table.name)));
        ZUB_TRY_VOID(tx.commit());
        return true;
    }
    return false;
}

// What one step of the fill indexes: documents (table, row id, word numbers) and the words.
struct FillBatch {
    struct Doc {
        std::size_t table;
        std::int64_t rowid;
        std::vector<std::size_t> words;
    };
    std::vector<Doc> docs;
    std::vector<std::string> words;
    std::vector<std::array<std::int64_t, 4>> uses;
    std::unordered_map<std::string, std::size_t> number;

    void add(std::size_t table, std::int64_t rowid, std::string_view text) {
        Doc doc{table, rowid, {}};
        for (auto& word : search_terms(text)) {
            auto [at, fresh] = number.try_emplace(word, words.size());
            if (fresh) {
                words.push_back(std::move(word));
                uses.push_back({});
            }
            ++uses[at->second][table];
            doc.words.push_back(at->second);
        }
        if (!doc.words.empty()) docs.push_back(std::move(doc));
    }
};

// A meeting the fill picked: its id and start, and its rows (itself and each of its segments).
struct Picked {
    std::string id;
    std::int64_t started_at_ms;
    double rows;
};

// Reads the meetings of `picked` in order (giving each its row id first) with their segments into
// `batch`, until `deadline` has passed (at least one): the time a step takes follows what it has
// read, not what the pace of the steps before it foresaw. Answers how many it read.
StorageResult<std::size_t> read_meetings(db::Connection& db, const std::vector<Picked>& picked,
                                         std::chrono::steady_clock::time_point deadline, FillBatch& batch) {
    auto meeting = ZUB_TRY(db.cached(
        "SELECT k.num, m.title, m.notes, m.shared_notes, m.started_at_ms FROM meetings m JOIN search_words_keys k ON "
        "k.meeting_id = m.id WHERE m.id = ?1"));
    auto segments = ZUB_TRY(db.cached("SELECT id, text FROM transcript_segments WHERE meeting_id = ?1 AND id < " +
                                      std::to_string(kSearchIndexedIdLimit)));
    std::size_t done = 0;
    while (done < picked.size() && (done == 0 || std::chrono::steady_clock::now() < deadline)) {
        const auto& id = picked[done++].id;
        ZUB_TRY(db.run(db::cached(fill_key_statement()), id));
        meeting.reset();
        meeting.bind(1, id);
        if (!ZUB_TRY(meeting.step())) continue;
        auto num = meeting.int64(0);
        auto started = meeting.int64(4);
        for (int f = 0; f < 3; ++f) {
            if (!meeting.is_null(1 + f)) batch.add(static_cast<std::size_t>(f), num, meeting.text(1 + f));
        }
        segments.reset();
        segments.bind(1, id);
        while (ZUB_TRY(segments.step())) {
            auto rowid = search_segment_rowid(started, segments.int64(0));
            if (!segments.is_null(1)) batch.add(3, rowid, segments.text(1));
        }
    }
    meeting.reset();
    segments.reset();
    return done;
}

// Writes what `batch` read as the triggers would have: the uses of its words counted once per
// word, each document written with its words' ids, each table's documents in ascending row id order
// (FTS5 writes what it holds as a new segment whenever a row id comes below the one before it).
StorageResult<void> write_batch(db::Connection& db, FillBatch& batch) {
    auto upsert = ZUB_TRY(db.cached(
        "INSERT INTO search_vocab(word, title_uses, notes_uses, shared_uses, segment_uses) VALUES (?1, ?2, ?3, ?4, ?5) "
        "ON CONFLICT(word) DO UPDATE SET title_uses = title_uses + excluded.title_uses, notes_uses = notes_uses + "
        "excluded.notes_uses, shared_uses = shared_uses + excluded.shared_uses, segment_uses = segment_uses + "
        "excluded.segment_uses RETURNING id"));
    std::vector<std::int64_t> word_ids(batch.words.size());
    for (std::size_t w = 0; w < batch.words.size(); ++w) {
        upsert.reset();
        upsert.bind_all(batch.words[w], batch.uses[w][0], batch.uses[w][1], batch.uses[w][2], batch.uses[w][3]);
        if (!ZUB_TRY(upsert.step())) return std::unexpected(StorageError::query);
        word_ids[w] = upsert.int64(0);
        ZUB_TRY_VOID(upsert.run());
    }
    upsert.reset();
    std::ranges::sort(batch.docs, [](const FillBatch::Doc& a, const FillBatch::Doc& b) {
        return a.table != b.table ? a.table < b.table : a.rowid < b.rowid;
    });
    for (const auto& doc : batch.docs) {
        std::string words;
        for (auto w : doc.words) {
            if (!words.empty()) words.push_back(' ');
            words += std::to_string(word_ids[w]);
        }
        if (doc.table == 0) words = search_title_document(words);
        ZUB_TRY(db.run(
            db::cached("INSERT INTO " + std::string(kSearchWordTables[doc.table]) + "(rowid, words) VALUES (?1, ?2)"),
            doc.rowid, words));
    }
    return {};
}

// The fill's own merging (see kFillMerging): set once (a fill resumed after a kill finds it still
// set), then a slice of it until `until`, before the step's meetings.
StorageResult<void> merge_fill_slice(db::Connection& db, std::chrono::steady_clock::time_point until) {
    auto automerge = ZUB_TRY(
        db.query_value<std::int64_t>(db::cached("SELECT v FROM search_words_segment_config WHERE k = 'automerge'")));
    if (automerge != std::optional<std::int64_t>{kFillMerging.automerge}) ZUB_TRY_VOID(set_merging(db, kFillMerging));
    for (auto table : kIndexTables) {
        while (std::chrono::steady_clock::now() < until) {
            if (!ZUB_TRY(merge_index_table(db, table, kMergeCallPages))) break;
        }
    }
    return {};
}

// The next meetings of the fill, newest first below `mark` (from the newest without one): at most
// `meetings`, while their rows fit in `fits` (at least one); and whether any is left after them.
StorageResult<std::pair<std::vector<Picked>, bool>> pick_meetings(
    db::Connection& db, const std::optional<MeetingSearchCoverage::Mark>& mark, int meetings, double fits) {
    // Two texts rather than one with "?2 IS NULL OR ...": that form keeps SQLite from seeking to the
    // mark, and every step would read every meeting before it.
    auto pick = ZUB_TRY(db.cached(
        mark ? "SELECT m.id, m.started_at_ms, (SELECT count(*) FROM transcript_segments s WHERE s.meeting_id = m.id) "
               "FROM meetings m WHERE (m.started_at_ms, m.id) < (?2, ?3) ORDER BY m.started_at_ms DESC, m.id DESC "
               "LIMIT ?1"
             : "SELECT m.id, m.started_at_ms, (SELECT count(*) FROM transcript_segments s WHERE s.meeting_id = m.id) "
               "FROM meetings m ORDER BY m.started_at_ms DESC, m.id DESC LIMIT ?1"));
    pick.bind(1, std::int64_t{meetings} + 1);
    if (mark) {
        pick.bind(2, mark->started_at_ms);
        pick.bind(3, mark->id);
    }
    std::vector<Picked> picked;
    double rows = 0;
    bool more = false;
    while (ZUB_TRY(pick.step())) {
        double these = 1.0 + static_cast<double>(pick.int64(2));
        if (std::cmp_equal(picked.size(), meetings) || (!picked.empty() && rows + these > fits)) {
            more = true;
            break;
        }
        picked.push_back({pick.text(0), pick.int64(1), these});
        rows += these;
    }
    pick.reset();
    return std::pair{std::move(picked), more};
}

}  // namespace

std::vector<std::string> search_terms(std::string_view text) {
    // Cut after an ASCII white space byte (never inside a character): no word spans white space,
    // and folding a piece that starts or ends there gives the same as folding the whole text does
    // (neither lower-casing nor composing looks across white space).
    WordSet words;
    while (!text.empty()) {
        std::size_t cut = text.size();
        if (cut > kFoldPiece) {
            cut = text.find_first_of(" \t\n\r\v\f", kFoldPiece);
            cut = cut == std::string_view::npos ? text.size() : cut + 1;
        }
        add_runs(search_fold(text.substr(0, cut)), words);
        text.remove_prefix(cut);
    }
    // A text holding a long word also holds the mark, and the mark of each trigram of its long
    // words (each once), or past kSearchMostGramMarks of them kSearchAnyGramMark instead.
    WordSet marks;
    bool any = false;
    for (const auto& word : words) {
        if (!search_word_is_long(word)) continue;
        auto starts = char_starts(word);
        for (std::size_t i = 0; i + 3 < starts.size() && !any; ++i) {
            marks.insert(search_long_gram_mark(std::string_view(word).substr(starts[i], starts[i + 3] - starts[i])));
            any = marks.size() > kSearchMostGramMarks;
        }
        marks.emplace(kSearchLongMark);
        if (any) {
            marks = {std::string(kSearchLongMark), std::string(kSearchAnyGramMark)};
            break;
        }
    }
    std::vector<std::string> out(std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
    out.insert(out.end(), std::make_move_iterator(marks.begin()), std::make_move_iterator(marks.end()));
    std::ranges::sort(out);
    return out;
}

std::string search_long_gram_mark(std::string_view trigram) {
    return std::string(kSearchLongMark) + std::string(trigram);
}

std::string search_terms_json(std::string_view text) {
    // Written here rather than with the JSON library: a word may hold invalid UTF-8 (read as it
    // is), which must reach json_each unchanged.
    std::string out = "[";
    for (const auto& word : search_terms(text)) {
        if (out.size() > 1) out.push_back(',');
        out.push_back('"');
        for (char c : word) {
            auto b = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out.push_back('\\');
                out.push_back(c);
            } else if (b < 0x20) {
                out += "\\u00";
                append_hex(out, b);
            } else {
                out.push_back(c);
            }
        }
        out.push_back('"');
    }
    out.push_back(']');
    return out;
}

namespace {

// A word id written in decimal: only digits, at most the 19 of the largest row id, and a value a
// row id can have. Anything else is no id.
std::optional<std::int64_t> word_id_of(std::string_view token) {
    constexpr std::size_t kMostDigits = 19;
    if (token.empty() || token.size() > kMostDigits) return std::nullopt;
    if (!std::ranges::all_of(token, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t n = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), n);
    if (error != std::errc{} || end != token.data() + token.size()) return std::nullopt;
    return n;
}

}  // namespace

std::string search_title_document(std::string_view ids) {
    std::vector<std::int64_t> numbers;
    for (std::size_t at = 0; at < ids.size();) {
        auto end = ids.find(' ', at);
        if (end == std::string_view::npos) end = ids.size();
        if (auto n = word_id_of(ids.substr(at, end - at))) numbers.push_back(*n);
        at = end + 1;
    }
    std::ranges::sort(numbers);
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::string out;
    for (auto n : numbers) {
        if (!out.empty()) out.push_back(' ');
        out += std::to_string(n);
    }
    if (numbers.size() > kSearchPairWords) return out + " long";
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        for (std::size_t k = i + 1; k < numbers.size(); ++k) {
            out += ' ' + std::to_string(numbers[i]) + 'x' + std::to_string(numbers[k]);
        }
    }
    return out;
}

bool search_word_is_long(std::string_view word) {
    return word.size() > kSearchLongWord && is_utf8(word) && count_chars(word) > kSearchLongWord;
}

std::string search_word_grams(std::string_view word) {
    // The marks are no word of a text: no piece is looked up in them.
    if (word.starts_with(kSearchLongMark)) return {};
    GramSet grams;
    grams.add(word, search_word_is_long(word) ? 2 : 3);
    return grams.text();
}

namespace {

// The distinct trigrams of a piece of three or more characters, at most `most` (two or more) of
// them spread over it (its first and last among them).
std::vector<std::string_view> spread_trigrams(std::string_view piece, std::size_t most) {
    auto starts = char_starts(piece);
    std::vector<std::string_view> trigrams;
    for (std::size_t i = 0; i + 3 < starts.size(); ++i) {
        auto trigram = piece.substr(starts[i], starts[i + 3] - starts[i]);
        if (std::ranges::find(trigrams, trigram) == trigrams.end()) trigrams.push_back(trigram);
    }
    if (trigrams.size() <= most) return trigrams;
    std::vector<std::string_view> picked;
    for (std::size_t k = 0; k < most; ++k) picked.push_back(trigrams[k * (trigrams.size() - 1) / (most - 1)]);
    return picked;
}

}  // namespace

std::vector<std::string> search_gram_tokens(std::string_view piece) {
    auto chars = char_starts(piece).size() - 1;
    if (chars == 0) return {};
    if (chars <= 3) return {hex(piece)};
    std::vector<std::string> tokens;
    for (auto trigram : spread_trigrams(piece, kMaxWordTokens)) tokens.push_back(hex(trigram));
    return tokens;
}

std::vector<std::string> search_long_gram_marks(std::string_view piece) {
    std::vector<std::string> marks;
    for (auto trigram : spread_trigrams(piece, kMaxMarkTokens)) marks.push_back(search_long_gram_mark(trigram));
    return marks;
}

StorageResult<void> create_meeting_search_index(db::Connection& db) {
    auto existed = ZUB_TRY(exists(db, "search_words_segment"));
    auto tx = ZUB_TRY(db.begin());
    // Triggers are created only when missing or changed: dropping and creating them on every
    // opening changed the schema each time, which makes every other connection to the file
    // (another process) throw away its prepared statements and fail its transaction.
    auto defined = triggers();
    auto stored =
        ZUB_TRY((db.query_rows<std::string, std::optional<std::string>>("SELECT name, sql FROM sqlite_master WHERE "
                                                                        "type = 'trigger'")));
    std::unordered_map<std::string, std::string> by_name;
    for (auto& [name, sql] : stored) by_name.emplace(name, sql.value_or(""));
    bool intact = existed && std::ranges::all_of(defined, [&](const Trigger& t) {
                      auto it = by_name.find(t.name);
                      return it != by_name.end() && it->second == t.sql;
                  });
    if (existed && !intact) {
        // Tables whose triggers were missing or different (another program wrote without them, or
        // an index of an older layout): made again and filled again from the meetings, in the
        // background, with row ids and word ids given afresh.
        for (auto table : kOwnTables) ZUB_TRY_VOID(db.exec_batch("DROP TABLE IF EXISTS " + std::string(table)));
    }
    ZUB_TRY_VOID(db.exec_batch(kTables));
    std::vector<schema::TriggerDef> defs;
    for (const auto& t : defined) defs.push_back({t.name, t.sql});
    ZUB_TRY_VOID(schema::sync_triggers(db, defs));
    if (!intact) {
        auto any = ZUB_TRY(db.query_value<std::int64_t>("SELECT 1 FROM meetings LIMIT 1"));
        ZUB_TRY(db.run("DELETE FROM search_words_fill"));
        if (any)
            ZUB_TRY(db.run("INSERT INTO search_words_fill(slot, started_at_ms, meeting_id) VALUES (1, NULL, NULL)"));
    }
    return tx.commit();
}

StorageResult<bool> meeting_search_index_complete(db::Connection& db) {
    auto filling = ZUB_TRY(db.query_value<std::int64_t>(db::cached("SELECT 1 FROM search_words_fill")));
    if (filling) return false;
    for (const auto& table : kOlderTables) {
        if (ZUB_TRY(exists(db, table.name))) return false;
    }
    return true;
}

StorageResult<MeetingSearchCoverage> meeting_search_index_coverage(db::Connection& db) {
    auto state = ZUB_TRY((db.query_row<std::optional<std::int64_t>, std::optional<std::string>>(
        db::cached("SELECT started_at_ms, meeting_id FROM search_words_fill"))));
    if (!state) return MeetingSearchCoverage{};
    auto& [started, id] = *state;
    MeetingSearchCoverage out{false, std::nullopt};
    if (started && id) out.through = MeetingSearchCoverage::Mark{*started, std::move(*id)};
    return out;
}

StorageResult<bool> fill_meeting_search_index_step(db::Connection& db, int meetings, std::chrono::milliseconds budget) {
    auto start = std::chrono::steady_clock::now();
    db::UnsyncedCommits rebuildable(db);
    auto tx = ZUB_TRY(db.begin());
    auto state = ZUB_TRY((db.query_row<std::optional<std::int64_t>, std::optional<std::string>>(
        db::cached("SELECT started_at_ms, meeting_id FROM search_words_fill"))));
    if (!state) {
        // Every meeting is indexed: what is left is the tables of the older indexes.
        ZUB_TRY_VOID(tx.commit());
        return drop_older_tables_step(db, start, budget);
    }
    auto& [mark_started, mark_id] = *state;
    std::optional<MeetingSearchCoverage::Mark> mark;
    if (mark_started && mark_id) mark = MeetingSearchCoverage::Mark{*mark_started, std::move(*mark_id)};
    ZUB_TRY_VOID(merge_fill_slice(db, start + budget / 2));
    // The step's meetings, newest first from the mark, while their rows fit what the last steps did
    // in what is left of the budget; read while half of that lasts (writing them takes the rest).
    auto filling = std::chrono::steady_clock::now();
    auto left = budget - std::chrono::duration_cast<std::chrono::milliseconds>(filling - start);
    double fits = std::max(1.0, g_fill_pace.load(std::memory_order_relaxed) * ms(left));
    auto [picked, more] = ZUB_TRY(pick_meetings(db, mark, std::max(meetings, 1), fits));
    FillBatch batch;
    auto done = ZUB_TRY(read_meetings(db, picked, filling + left / 2, batch));
    ZUB_TRY_VOID(write_batch(db, batch));
    more = more || done < picked.size();
    if (more) {
        const auto& last = picked[done - 1];
        ZUB_TRY(db.run(db::cached("UPDATE search_words_fill SET started_at_ms = ?1, meeting_id = ?2"),
                       last.started_at_ms, last.id));
    } else {
        ZUB_TRY(db.run(db::cached("DELETE FROM search_words_fill")));
        ZUB_TRY_VOID(set_merging(db, kUsualMerging));
    }
    ZUB_TRY_VOID(tx.commit());
    double rows = 0;
    for (std::size_t i = 0; i < done; ++i) rows += picked[i].rows;
    learn_fill_pace(rows, ms(std::chrono::steady_clock::now() - filling));
    if (more) return true;
    // The older tables come next (the step answers true while any is left).
    for (const auto& table : kOlderTables) {
        if (ZUB_TRY(exists(db, table.name))) return true;
    }
    return false;
}

StorageResult<bool> merge_meeting_search_index_step(db::Connection& db, std::chrono::milliseconds budget) {
    auto until = std::chrono::steady_clock::now() + budget;
    db::UnsyncedCommits rebuildable(db);
    // FTS5's own merges of every table first; once none is left, the vocabulary's tables into one
    // segment each.
    std::vector<std::pair<std::string_view, int>> merges;
    for (auto table : kIndexTables) merges.emplace_back(table, kMergeCallPages);
    for (auto table : kVocabularyTables) merges.emplace_back(table, -kMergeCallPages);
    for (auto [table, pages] : merges) {
        auto tx = ZUB_TRY(db.begin());
        bool worked = false;
        // At least one call, then more while the budget lasts: a call ends at the first term
        // boundary past its pages, so each is short.
        do {
            if (!ZUB_TRY(merge_index_table(db, table, pages))) break;
            worked = true;
        } while (std::chrono::steady_clock::now() < until);
        ZUB_TRY_VOID(tx.commit());
        if (worked) return true;
    }
    return false;
}

StorageResult<bool> prune_meeting_search_vocab_step(db::Connection& db, int words) {
    db::UnsyncedCommits rebuildable(db);
    auto tx = ZUB_TRY(db.begin());
    auto gone = ZUB_TRY(db.run(db::cached("DELETE FROM search_vocab WHERE id IN (SELECT id FROM search_vocab WHERE "
                                          "title_uses = 0 AND notes_uses = 0 AND shared_uses = 0 AND segment_uses = 0 "
                                          "LIMIT ?1)"),
                               std::int64_t{words}));
    ZUB_TRY_VOID(tx.commit());
    return gone >= words;
}

}  // namespace zub

#include "storage/meeting_search_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "storage/schema.hpp"
#include "storage/sem_acento.hpp"

namespace zub {
namespace {

// Row id of a segment from its meeting's start time and its id; the same expression everywhere,
// so a 'delete' always names the row id the insert used. The bucket is inverted so that newer
// meetings have smaller row ids.
std::string key(std::string_view started, std::string_view n) {
    return "(((2147483647 - max(0, min(2147483647, (" + std::string(started) + ") >> 12))) << 32) | (" +
           std::string(n) + "))";
}

// The first row id of the start bucket of a meeting that started at `started`.
std::string meeting_bucket_base(std::string_view started) {
    return "((8388607 - max(0, min(8388607, (" + std::string(started) + ") >> 20))) << 10)";
}

// A free row id for the documents of a meeting that started at `started`: the slot after the
// highest one taken in its start bucket, or, when that was the bucket's last slot, one below every
// row id taken and below 0 (read before every other meeting, so never after an older one).
std::string meeting_row(std::string_view started) {
    return "(SELECT CASE WHEN top IS NULL THEN base WHEN top < base + 1023 THEN top + 1 ELSE (SELECT "
           "min(coalesce(min(num), 0), 0) - 1 FROM search_meeting_keys) END FROM (SELECT base, (SELECT max(num) FROM "
           "search_meeting_keys WHERE num BETWEEN base AND base + 1023) AS top FROM (SELECT " +
           meeting_bucket_base(started) + " AS base)))";
}

// A statement giving the meeting of id `id` that started at `started` its row id, unless it has one;
// `from` names where `id` and `started` come from ("FROM ... WHERE ... AND"), or is empty.
std::string add_meeting_key(std::string_view id, std::string_view started, std::string_view from = "") {
    std::string i(id);
    return "INSERT OR IGNORE INTO search_meeting_keys(num, meeting_id) SELECT " + meeting_row(started) + ", " + i +
           " " + (from.empty() ? std::string("WHERE") : std::string(from)) +
           " NOT EXISTS (SELECT 1 FROM search_meeting_keys WHERE meeting_id = " + i + ")";
}

// Whether the meeting of id `id` is indexed: the fill has passed it, or there is no fill.
std::string covered(std::string_view id) {
    return "NOT EXISTS (SELECT 1 FROM search_grams_fill WHERE done_through IS NULL OR " + std::string(id) +
           " > done_through)";
}

constexpr std::string_view kTables = R"sql(
CREATE TABLE IF NOT EXISTS search_meeting_keys (
  num INTEGER PRIMARY KEY,  -- the row id of the meeting's documents
  meeting_id TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS search_grams_fill (
  slot INTEGER PRIMARY KEY CHECK (slot = 1),
  done_through TEXT
);
CREATE VIRTUAL TABLE IF NOT EXISTS search_grams_title USING fts5(grams, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
CREATE VIRTUAL TABLE IF NOT EXISTS search_grams_notes USING fts5(grams, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
CREATE VIRTUAL TABLE IF NOT EXISTS search_grams_shared USING fts5(grams, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
CREATE VIRTUAL TABLE IF NOT EXISTS search_grams_segment USING fts5(grams, content = '', detail = none, columnsize = 0, tokenize = 'ascii');
)sql";

constexpr std::string_view kIndexTables[] = {"search_grams_title", "search_grams_notes", "search_grams_shared",
                                             "search_grams_segment"};

// The tables of the index before this one (trigram positions, oldest meeting first); dropped by
// the background fill.
constexpr std::string_view kOlderTables[] = {"search_meeting_title", "search_meeting_notes", "search_meeting_shared",
                                             "search_segment_text"};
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
constexpr std::int64_t kDropChunk = 256;

struct Field {
    std::string_view table;
    std::string_view column;
};
constexpr Field kFields[] = {
    {"search_grams_title", "title"},
    {"search_grams_notes", "notes"},
    {"search_grams_shared", "shared_notes"},
};

// Statements adding (or, with `remove`, deleting) the three meeting documents of row `row` ("NEW"
// or "OLD") under the row id search_meeting_keys holds for its id, when the meeting is indexed.
std::string meeting_documents(std::string_view row, bool remove) {
    std::string r(row);
    std::string out;
    for (const auto& f : kFields) {
        std::string table(f.table);
        out += "  INSERT INTO " + table + "(" + (remove ? table + ", " : "") + "rowid, grams) SELECT " +
               (remove ? "'delete', " : "") + "num, search_grams(" + r + "." + std::string(f.column) +
               ") FROM search_meeting_keys WHERE meeting_id = " + r + ".id AND " + covered(r + ".id") + ";\n";
    }
    return out;
}

// A statement adding (or deleting) the index rows of every segment of meeting row `row`, when
// `when` holds and the meeting is indexed.
std::string meeting_segments(std::string_view row, bool remove, std::string_view when) {
    std::string r(row);
    return "  INSERT INTO search_grams_segment(" + std::string(remove ? "search_grams_segment, " : "") +
           "rowid, grams) SELECT " + (remove ? "'delete', " : "") + key(r + ".started_at_ms", "s.id") +
           ", search_grams(s.text) FROM transcript_segments s WHERE s.meeting_id = " + r + ".id AND s.id < 4294967296" +
           std::string(when) + " AND " + covered(r + ".id") + ";\n";
}

// A statement adding (or deleting) the index row of segment row `row`, when its meeting exists and
// is indexed.
std::string one_segment(std::string_view row, bool remove) {
    std::string r(row);
    return "  INSERT INTO search_grams_segment(" + std::string(remove ? "search_grams_segment, " : "") +
           "rowid, grams) SELECT " + (remove ? "'delete', " : "") + key("m.started_at_ms", r + ".id") +
           ", search_grams(" + r + ".text) FROM meetings m WHERE m.id = " + r + ".meeting_id AND " + r +
           ".id < 4294967296 AND " + covered("m.id") + ";\n";
}

// The six triggers, each its whole CREATE text as SQLite keeps it in sqlite_master.
struct Trigger {
    std::string name;
    std::string sql;
};
std::vector<Trigger> triggers() {
    // Segments move to other row ids only when the meeting's id or start bucket changes.
    std::string moved =
        " AND (OLD.id IS NOT NEW.id OR " + key("OLD.started_at_ms", "0") + " <> " + key("NEW.started_at_ms", "0") + ")";
    std::vector<Trigger> out;
    // A meeting keeps its row id unless it moves to another start bucket.
    std::string rebucketed =
        meeting_bucket_base("OLD.started_at_ms") + " <> " + meeting_bucket_base("NEW.started_at_ms");
    out.push_back({"search_meeting_added", "CREATE TRIGGER search_meeting_added AFTER INSERT ON meetings BEGIN\n  " +
                                               add_meeting_key("NEW.id", "NEW.started_at_ms") + ";\n" +
                                               meeting_documents("NEW", false) + meeting_segments("NEW", false, "") +
                                               "END"});
    out.push_back({"search_meeting_changed",
                   "CREATE TRIGGER search_meeting_changed AFTER UPDATE OF id, title, notes, shared_notes, "
                   "started_at_ms ON meetings BEGIN\n" +
                       meeting_documents("OLD", true) +
                       "  DELETE FROM search_meeting_keys WHERE meeting_id = OLD.id AND " + rebucketed +
                       ";\n"
                       "  UPDATE search_meeting_keys SET meeting_id = NEW.id WHERE meeting_id = OLD.id AND OLD.id IS "
                       "NOT NEW.id;\n  " +
                       add_meeting_key("NEW.id", "NEW.started_at_ms") + ";\n" + meeting_documents("NEW", false) +
                       meeting_segments("OLD", true, moved) + meeting_segments("NEW", false, moved) + "END"});
    out.push_back({"search_meeting_removed", "CREATE TRIGGER search_meeting_removed AFTER DELETE ON meetings BEGIN\n" +
                                                 meeting_documents("OLD", true) + meeting_segments("OLD", true, "") +
                                                 "  DELETE FROM search_meeting_keys WHERE meeting_id = OLD.id;\nEND"});
    out.push_back({"search_segment_added",
                   "CREATE TRIGGER search_segment_added AFTER INSERT ON transcript_segments "
                   "BEGIN\n" +
                       one_segment("NEW", false) + "END"});
    out.push_back({"search_segment_changed",
                   "CREATE TRIGGER search_segment_changed AFTER UPDATE OF id, meeting_id, text ON transcript_segments "
                   "WHEN OLD.id IS NOT NEW.id OR OLD.meeting_id IS NOT NEW.meeting_id OR OLD.text IS NOT NEW.text "
                   "BEGIN\n" +
                       one_segment("OLD", true) + one_segment("NEW", false) + "END"});
    out.push_back({"search_segment_removed",
                   "CREATE TRIGGER search_segment_removed AFTER DELETE ON "
                   "transcript_segments BEGIN\n" +
                       one_segment("OLD", true) + "END"});
    return out;
}

// The statement giving the meeting of id ?1 its row id (one meeting at a time: the free slot of a
// bucket depends on the meetings given one before).
std::string fill_key_statement() {
    return add_meeting_key("m.id", "m.started_at_ms", "FROM meetings m WHERE m.id = ?1 AND");
}

// The statements indexing the meetings whose ids lie in `range` (a condition on m.id) with their
// segments, once each has its row id. Each table gets its rows in ascending row id order: FTS5
// writes what it holds as a new segment whenever a row id comes below the one before it, and the
// fill goes in meeting id order, which says nothing of start times (a step in id order wrote a
// segment per meeting, and the merges those segments set off ran inside the step).
std::vector<std::string> fill_statements(const std::string& range) {
    std::vector<std::string> out;
    for (const auto& f : kFields) {
        out.push_back("INSERT INTO " + std::string(f.table) + "(rowid, grams) SELECT k.num, search_grams(m." +
                      std::string(f.column) +
                      ") FROM meetings m JOIN search_meeting_keys k ON k.meeting_id = m.id WHERE " + range +
                      " ORDER BY 1");
    }
    out.push_back("INSERT INTO search_grams_segment(rowid, grams) SELECT " + key("m.started_at_ms", "s.id") +
                  ", search_grams(s.text) FROM meetings m JOIN transcript_segments s ON s.meeting_id = m.id WHERE " +
                  range + " AND s.id < 4294967296 ORDER BY 1");
    return out;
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

std::string hex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto b : bytes) {
        auto c = static_cast<unsigned char>(b);
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    return out;
}

// The distinct grams of a text (one to three characters without white space), gathered from its
// folded pieces and written as the hex digits of each, separated by spaces. Runs for every text the
// index holds, so the grams are sorted as packed numbers (at most twelve bytes and their count)
// rather than as strings. A text has up to three grams per character but, being language, few
// distinct ones: they are gathered a batch at a time, each batch sorted and merged into the
// distinct grams so far, so that a long text (a transcript of one long cue) costs memory for its
// distinct grams rather than 48 bytes per byte.
class GramSet {
public:
    /// Adds the grams of a folded piece of text; no gram spans two pieces.
    void add(std::string_view folded) {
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
            for (std::size_t len = 1; len <= 3 && at < size; ++len) {
                auto end = next_start(at);
                auto last = folded.substr(at, end - at);
                at = end;
                // A needle never holds white space, so no gram with it is ever looked up; a
                // character of more than four bytes (invalid UTF-8 read as is) ends the gram too.
                if (last.size() > 4 || std::ranges::any_of(last, blank)) break;
                for (auto b : last) bytes = (bytes << 8) | static_cast<unsigned char>(b);
                count += last.size();
                batch_.push_back(bytes | (Packed{count} << 120));
            }
            // A batch as large as what is gathered already keeps the merges linear in all.
            if (batch_.size() >= std::max(kMinBatch, distinct_.size())) flush();
        }
    }

    /// The grams gathered, each once, sorted.
    std::string text() {
        flush();
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        out.reserve(distinct_.size() * 8);
        for (auto p : distinct_) {
            if (!out.empty()) out.push_back(' ');
            auto count = static_cast<int>(p >> 120);
            for (int k = count - 1; k >= 0; --k) {
                auto c = static_cast<unsigned>((p >> (8 * k)) & 0xFF);
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 15]);
            }
        }
        return out;
    }

private:
    using Packed = unsigned __int128;
    static constexpr std::size_t kMinBatch = std::size_t{1} << 16;

    void flush() {
        std::ranges::sort(batch_);
        batch_.erase(std::unique(batch_.begin(), batch_.end()), batch_.end());
        if (distinct_.empty()) {
            distinct_.swap(batch_);
        } else {
            merged_.clear();
            merged_.reserve(distinct_.size() + batch_.size());
            std::ranges::set_union(distinct_, batch_, std::back_inserter(merged_));
            distinct_.swap(merged_);
        }
        batch_.clear();
    }

    std::vector<Packed> distinct_;
    std::vector<Packed> batch_;
    std::vector<Packed> merged_;
};

// Pieces of a long text are folded one at a time: folding holds a few copies of what it folds.
constexpr std::size_t kFoldPiece = std::size_t{1} << 16;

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

// A longer word is looked up by at most this many of its trigrams (spread over it, its first and
// last among them): the more of them a candidate must hold, the fewer candidates there are to
// check against the text, and a word of common trigrams that no text holds is usually refused by
// the index alone; each costs a walk of its row list.
constexpr std::size_t kMaxWordTokens = 8;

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
// Pages written per merge call of a fill step's slice (about 4 KiB each; FTS5 finishes the token
// it is at, so a call may write more).
constexpr int kFillMergePages = 16;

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
// it merged anything.
StorageResult<bool> merge_index_table(db::Connection& db, std::string_view table, int pages) {
    auto before = sqlite3_total_changes64(db.handle());
    auto t = std::string(table);
    ZUB_TRY(db.run(db::cached("INSERT INTO " + t + "(" + t + ", rank) VALUES ('merge', ?1)"), std::int64_t{pages}));
    // FTS5 counts two or more changes when the merge did any work.
    return sqlite3_total_changes64(db.handle()) - before >= 2;
}

}  // namespace

std::string search_grams(std::string_view text) {
    // Cut after an ASCII white space byte (never inside a character): no gram spans white space,
    // and folding a piece that starts or ends there gives the same as folding the whole text does
    // (neither lower-casing nor composing looks across white space).
    GramSet grams;
    while (!text.empty()) {
        std::size_t cut = text.size();
        if (cut > kFoldPiece) {
            cut = text.find_first_of(" \t\n\r\v\f", kFoldPiece);
            cut = cut == std::string_view::npos ? text.size() : cut + 1;
        }
        grams.add(search_fold(text.substr(0, cut)));
        text.remove_prefix(cut);
    }
    return grams.text();
}

std::vector<std::string> search_gram_tokens(std::string_view folded_word) {
    auto starts = char_starts(folded_word);
    std::size_t chars = starts.size() - 1;
    if (chars == 0) return {};
    if (chars <= 3) return {hex(folded_word)};
    std::vector<std::string> trigrams;
    for (std::size_t i = 0; i + 3 <= chars; ++i) {
        auto token = hex(folded_word.substr(starts[i], starts[i + 3] - starts[i]));
        if (std::ranges::find(trigrams, token) == trigrams.end()) trigrams.push_back(std::move(token));
    }
    if (trigrams.size() <= kMaxWordTokens) return trigrams;
    std::vector<std::string> picked;
    for (std::size_t k = 0; k < kMaxWordTokens; ++k) {
        picked.push_back(trigrams[k * (trigrams.size() - 1) / (kMaxWordTokens - 1)]);
    }
    return picked;
}

StorageResult<void> create_meeting_search_index(db::Connection& db) {
    auto existed = ZUB_TRY(exists(db, "search_grams_segment"));
    auto tx = ZUB_TRY(db.begin());
    ZUB_TRY_VOID(db.exec_batch(kTables));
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
    std::vector<schema::TriggerDef> defs;
    for (const auto& t : defined) defs.push_back({t.name, t.sql});
    ZUB_TRY_VOID(schema::sync_triggers(db, defs));
    if (!intact) {
        // New tables (a database from before this index), or tables whose triggers were missing
        // or different (another program wrote without them, or an index of an older row layout):
        // filled again from the meetings, in the background, with row ids given afresh.
        ZUB_TRY(db.run("DELETE FROM search_meeting_keys"));
        if (existed) {
            for (auto table : kIndexTables) {
                ZUB_TRY_VOID(db.exec_batch("INSERT INTO " + std::string(table) + "(" + std::string(table) +
                                           ") VALUES ('delete-all')"));
            }
        }
        auto any = ZUB_TRY(db.query_value<std::int64_t>("SELECT 1 FROM meetings LIMIT 1"));
        ZUB_TRY(db.run("DELETE FROM search_grams_fill"));
        if (any) ZUB_TRY(db.run("INSERT INTO search_grams_fill(slot, done_through) VALUES (1, NULL)"));
    }
    return tx.commit();
}

StorageResult<bool> meeting_search_index_complete(db::Connection& db) {
    auto filling = ZUB_TRY(db.query_value<std::int64_t>(db::cached("SELECT 1 FROM search_grams_fill")));
    return !filling.has_value();
}

StorageResult<MeetingSearchCoverage> meeting_search_index_coverage(db::Connection& db) {
    auto state =
        ZUB_TRY((db.query_row<std::optional<std::string>>(db::cached("SELECT done_through FROM search_grams_fill"))));
    if (!state) return MeetingSearchCoverage{};
    return MeetingSearchCoverage{false, std::get<0>(*state)};
}

StorageResult<bool> fill_meeting_search_index_step(db::Connection& db, int meetings, std::chrono::milliseconds budget) {
    auto start = std::chrono::steady_clock::now();
    meetings = std::max(meetings, 1);
    for (auto table : kOlderTables) {
        if (!ZUB_TRY(exists(db, table))) continue;
        auto tx = ZUB_TRY(db.begin());
        // Its rows go a chunk at a time first: a table that grew with the meetings is dropped
        // whole only once empty (dropping frees, and so reads, every page of it at once).
        bool emptied = true;
        for (auto shadow : kOlderShadows) {
            auto name = std::string(table) + std::string(shadow.suffix);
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
        if (emptied) ZUB_TRY_VOID(db.exec_batch("DROP TABLE " + std::string(table)));
        ZUB_TRY_VOID(tx.commit());
        return true;
    }
    auto tx = ZUB_TRY(db.begin());
    auto state =
        ZUB_TRY((db.query_row<std::optional<std::string>>(db::cached("SELECT done_through FROM search_grams_fill"))));
    if (!state) return false;
    auto after = std::get<0>(*state);
    // The fill's own merging (see kFillMerging): set once (a fill resumed after a kill finds it
    // still set), then a slice of it in every step before its meetings.
    auto automerge = ZUB_TRY(
        db.query_value<std::int64_t>(db::cached("SELECT v FROM search_grams_segment_config WHERE k = 'automerge'")));
    if (automerge != std::optional<std::int64_t>{kFillMerging.automerge}) ZUB_TRY_VOID(set_merging(db, kFillMerging));
    auto merge_until = start + budget / 2;
    for (auto table : kIndexTables) {
        while (std::chrono::steady_clock::now() < merge_until) {
            if (!ZUB_TRY(merge_index_table(db, table, kFillMergePages))) break;
        }
    }
    // The step's meetings, taken in id order while their rows (a meeting and each of its segments)
    // fit what the last steps did in what is left of the budget; at least one.
    auto filling = std::chrono::steady_clock::now();
    double fits = std::max(1.0, g_fill_pace.load(std::memory_order_relaxed) * (ms(budget) - ms(filling - start)));
    auto pick = ZUB_TRY(db.cached(after ? "SELECT m.id, (SELECT count(*) FROM transcript_segments s WHERE s.meeting_id "
                                          "= m.id) FROM meetings m WHERE m.id > ?2 ORDER BY m.id LIMIT ?1"
                                        : "SELECT m.id, (SELECT count(*) FROM transcript_segments s WHERE s.meeting_id "
                                          "= m.id) FROM meetings m ORDER BY m.id LIMIT ?1"));
    pick.bind(1, std::int64_t{meetings} + 1);
    if (after) pick.bind(2, *after);
    std::vector<std::string> ids;
    double rows = 0;
    bool more = false;
    while (ZUB_TRY(pick.step())) {
        double these = 1.0 + static_cast<double>(pick.int64(1));
        if (std::cmp_equal(ids.size(), meetings) || (!ids.empty() && rows + these > fits)) {
            more = true;
            break;
        }
        ids.push_back(pick.text(0));
        rows += these;
    }
    pick.reset();
    std::optional<std::string> last;
    if (!ids.empty()) {
        last = ids.back();
        for (const auto& id : ids) ZUB_TRY(db.run(db::cached(fill_key_statement()), id));
        // One statement per table for the whole step (see fill_statements). ?1 is the step's last
        // id, ?2 the mark before it (none before the first step).
        auto range = after ? std::string("m.id > ?2 AND m.id <= ?1") : std::string("m.id <= ?1");
        for (const auto& sql : fill_statements(range)) {
            auto st = ZUB_TRY(db.cached(sql));
            st.bind(1, *last);
            if (after) st.bind(2, *after);
            ZUB_TRY_VOID(st.run());
        }
    }
    if (more) {
        ZUB_TRY(db.run(db::cached("UPDATE search_grams_fill SET done_through = ?1"), *last));
    } else {
        ZUB_TRY(db.run(db::cached("DELETE FROM search_grams_fill")));
        ZUB_TRY_VOID(set_merging(db, kUsualMerging));
    }
    ZUB_TRY_VOID(tx.commit());
    learn_fill_pace(rows, ms(std::chrono::steady_clock::now() - filling));
    return more;
}

StorageResult<bool> merge_meeting_search_index_step(db::Connection& db, int pages) {
    auto tx = ZUB_TRY(db.begin());
    bool worked = false;
    for (auto table : kIndexTables) {
        if (ZUB_TRY(merge_index_table(db, table, pages))) worked = true;
    }
    ZUB_TRY_VOID(tx.commit());
    return worked;
}

}  // namespace zub

// The reads of the meeting search: the words' lookup in the index's vocabulary, then per field the
// index's candidates and, where the index does not reach, a scan; each a few short holds of the
// lock. Every hit is checked against the stored text with the plain scan's own LIKE.
#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <limits>
#include <ranges>
#include <unordered_map>
#include <unordered_set>

#include "lib/text.hpp"
#include "storage/meeting_search.hpp"
#include "storage/meeting_search_index.hpp"
#include "storage/sem_acento.hpp"
#include "storage/store.hpp"
#include "storage/words.hpp"

namespace zub {
namespace {

// One word of the query as the search checks it: its LIKE pattern as LIKE reads it (up to a NUL
// character, where SQLite's LIKE stops), and the literal pieces of it (cut at its wildcards, white
// space and NUL; ASCII letters in lower case) that a text the pattern matches holds, each inside
// one of the text's words (white space never lies inside a piece). None when the pattern is not
// valid UTF-8: such a word is then checked on every row instead.
struct Word {
    std::string pattern;
    std::vector<std::string> pieces;
};

Word word_of(std::string_view escaped) {
    Word out;
    out.pattern = search_pattern(escaped);
    if (auto nul = out.pattern.find('\0'); nul != std::string::npos) out.pattern.resize(nul);
    if (!is_utf8(out.pattern)) return out;
    std::string piece;
    auto flush = [&] {
        if (!piece.empty()) out.pieces.push_back(std::move(piece));
        piece.clear();
    };
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.pattern.data());
    auto size = static_cast<std::int32_t>(out.pattern.size());
    bool escaped_char = false;
    for (std::int32_t i = 0; i < size;) {
        std::int32_t at = i;
        UChar32 c = 0;
        U8_NEXT(bytes, i, size, c);
        if (!escaped_char && c == '\\') {
            escaped_char = true;
            continue;
        }
        bool wildcard = !escaped_char && (c == '%' || c == '_');
        escaped_char = false;
        if (wildcard || c == 0 || u_isUWhiteSpace(c)) {
            flush();
            continue;
        }
        for (auto k = at; k < i; ++k) {
            char b = out.pattern[static_cast<std::size_t>(k)];
            piece.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        }
    }
    flush();
    return out;
}

// Whether `text` holds every word: the plain scan's condition, sem_acento(text) LIKE pattern ESCAPE
// '\', per word (SQLite's own LIKE; it reads the folded text up to a NUL, as the SQL function does).
bool holds_every_word(std::string_view text, const std::vector<Word>& words) {
    auto folded = search_fold(text);
    return std::ranges::all_of(
        words, [&](const Word& w) { return sqlite3_strlike(w.pattern.c_str(), folded.c_str(), '\\') == 0; });
}

// A text column of the current row, read in place (valid until the statement steps again); none
// for NULL.
std::optional<std::string_view> text_at(const db::Statement& st, int column) {
    const auto* p = sqlite3_column_text(st.handle(), column);
    if (p == nullptr) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(p),
                            static_cast<std::size_t>(sqlite3_column_bytes(st.handle(), column)));
}

// A vocabulary word that holds a piece, with how many documents of each field hold it.
struct Term {
    std::int64_t id;
    std::array<std::int64_t, 4> uses;
    bool long_word = false;  // from a field's long-word table (its uses: 1 in each field that holds it)
};

// A mark of the vocabulary (kSearchLongMark, kSearchAnyGramMark, a trigram's): its id and how many
// documents of each field hold it.
struct Mark {
    std::int64_t id;
    std::array<std::int64_t, 4> uses;
};

// What the vocabulary says of a piece: the words holding it and, per field (in the order of
// kSearchWordTables), whether the piece is `broad` there: in too many of the field's words to read
// their lists (the piece is then checked on the candidates of the other words, or on every row of
// the field).
struct Lookup {
    std::string key;
    std::array<bool, 4> broad{};
    std::vector<Term> terms;
    std::unordered_map<std::int64_t, std::size_t> long_terms;  // a long word's place in `terms`
    std::array<bool, 4> long_read{};                           // per field: its long words are in `terms`
    // Per field: in too many long words there to read their lists; the documents holding the marks
    // of all of its trigrams (gram_marks, read with the key's words) stand for them.
    std::array<bool, 4> marked{};
    std::optional<std::vector<Mark>> gram_marks;
};

// Most words of a field a piece is looked up by there: each is one more list in the field's index
// query, and a piece in this many different words of a field is common there (a short piece,
// mostly): its rows are then found by reading the rows.
constexpr std::size_t kMaxTerms = 64;
// Most long words of a field a piece is looked up by there, one list each; past them the piece is
// read through the marks of its trigrams (a few vocabulary rows and at most four lists).
constexpr std::size_t kMaxLongTerms = 16;
// A piece held by at most this many documents of a field makes the field's other pieces checked on
// its documents alone.
constexpr std::int64_t kFewDocuments = 64;
// Most words proposed by a piece's grams that are read to find those holding it.
constexpr std::size_t kMaxVocabCandidates = 4096;
// The same for a piece of one or two characters, whose gram proposes only words holding it (long
// ones too): in this many words, it is broad in the fields that hold most of them, and reading them
// all to count each field's would cost more than it saves.
constexpr std::size_t kMaxShortPieceWords = 1024;

// Adds to `out` the words holding its key that its grams propose in search_vocab_grams (the short
// words, and for a key of one or two characters the long ones too), counting each field's in
// `in_field`.
StorageResult<void> look_up_words(db::Connection& db, Lookup& out, std::array<std::size_t, 4>& in_field) {
    std::string match;
    for (const auto& token : search_gram_tokens(out.key)) {
        if (!match.empty()) match += " AND ";
        match += '"' + token + '"';
    }
    // A piece of one or two letters in too many words: broad everywhere, told by its gram's list
    // alone (reading the proposed words would read thousands of the vocabulary's rows first).
    if (count_chars(out.key) < 3) {
        auto proposals = ZUB_TRY(db.query_value<std::int64_t>(
            db::cached("SELECT count(*) FROM (SELECT rowid FROM search_vocab_grams WHERE search_vocab_grams MATCH ?1 "
                       "LIMIT ?2)"),
            match, static_cast<std::int64_t>(kMaxShortPieceWords + 1)));
        if (proposals.value_or(0) > static_cast<std::int64_t>(kMaxShortPieceWords)) {
            out.broad.fill(true);
            return {};
        }
    }
    auto words = ZUB_TRY(
        db.cached("SELECT v.id, v.word, v.title_uses, v.notes_uses, v.shared_uses, v.segment_uses FROM "
                  "search_vocab_grams g JOIN search_vocab v ON v.id = g.rowid WHERE search_vocab_grams MATCH ?1 "
                  "LIMIT ?2"));
    words.bind(1, match);
    words.bind(2, static_cast<std::int64_t>(kMaxVocabCandidates + 1));
    std::size_t proposed = 0;
    while (ZUB_TRY(words.step())) {
        if (++proposed > kMaxVocabCandidates) {
            out.broad.fill(true);
            break;
        }
        if (words.text(1).find(out.key) == std::string::npos) continue;
        Term term{words.int64(0), {words.int64(2), words.int64(3), words.int64(4), words.int64(5)}, false};
        for (std::size_t f = 0; f < 4; ++f) in_field[f] += term.uses[f] > 0 ? 1 : 0;
        if (std::ranges::any_of(term.uses, [](std::int64_t n) { return n > 0; })) out.terms.push_back(term);
        // Broad in every field: the other words change nothing.
        if (std::ranges::all_of(in_field, [](std::size_t n) { return n > kMaxTerms; })) break;
    }
    words.reset();
    return {};
}

// The FTS5 phrase of a lookup key.
std::string phrase_of(std::string_view key) {
    std::string phrase = "\"";
    for (char c : key) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
    return phrase + '"';
}

// A mark of the vocabulary; none when no text holds it (any more).
StorageResult<std::optional<Mark>> look_up_mark(db::Connection& db, std::string_view word) {
    auto mark = ZUB_TRY(
        db.cached("SELECT id, title_uses, notes_uses, shared_uses, segment_uses FROM search_vocab WHERE word = ?1"));
    mark.bind(1, word);
    std::optional<Mark> out;
    if (ZUB_TRY(mark.step())) out = Mark{mark.int64(0), {mark.int64(1), mark.int64(2), mark.int64(3), mark.int64(4)}};
    mark.reset();
    return out;
}

// The marks of the trigrams of `key` (three or more characters); one no text holds has no uses.
StorageResult<std::vector<Mark>> look_up_gram_marks(db::Connection& db, std::string_view key) {
    std::vector<Mark> out;
    for (const auto& word : search_long_gram_marks(key)) {
        out.push_back(ZUB_TRY(look_up_mark(db, word)).value_or(Mark{}));
    }
    return out;
}

// The long-word tables of the fields, in the order of kSearchWordTables.
constexpr std::string_view kLongWordTables[] = {"search_long_title", "search_long_notes", "search_long_shared",
                                                "search_long_segment"};

// Adds to `out` the long words of field `field` that hold its key (of three or more characters):
// those matching it as a phrase of trigrams in the field's long-word table (exactly the words
// holding it). Each field's table holds only its own long words, so a field that has few costs
// little whatever the other fields hold. Past kMaxLongTerms of them, the documents of the field
// holding the marks of the key's trigrams stand for them (`marked`).
StorageResult<void> look_up_long_words(db::Connection& db, Lookup& out, std::size_t field) {
    auto long_words = ZUB_TRY(db.cached("SELECT rowid FROM " + std::string(kLongWordTables[field]) + " WHERE " +
                                        std::string(kLongWordTables[field]) + " MATCH ?1"));
    long_words.bind(1, phrase_of(out.key));
    std::size_t found = 0;
    while (ZUB_TRY(long_words.step())) {
        if (++found > kMaxLongTerms) {
            out.marked[field] = true;
            for (auto& term : out.terms) {
                if (term.long_word) term.uses[field] = 0;
            }
            long_words.reset();
            return {};
        }
        auto id = long_words.int64(0);
        auto [at, fresh] = out.long_terms.try_emplace(id, out.terms.size());
        if (fresh) out.terms.push_back(Term{id, {}, true});
        out.terms[at->second].uses[field] = 1;
    }
    long_words.reset();
    return {};
}

// The vocabulary words holding `key` (folded, at most kSearchRunWindow + 1 characters): only those
// that really hold it and some document still holds are counted, field by field. The long words
// are looked up later, field by field, when a field is read (look_up_long_words).
StorageResult<Lookup> look_up(db::Connection& db, std::string key, const std::optional<Mark>& long_mark,
                              const std::optional<Mark>& any_mark) {
    Lookup out{std::move(key), {}, {}, {}, {}, {}, std::nullopt};
    std::array<std::size_t, 4> in_field{};
    ZUB_TRY_VOID(look_up_words(db, out, in_field));
    for (std::size_t f = 0; f < 4; ++f) out.broad[f] = out.broad[f] || in_field[f] > kMaxTerms;
    // No document of a field holds a long word (each would hold the mark): none to look up there.
    for (std::size_t f = 0; f < 4; ++f) out.long_read[f] = !long_mark || long_mark->uses[f] <= 0;
    // A key of one or two characters has no trigram: its grams proposed the long words too.
    if (count_chars(out.key) < 3) {
        out.long_read.fill(true);
        return out;
    }
    if (std::ranges::all_of(out.long_read, std::identity{})) return out;
    // A document of a field holding the key inside a long word holds the marks of all of its
    // trigrams (or the mark standing for any): with one of them in none, no long word of the field
    // holds the key (a few rows of the vocabulary tell it, rather than the lists of the key's
    // trigrams in the field's table).
    out.gram_marks = ZUB_TRY(look_up_gram_marks(db, out.key));
    for (std::size_t f = 0; f < 4; ++f) {
        if (std::ranges::any_of(*out.gram_marks, [f](const Mark& m) { return m.uses[f] <= 0; }) &&
            !(any_mark && any_mark->uses[f] > 0)) {
            out.long_read[f] = true;
        }
    }
    return out;
}

// The key a piece is looked up by: the piece, or its first kSearchRunWindow + 1 characters (every
// occurrence of the piece holds them, and they lie inside one word of the index).
std::string lookup_key(std::string_view piece) {
    return take_chars(piece, kSearchRunWindow + 1);
}

struct SearchedField {
    MeetingHitField field;
    std::size_t index;  // in the order of kSearchWordTables and kSearchVocabUses
    std::string_view column;
};

constexpr SearchedField kSearchedFields[] = {
    {MeetingHitField::title, 0, "title"},
    {MeetingHitField::notes, 1, "notes"},
    {MeetingHitField::shared, 2, "shared_notes"},
    {MeetingHitField::transcript, 3, "text"},
};

// How one field is read: the index query (the words of every narrow piece, ANDed), and whether
// the index can hold a hit at all.
struct FieldPlan {
    bool indexed = false;
    bool empty = false;  // a piece's words are in no document of the field: the index holds no hit
    std::vector<std::string> clauses;
};

// Most pairs of words a title query names: each is one more (short) list.
constexpr std::size_t kMaxPairTerms = 128;

FieldPlan plan_field(const std::vector<Lookup>& lookups, std::size_t field, const std::optional<Mark>& mark,
                     const std::optional<Mark>& any_mark) {
    FieldPlan plan;
    // A piece whose words (long ones too) are in no document of the field: no hit there (the long
    // words of the pieces after it were not looked up).
    if (std::ranges::any_of(lookups, [field](const Lookup& l) {
            return !l.broad[field] && l.long_read[field] && !l.marked[field] &&
                   std::ranges::none_of(l.terms, [field](const Term& t) { return t.uses[field] > 0; });
        })) {
        plan.indexed = plan.empty = true;
        return plan;
    }
    // Each narrow piece's words in this field.
    struct Clause {
        std::vector<std::int64_t> ids;
        std::string marks;  // for a marked piece: all the marks of its trigrams (an FTS5 AND), or none
        std::int64_t uses = 0;
    };
    std::vector<Clause> clauses;
    for (const auto& lookup : lookups) {
        if (lookup.broad[field]) continue;
        // A piece inside another looked-up piece adds nothing: the other's documents hold it.
        bool implied = std::ranges::any_of(lookups, [&](const Lookup& other) {
            return !other.broad[field] && &other != &lookup && other.key.size() > lookup.key.size() &&
                   other.key.find(lookup.key) != std::string::npos;
        });
        if (implied) continue;
        plan.indexed = true;
        Clause clause;
        for (const auto& term : lookup.terms) {
            if (term.uses[field] <= 0) continue;
            clause.ids.push_back(term.id);
            clause.uses += term.uses[field];
        }
        // A text holding the piece inside a long word holds the marks of all of the piece's
        // trigrams, or the mark standing for any (with neither in a document of the field, none
        // holds it so). When the rarest of them is in half the field's documents holding a long
        // word or more, those documents are read instead: one list rather than several that
        // barely narrow it.
        const auto& marks = lookup.gram_marks;
        if (lookup.marked[field] && marks) {
            bool all =
                !marks->empty() && std::ranges::all_of(*marks, [field](const Mark& m) { return m.uses[field] > 0; });
            bool any = any_mark && any_mark->uses[field] > 0;
            std::int64_t fewest = 0;
            if (all) {
                fewest =
                    std::ranges::min(*marks | std::views::transform([field](const Mark& m) { return m.uses[field]; }));
            }
            if (all && mark && fewest * 2 >= mark->uses[field]) {
                clause.ids.push_back(mark->id);
            } else {
                if (all) {
                    for (const auto& m : *marks) {
                        clause.marks += (clause.marks.empty() ? "(\"" : " AND \"") + std::to_string(m.id) + '"';
                    }
                    clause.marks += ')';
                }
                if (any) clause.ids.push_back(any_mark->id);
            }
            clause.uses += fewest + (any ? any_mark->uses[field] : 0);
        }
        if (clause.ids.empty() && clause.marks.empty()) plan.empty = true;
        clauses.push_back(std::move(clause));
    }
    if (plan.empty || clauses.empty()) return plan;
    auto ids_of = [](const std::vector<std::int64_t>& ids) {
        std::string out;
        for (auto id : ids) out += (out.empty() ? "\"" : " OR \"") + std::to_string(id) + '"';
        return "(" + out + ")";
    };
    auto any_of = [&](const Clause& clause) {
        if (clause.marks.empty()) return ids_of(clause.ids);
        if (clause.ids.empty()) return clause.marks;
        return "(" + ids_of(clause.ids) + " OR " + clause.marks + ")";
    };
    std::vector<std::string> parts;
    if (field == 0 && clauses.size() >= 2) {
        // A title holding both of the two most used pieces holds a pair of their words (or one
        // word holding both), unless it is long (a title holding a long word holds its marks too,
        // so it is long when a piece is read through them).
        std::ranges::sort(clauses, [](const Clause& a, const Clause& b) { return a.uses > b.uses; });
        const auto& a = clauses[0].ids;
        const auto& b = clauses[1].ids;
        if (a.size() * b.size() <= kMaxPairTerms && clauses[0].marks.empty() && clauses[1].marks.empty()) {
            std::string pairs;
            auto add = [&](const std::string& token) { pairs += (pairs.empty() ? "\"" : " OR \"") + token + '"'; };
            for (auto x : a) {
                for (auto y : b) {
                    if (x == y) {
                        add(std::to_string(x));
                    } else {
                        add(std::to_string(std::min(x, y)) + 'x' + std::to_string(std::max(x, y)));
                    }
                }
            }
            parts.push_back("(" + pairs + " OR (\"long\" AND " + ids_of(a) + " AND " + ids_of(b) + "))");
            clauses.erase(clauses.begin(), clauses.begin() + 2);
        }
    }
    for (const auto& clause : clauses) parts.push_back(any_of(clause));
    plan.clauses = std::move(parts);
    return plan;
}

// How a table's row ids are made: their start bucket, the start bucket of a meeting's start, and
// the last row id of a bucket.
struct RowLayout {
    std::int64_t (*bucket_of)(std::int64_t rowid);
    std::int64_t (*bucket_of_start)(std::int64_t started_at_ms);
    std::int64_t (*last_row_of)(std::int64_t bucket);
};
constexpr RowLayout kMeetingRows{search_meeting_bucket_of, search_meeting_bucket_of_start, search_last_meeting_rowid};
constexpr RowLayout kSegmentRows{search_bucket_of, search_bucket_of_start, search_last_segment_rowid};

// The longest a hold of the search waits for the calls that came while it held the lock.
constexpr std::chrono::milliseconds kLetInAtMost{50};

// One hold of the lock for the search: the calls waiting for it go first (a search takes it many
// times in a row).
template <class F>
auto hold(Store& store, F&& fn) {
    store.make_way(kLetInAtMost);
    return store.with(std::forward<F>(fn));
}

// What one field's read may skip. Hits of a meeting start bucket past `last_bucket` (none: no such
// bound) cannot reach the answer; once `wanted` hits of meetings not in `known` are found, later
// ones cannot either.
struct ReadBound {
    std::optional<std::int64_t> last_bucket;
    const std::unordered_set<std::string>* known = nullptr;
    std::size_t wanted = 0;
};

// Work one hold of the lock does before the read lets others in: a row or candidate checked counts
// one, and its text one more per this many bytes; and at most this long (rows read from the disk
// take longer). A few milliseconds: a read that must check many rows (a common short word where few
// rows hold it, the part of a database the background fill has not indexed yet) takes the lock
// many times, and the app's other work goes on in between.
constexpr std::int64_t kWorkPerHold = 4000;
constexpr std::int64_t kBytesPerWork = 512;
constexpr std::chrono::milliseconds kTimePerHold{20};

// What one hold has done so far.
class HoldWork {
public:
    /// Counts a row or candidate with the bytes of its text; true once the hold has done its part.
    bool add(std::size_t bytes) {
        work_ += 1 + static_cast<std::int64_t>(bytes) / kBytesPerWork;
        return spent();
    }
    bool spent() const { return work_ >= kWorkPerHold || std::chrono::steady_clock::now() - start_ >= kTimePerHold; }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::int64_t work_ = 0;
};

// Reads one field's hits: the newest `limit` meetings whose text holds every word (for the
// transcript: one segment holding them all, the newest such segment), newest first, ties by
// meeting id descending, or as far as `bound` allows. The index's candidates come first (the
// meetings it holds, read in its own order, newest start bucket first), then, where it does not
// reach, a scan of the rows newest first; both check every row with holds_every_word.
class FieldReader {
public:
    FieldReader(Store& store, const SearchedField& searched, const std::vector<Word>& words, std::uint32_t limit,
                const ReadBound& bound, const MeetingSearchCoverage& coverage)
        : store_(store), searched_(searched), words_(words), limit_(limit), bound_(bound), coverage_(coverage) {}

    /// Reads the index's candidates of the documents holding every clause (only meetings the index
    /// held at the lookup). Answers whether the page is full (nothing older can reach it).
    StorageResult<bool> read_index(const std::vector<std::string>& clauses) {
        IndexWalk walk{.table = std::string(kSearchWordTables[searched_.index]),
                       .match = {},
                       .clauses = clauses,
                       .stop_after = bound_.last_bucket,
                       .bounded = std::nullopt};
        for (const auto& clause : clauses) walk.match += (walk.match.empty() ? "" : " AND ") + clause;
        for (;;) {
            auto part = ZUB_TRY(hold(store_, [&](db::Connection& db) { return walk_part(db, walk); }));
            // Past the bucket where the page filled (or past the bound): nothing older can reach it.
            if (part == Walk::full) return true;
            if (part == Walk::done) return full();
        }
    }

    /// Scans the meetings older than `below` (all when none), newest first, as far as the page
    /// needs.
    StorageResult<void> scan(std::optional<MeetingSearchCoverage::Mark> below) {
        for (;;) {
            auto done = ZUB_TRY(hold(store_, [&](db::Connection& db) -> StorageResult<bool> {
                auto tx = ZUB_TRY(db.begin(db::TxLock::deferred));
                auto done = transcript() ? scan_transcripts(db, below) : scan_meetings(db, below);
                if (!done) return std::unexpected(done.error());
                ZUB_TRY_VOID(tx.commit());
                return *done;
            }));
            if (done) return {};
        }
    }

    /// The hits found, in order and cut to the page, with their excerpts.
    void take(std::string_view first_word, std::vector<MeetingHit>& hits) {
        std::ranges::stable_sort(found_, [](const Found& a, const Found& b) {
            if (a.hit.startedAtMs != b.hit.startedAtMs) return a.hit.startedAtMs > b.hit.startedAtMs;
            return a.hit.id > b.hit.id;
        });
        if (found_.size() > limit_) found_.resize(limit_);
        for (auto& f : found_) {
            if (searched_.field != MeetingHitField::title) f.hit.snippet = meeting_excerpt(f.text, first_word);
            hits.push_back(std::move(f.hit));
        }
    }

private:
    struct Found {
        MeetingHit hit;
        std::string text;
    };

    // Where a walk through the index's candidates is, between holds of the lock.
    struct IndexWalk {
        std::string table;
        std::string match;
        const std::vector<std::string>& clauses;
        std::optional<std::int64_t> stop_after;  // the last start bucket that can reach the page
        std::int64_t oldest = std::numeric_limits<std::int64_t>::min();  // start bucket of the oldest hit
        std::int64_t after = std::numeric_limits<std::int64_t>::min();   // the last candidate read
        // Under a bound the clauses' rows up to it are read one clause at a time and intersected
        // here: FTS5 stops a single list at the bound, but walks an AND of lists that meet nowhere
        // past it to their ends before it finds that nothing is left.
        std::optional<std::vector<std::int64_t>> bounded;
        std::size_t next_bounded = 0;
    };
    enum class Walk { spent, done, full };

    const RowLayout& layout() const { return transcript() ? kSegmentRows : kMeetingRows; }

    // The meeting and the field's text of a candidate row id.
    std::string lookup_sql() const {
        if (transcript()) {
            return "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM transcript_segments s JOIN "
                   "meetings m ON m.id = s.meeting_id WHERE s.id = ?1";
        }
        return "SELECT m.id, m.title, m.started_at_ms, m.project_id, m." + std::string(searched_.column) +
               " FROM search_words_keys k JOIN meetings m ON m.id = k.meeting_id WHERE k.num = ?1";
    }

    // One hold's part of the walk, in one read transaction for the walk and the lookups.
    StorageResult<Walk> walk_part(db::Connection& db, IndexWalk& w) {
        auto tx = ZUB_TRY(db.begin(db::TxLock::deferred));
        if (bound_.last_bucket && !w.bounded) {
            w.bounded = ZUB_TRY(rows_up_to(db, w.table, w.clauses, layout().last_row_of(*bound_.last_bucket)));
        }
        std::optional<db::Statement> candidates;
        if (!w.bounded) {
            candidates = ZUB_TRY(db.cached("SELECT rowid FROM " + w.table + " WHERE " + w.table +
                                           " MATCH ?1 AND rowid > ?2 ORDER BY rowid"));
            candidates->bind(1, w.match);
            candidates->bind(2, w.after);
        }
        auto lookup = ZUB_TRY(db.cached(lookup_sql()));
        HoldWork work;
        auto result = Walk::done;
        for (;;) {
            if (w.bounded ? w.next_bounded >= w.bounded->size() : !ZUB_TRY(candidates->step())) break;
            auto rowid = w.bounded ? (*w.bounded)[w.next_bounded++] : candidates->int64(0);
            w.after = rowid;
            if (w.stop_after && layout().bucket_of(rowid) > *w.stop_after) {
                result = Walk::full;
                break;
            }
            auto checked = ZUB_TRY(check_candidate(lookup, rowid, w));
            if (work.add(checked)) {
                result = Walk::spent;
                break;
            }
        }
        lookup.reset();
        if (candidates) candidates->reset();
        ZUB_TRY_VOID(tx.commit());
        return result;
    }

    // Looks a candidate up and takes it when its text holds every word; answers the bytes checked.
    StorageResult<std::size_t> check_candidate(db::Statement& lookup, std::int64_t rowid, IndexWalk& w) {
        lookup.reset();
        lookup.bind(1, transcript() ? search_ref_of(rowid) : rowid);
        if (!ZUB_TRY(lookup.step())) return std::size_t{0};
        auto [id, title, started, project, text] =
            ZUB_TRY((lookup.row<std::string, std::string, std::int64_t, std::optional<std::string>, std::string>()));
        auto checked = text.size();
        // A meeting the fill indexed after the lookup is the scan's (its words may be newer than the
        // lookup).
        if (!coverage_.holds(started, id) || !holds_every_word(text, words_)) return checked;
        auto bucket = layout().bucket_of_start(started);
        if (add(std::move(id), std::move(title), started, std::move(project), std::move(text))) {
            w.oldest = std::max(w.oldest, bucket);
        }
        if (full() && (!w.stop_after || w.oldest < *w.stop_after)) w.stop_after = w.oldest;
        return checked;
    }

    bool transcript() const { return searched_.field == MeetingHitField::transcript; }

    // The rows of `table` up to `last` that hold every clause, in order.
    static StorageResult<std::vector<std::int64_t>> rows_up_to(db::Connection& db, const std::string& table,
                                                               const std::vector<std::string>& clauses,
                                                               std::int64_t last) {
        std::vector<std::int64_t> rows;
        bool first = true;
        for (const auto& clause : clauses) {
            auto st = ZUB_TRY(db.cached("SELECT rowid FROM " + table + " WHERE " + table +
                                        " MATCH ?1 AND rowid <= ?2 ORDER BY rowid"));
            st.bind(1, clause);
            st.bind(2, last);
            std::vector<std::int64_t> these;
            while (ZUB_TRY(st.step())) {
                auto row = st.int64(0);
                if (first || std::ranges::binary_search(rows, row)) these.push_back(row);
            }
            rows = std::move(these);
            first = false;
            if (rows.empty()) break;
        }
        return rows;
    }

    bool full() const { return found_.size() >= limit_ || (bound_.known && new_meetings_ >= bound_.wanted); }

    // Whether a row of this start lies past the bound on start buckets (it and all older rows
    // cannot reach the answer).
    bool past_bound(std::int64_t started) const {
        return bound_.last_bucket && search_meeting_bucket_of_start(started) > *bound_.last_bucket;
    }

    // Takes a hit; true when it is a new meeting. A later hit of a meeting already found is a newer
    // segment of it (the index gives a meeting's segments in id order): it stands for the meeting.
    bool add(std::string id, std::string title, std::int64_t started, std::optional<std::string> project,
             std::string text) {
        if (auto at = seen_.find(id); at != seen_.end()) {
            found_[at->second].text = std::move(text);
            return false;
        }
        if (bound_.known && !bound_.known->contains(id)) ++new_meetings_;
        seen_.emplace(id, found_.size());
        found_.push_back(
            Found{MeetingHit{std::move(id), std::move(title), started, std::move(project), searched_.field, {}},
                  std::move(text)});
        return true;
    }

    // The next meetings below `below` in (started_at_ms, id) order, newest first: their id and
    // start, then `columns`.
    static StorageResult<db::Statement> next_meetings(db::Connection& db, std::string_view columns,
                                                      const std::optional<MeetingSearchCoverage::Mark>& below) {
        auto st = ZUB_TRY(db.cached("SELECT id, started_at_ms" + std::string(columns) + " FROM meetings" +
                                    (below ? " WHERE (started_at_ms, id) < (?1, ?2)" : "") +
                                    " ORDER BY started_at_ms DESC, id DESC"));
        if (below) {
            st.bind(1, below->started_at_ms);
            st.bind(2, below->id);
        }
        return st;
    }

    // One hold's part of the scan of a meeting column; true when the scan is over. A row's columns
    // are copied only when it is a hit.
    StorageResult<bool> scan_meetings(db::Connection& db, std::optional<MeetingSearchCoverage::Mark>& below) {
        auto rows = ZUB_TRY(next_meetings(db, ", title, project_id, " + std::string(searched_.column), below));
        HoldWork work;
        while (ZUB_TRY(rows.step())) {
            auto started = ZUB_TRY(rows.get<std::int64_t>(1));
            if (past_bound(started)) return true;
            below = MeetingSearchCoverage::Mark{started, ZUB_TRY(rows.get<std::string>(0))};
            auto text = text_at(rows, 4);
            if (text && holds_every_word(*text, words_)) {
                auto [id, at, title, project, column] = ZUB_TRY(
                    (rows.row<std::string, std::int64_t, std::string, std::optional<std::string>, std::string>()));
                add(std::move(id), std::move(title), at, std::move(project), std::move(column));
                if (full()) return true;
            }
            if (work.add(text ? text->size() : 0)) return false;
        }
        return true;
    }

    // One hold's part of the scan of the transcripts, a meeting at a time (its hit is its newest
    // segment holding every word: the segments are read in the order of the meeting's index, without
    // sorting them, and one older than a hit already found is not checked); true when the scan is
    // over. The meetings are read from their index of starts alone, a hit's title and project then.
    StorageResult<bool> scan_transcripts(db::Connection& db, std::optional<MeetingSearchCoverage::Mark>& below) {
        auto rows = ZUB_TRY(next_meetings(db, "", below));
        auto segments = ZUB_TRY(db.cached("SELECT id, text FROM transcript_segments WHERE meeting_id = ?1"));
        HoldWork work;
        while (ZUB_TRY(rows.step())) {
            auto started = ZUB_TRY(rows.get<std::int64_t>(1));
            if (past_bound(started)) return true;
            below = MeetingSearchCoverage::Mark{started, ZUB_TRY(rows.get<std::string>(0))};
            segments.reset();
            segments.bind(1, below->id);
            std::optional<std::int64_t> newest;
            std::string hit;
            while (ZUB_TRY(segments.step())) {
                auto text = text_at(segments, 1);
                if (!text) continue;
                (void)work.add(text->size());
                auto segment = segments.int64(0);
                if ((newest && segment < *newest) || !holds_every_word(*text, words_)) continue;
                newest = segment;
                hit.assign(*text);
            }
            segments.reset();
            if (newest) {
                auto meeting = ZUB_TRY(db.cached("SELECT title, project_id FROM meetings WHERE id = ?1"));
                meeting.bind(1, below->id);
                if (ZUB_TRY(meeting.step())) {
                    auto [title, project] = ZUB_TRY((meeting.row<std::string, std::optional<std::string>>()));
                    meeting.reset();
                    add(below->id, std::move(title), started, std::move(project), std::move(hit));
                    if (full()) return true;
                }
                meeting.reset();
            }
            if (work.add(0)) return false;
        }
        return true;
    }

    Store& store_;
    const SearchedField& searched_;
    const std::vector<Word>& words_;
    std::uint32_t limit_;
    const ReadBound& bound_;
    const MeetingSearchCoverage& coverage_;
    std::vector<Found> found_;
    std::unordered_map<std::string, std::size_t> seen_;
    std::size_t new_meetings_ = 0;
};

// What the search knows before it reads a field: how far the index reaches and what its vocabulary
// says of each piece of the words.
struct Prepared {
    MeetingSearchCoverage coverage;
    std::vector<Lookup> lookups;
    std::optional<Mark> long_mark;
    std::optional<Mark> any_mark;      // kSearchAnyGramMark: the texts holding too many trigram marks
    bool segments_past_index = false;  // a segment id is past what the index's row ids hold
};

StorageResult<Prepared> prepare(Store& store, const std::vector<Word>& words) {
    return hold(store, [&](db::Connection& db) -> StorageResult<Prepared> {
        auto tx = ZUB_TRY(db.begin(db::TxLock::deferred));
        Prepared out;
        out.coverage = ZUB_TRY(meeting_search_index_coverage(db));
        if (out.coverage.complete || out.coverage.through) {
            // The marks tell of the long words, which a key of one or two characters finds through
            // its grams: they are read only for a longer key.
            auto has_trigrams = [](const Word& word) {
                return std::ranges::any_of(word.pieces,
                                           [](const std::string& piece) { return count_chars(piece) >= 3; });
            };
            if (std::ranges::any_of(words, has_trigrams)) {
                out.long_mark = ZUB_TRY(look_up_mark(db, kSearchLongMark));
                out.any_mark = ZUB_TRY(look_up_mark(db, kSearchAnyGramMark));
            }
            for (const auto& word : words) {
                for (const auto& piece : word.pieces) {
                    auto key = lookup_key(piece);
                    if (std::ranges::any_of(out.lookups, [&](const Lookup& l) { return l.key == key; })) continue;
                    out.lookups.push_back(ZUB_TRY(look_up(db, std::move(key), out.long_mark, out.any_mark)));
                }
            }
            auto top = ZUB_TRY(
                db.query_value<std::optional<std::int64_t>>(db::cached("SELECT max(id) FROM transcript_segments")));
            out.segments_past_index = top && *top && **top >= kSearchIndexedIdLimit;
        }
        ZUB_TRY_VOID(tx.commit());
        return out;
    });
}

// Completes the lookups with the long words of `field`, in one hold: the pieces with the fewest
// words in the field first, and none once a piece is in no document of the field (the field then
// holds no hit, whatever the other pieces are in). A field where no document holds a long word has
// none waiting (look_up settled it with the mark).
StorageResult<void> look_up_long_words_of(Store& store, std::vector<Lookup>& lookups, std::size_t field) {
    auto waiting = [field](const Lookup& l) { return !l.broad[field] && !l.long_read[field]; };
    if (std::ranges::none_of(lookups, waiting)) return {};
    auto words_in_field = [field](const Lookup& l) {
        return std::ranges::count_if(l.terms, [field](const Term& t) { return t.uses[field] > 0; }) +
               (l.marked[field] ? 1 : 0);
    };
    // Each piece's count of words taken once (a piece may have thousands of them).
    std::vector<std::pair<std::ptrdiff_t, Lookup*>> order;
    for (auto& lookup : lookups) order.emplace_back(words_in_field(lookup), &lookup);
    std::ranges::stable_sort(order, {}, [](const auto& entry) { return entry.first; });
    auto uses_in_field = [field](const Lookup& l) {
        std::int64_t uses = 0;
        for (const auto& t : l.terms) uses += std::max<std::int64_t>(t.uses[field], 0);
        return uses;
    };
    return hold(store, [&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin(db::TxLock::deferred));
        bool few = false;
        for (auto* lookup : order | std::views::values) {
            // Once a piece is in few documents of the field (its words and long words all read),
            // the pieces after it are checked on those documents alone, as a broad piece is: their
            // lists and long words would cost more than the candidates they could strike out.
            if (few) {
                // (One whose words, long ones too, are known to be in no document leaves no hit.)
                if (!lookup->broad[field] && lookup->long_read[field] && words_in_field(*lookup) == 0) break;
                lookup->broad[field] = true;
                continue;
            }
            if (waiting(*lookup)) {
                ZUB_TRY_VOID(look_up_long_words(db, *lookup, field));
                lookup->long_read[field] = true;
            }
            if (lookup->broad[field] || !lookup->long_read[field]) continue;
            if (words_in_field(*lookup) == 0) break;
            few = !lookup->marked[field] && uses_in_field(*lookup) <= kFewDocuments;
        }
        return tx.commit();
    });
}

// Reads one field as far as `bound` allows and adds its hits to `hits`.
StorageResult<void> read_field(Store& store, const SearchedField& searched, const std::vector<Word>& words,
                               Prepared& prepared, std::uint32_t limit, const ReadBound& bound,
                               std::string_view first_word, std::vector<MeetingHit>& hits) {
    ZUB_TRY_VOID(look_up_long_words_of(store, prepared.lookups, searched.index));
    auto plan = plan_field(prepared.lookups, searched.index, prepared.long_mark, prepared.any_mark);
    const auto& coverage = prepared.coverage;
    // Segment ids past what the index's row ids hold: the transcript is read by its scan.
    bool scan_all = !plan.indexed || (searched.field == MeetingHitField::transcript && prepared.segments_past_index);
    FieldReader reader(store, searched, words, limit, bound, coverage);
    if (scan_all) {
        ZUB_TRY_VOID(reader.scan(std::nullopt));
    } else {
        bool full = false;
        if (!plan.empty && (coverage.complete || coverage.through)) full = ZUB_TRY(reader.read_index(plan.clauses));
        // The meetings the index does not hold yet (a database from before it, being filled):
        // older than every meeting it holds, so read after them.
        if (!full && !coverage.complete) ZUB_TRY_VOID(reader.scan(coverage.through));
    }
    reader.take(first_word, hits);
    return {};
}

}  // namespace

std::string search_pattern(std::string_view escaped_word) {
    auto lower = to_lower_unicode(escaped_word).value_or(words::lower(escaped_word));
    return "%" + fold_accents(lower) + "%";
}

StorageResult<std::vector<MeetingHit>> search_meeting_texts(Store& store, std::string_view query, std::uint32_t limit) {
    auto escaped = search_words(query);
    if (escaped.empty()) return std::vector<MeetingHit>{};
    std::vector<Word> words;
    for (const auto& word : escaped) words.push_back(word_of(word));
    const auto& first_word = escaped.front();
    auto prepared = ZUB_TRY(prepare(store, words));
    if (limit == 0) return std::vector<MeetingHit>{};

    // A field is read only as far as its hits can still reach the answer: title hits come first in
    // it, then notes and shared-notes hits newest first, then transcript hits, one per meeting,
    // `limit` in all.
    std::vector<MeetingHit> hits;
    const auto& [title, notes, shared, transcript] = kSearchedFields;
    auto read = [&](const SearchedField& searched, const ReadBound& bound) {
        return read_field(store, searched, words, prepared, limit, bound, first_word, hits);
    };
    ZUB_TRY_VOID(read(title, {}));
    // A full page of title hits is the answer.
    if (hits.size() >= limit) return merge_meeting_hits(std::move(hits), limit);
    std::unordered_set<std::string> known;
    for (const auto& hit : hits) known.insert(hit.id);
    auto titles = hits.size();
    ZUB_TRY_VOID(read(notes, {}));
    // The notes hits of meetings without a title hit come next, newest first; when they fill the
    // page, a shared-notes hit older than the last of them is cut (at the same start it comes after
    // it), so the shared notes are read only down to that start.
    ReadBound shared_bound;
    std::size_t more_notes = 0;
    for (auto i = titles; i < hits.size(); ++i) {
        if (known.contains(hits[i].id)) continue;
        if (++more_notes == limit - titles) {
            shared_bound.last_bucket = search_meeting_bucket_of_start(hits[i].startedAtMs);
            break;
        }
    }
    ZUB_TRY_VOID(read(shared, shared_bound));
    for (auto i = titles; i < hits.size(); ++i) known.insert(hits[i].id);
    // One hit per meeting: a page of meetings with a hit of a higher rank leaves no place for a
    // transcript hit, and once the places left are taken by meetings without such a hit, older
    // transcript hits are cut.
    if (known.size() >= limit) return merge_meeting_hits(std::move(hits), limit);
    ZUB_TRY_VOID(read(transcript, ReadBound{std::nullopt, &known, limit - known.size()}));
    return merge_meeting_hits(std::move(hits), limit);
}

}  // namespace zub

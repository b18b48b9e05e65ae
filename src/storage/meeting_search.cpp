// The statements of the meeting search: one per field, each under its own hold of the lock.
#include <algorithm>
#include <iterator>
#include <limits>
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

struct FieldStatement {
    MeetingHitField field;
    std::string_view column;
};

constexpr FieldStatement kMeetingFields[] = {
    {MeetingHitField::title, "title"},
    {MeetingHitField::notes, "notes"},
    {MeetingHitField::shared, "shared_notes"},
};

// Runs one statement whose columns are id, title, started_at_ms, project_id and the matched text,
// and turns each row into a hit of `field`.
StorageResult<void> read_hits(db::Connection& db, const std::string& sql, const std::vector<std::string>& patterns,
                              std::uint32_t limit, MeetingHitField field, std::string_view first_word,
                              std::vector<MeetingHit>& hits) {
    auto st = ZUB_TRY(db.cached(sql));
    int index = 0;
    for (const auto& pattern : patterns) st.bind(++index, pattern);
    st.bind(++index, static_cast<std::int64_t>(limit));
    while (ZUB_TRY(st.step())) {
        auto [id, title, started, project, text] =
            ZUB_TRY((st.row<std::string, std::string, std::int64_t, std::optional<std::string>, std::string>()));
        auto snippet = field == MeetingHitField::title ? std::string() : meeting_excerpt(text, first_word);
        hits.push_back(
            MeetingHit{std::move(id), std::move(title), started, std::move(project), field, std::move(snippet)});
    }
    return {};
}

// How many of the newest meetings the transcript scan reads one by one before it reads every
// segment at once instead.
constexpr int kNewestScanMeetings = 1000;

// The transcript statements of the scan. Both answer the meetings with a segment holding every
// word, newest first (equal start times newest id first, as the index answers them), each with
// its newest such segment. The first reads the newest meetings one by one through meetings_keyset
// and stops once `limit` are found, which is what a common short word needs; it only looks at the
// kNewestScanMeetings newest meetings (and those as new as the last of them). When they do not
// fill the page, the second groups every matching segment by meeting: one pass over the segments,
// cheaper than a lookup per meeting when most meetings have to be read anyway.
std::string newest_transcripts_sql(std::size_t word_count) {
    return "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM meetings m "
           "JOIN transcript_segments s ON s.id = (SELECT max(s2.id) FROM transcript_segments s2 "
           "WHERE s2.meeting_id = m.id AND " +
           condicoes_like_sem_acento("s2.text", word_count) +
           ") WHERE m.started_at_ms >= coalesce((SELECT started_at_ms FROM meetings "
           "ORDER BY started_at_ms DESC, id DESC LIMIT 1 OFFSET " +
           std::to_string(kNewestScanMeetings - 1) +
           "), -9223372036854775808) ORDER BY m.started_at_ms DESC, m.id DESC LIMIT ?";
}

std::string all_transcripts_sql(std::size_t word_count) {
    // With max() the other columns come from the row holding the largest id.
    return "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text, max(s.id) FROM transcript_segments s "
           "JOIN meetings m ON m.id = s.meeting_id WHERE " +
           condicoes_like_sem_acento("s.text", word_count) +
           " GROUP BY m.id ORDER BY m.started_at_ms DESC, m.id DESC LIMIT ?";
}

StorageResult<void> read_transcript_scan(db::Connection& db, const std::vector<std::string>& patterns,
                                         std::uint32_t limit, std::string_view first_word,
                                         std::vector<MeetingHit>& hits) {
    std::vector<MeetingHit> newest;
    ZUB_TRY_VOID(read_hits(db, newest_transcripts_sql(patterns.size()), patterns, limit, MeetingHitField::transcript,
                           first_word, newest));
    // The first statement read every meeting when there are no more than it looks at.
    auto more = ZUB_TRY(db.query_value<std::int64_t>(
        db::cached("SELECT 1 FROM meetings LIMIT 1 OFFSET " + std::to_string(kNewestScanMeetings))));
    if (newest.size() < limit && more) {
        return read_hits(db, all_transcripts_sql(patterns.size()), patterns, limit, MeetingHitField::transcript,
                         first_word, hits);
    }
    hits.insert(hits.end(), std::make_move_iterator(newest.begin()), std::make_move_iterator(newest.end()));
    return {};
}

struct IndexedField {
    MeetingHitField field;
    std::string_view table;
    std::string_view column;
};

constexpr IndexedField kIndexedFields[] = {
    {MeetingHitField::title, "search_grams_title", "title"},
    {MeetingHitField::notes, "search_grams_notes", "notes"},
    {MeetingHitField::shared, "search_grams_shared", "shared_notes"},
};

// The word a LIKE-escaped word stands for, folded like the stored text.
std::string folded_needle(std::string_view escaped_word) {
    std::string plain;
    for (std::size_t i = 0; i < escaped_word.size(); ++i) {
        if (escaped_word[i] == '\\' && i + 1 < escaped_word.size()) ++i;
        plain.push_back(escaped_word[i]);
    }
    return search_fold(plain);
}

// Each word's tokens in the index (the word itself up to three characters, else some of its
// trigrams): a document holding the word holds every one of them.
std::vector<std::vector<std::string>> word_tokens(const std::vector<std::string>& needles) {
    std::vector<std::vector<std::string>> out;
    for (const auto& needle : needles) {
        auto tokens = search_gram_tokens(needle);
        if (!tokens.empty()) out.push_back(std::move(tokens));
    }
    return out;
}

bool holds_every_needle(std::string_view text, const std::vector<std::string>& needles) {
    auto folded = search_fold(text);
    return std::ranges::all_of(needles, [&](const std::string& n) { return folded.find(n) != std::string::npos; });
}

// How many of a token's newest transcript rows are read to judge how common it is.
constexpr int kSampleRows = 32;

// How common `token` is in the transcript, judged from its newest kSampleRows rows there: fewer
// rows, or the same rows spread over more start buckets, is rarer (a smaller key).
StorageResult<std::pair<int, std::int64_t>> token_commonness(db::Connection& db, const std::string& token) {
    auto st = ZUB_TRY(
        db.cached("SELECT rowid FROM search_grams_segment WHERE search_grams_segment MATCH ?1 ORDER BY rowid LIMIT " +
                  std::to_string(kSampleRows)));
    st.bind(1, '"' + token + '"');
    int rows = 0;
    std::int64_t first = 0;
    std::int64_t last = 0;
    while (ZUB_TRY(st.step())) {
        last = search_bucket_of(st.int64(0));
        if (rows++ == 0) first = last;
    }
    return std::pair{rows, first - last};
}

// Tokens a word is looked up by: the rarest of its tokens. A field that finds no or few hits walks
// the row lists of every token the query names to their ends, so each token costs such a walk;
// but the more tokens a candidate must hold, the fewer candidates there are to check against the
// text, and a word of common trigrams that no text holds is usually refused by its rarest ones.
constexpr std::size_t kTokensPerWord = 3;

// The index query: each word's kTokensPerWord rarest tokens (each once). How common a token is is
// judged once, in the transcript (the most text, so the best sample of the language), and the
// choice serves every field.
StorageResult<std::vector<std::string>> index_match(db::Connection& db,
                                                    const std::vector<std::vector<std::string>>& words) {
    auto tx = ZUB_TRY(db.begin(db::TxLock::deferred));
    std::vector<std::string> picked;
    for (const auto& tokens : words) {
        std::vector<std::pair<std::pair<int, std::int64_t>, std::size_t>> ranked;
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            auto key = tokens.size() <= kTokensPerWord ? std::pair<int, std::int64_t>{}
                                                       : ZUB_TRY(token_commonness(db, tokens[i]));
            ranked.emplace_back(key, i);
        }
        std::ranges::stable_sort(ranked);
        for (std::size_t k = 0; k < ranked.size() && k < kTokensPerWord; ++k) {
            const auto& token = tokens[ranked[k].second];
            if (std::ranges::find(picked, token) == picked.end()) picked.push_back(token);
        }
    }
    ZUB_TRY_VOID(tx.commit());
    return picked;
}

// Most candidates of one field's read found not to hold the words: past these, the field's read
// stops with the hits it has. A word whose every token is common and keeps company with the
// others in many texts without being in them (pieces of two frequent words, say) would otherwise
// have its read check every such text against the words.
constexpr std::size_t kMaxFalseCandidates = 250;

// The rows of an index table holding every token of a query, in row id order, up to row id `last`
// when given: one full-text query with every token ANDed (it skips through long lists by their own
// index). Its walk stops at the first row past `last` that holds them all; when none does, it reads
// the lists to their ends (skipping), which costs what the unbounded walk of a rare query costs.
class Candidates {
public:
    static StorageResult<Candidates> open(db::Connection& db, std::string_view table,
                                          const std::vector<std::string>& tokens, std::optional<std::int64_t> last) {
        std::string t(table);
        std::string match;
        for (const auto& token : tokens) {
            if (!match.empty()) match += " AND ";
            match += '"' + token + '"';
        }
        auto st = ZUB_TRY(db.cached("SELECT rowid FROM " + t + " WHERE " + t + " MATCH ?1" +
                                    (last ? " AND rowid <= ?2" : "") + " ORDER BY rowid"));
        st.bind(1, match);
        if (last) st.bind(2, *last);
        return Candidates(std::move(st));
    }

    /// The next row holding every token; none once there is no more.
    StorageResult<std::optional<std::int64_t>> next() {
        if (done_ || !ZUB_TRY(rows_.step())) {
            done_ = true;
            return std::optional<std::int64_t>{};
        }
        return std::optional<std::int64_t>{rows_.int64(0)};
    }

private:
    explicit Candidates(db::Statement rows) : rows_(std::move(rows)) {}

    db::Statement rows_;
    bool done_ = false;
};

// How a table's row ids are made: their start bucket, the start bucket of a meeting's start, and
// what the lookup statement takes (the meeting's row id itself, or the segment id).
struct RowLayout {
    std::int64_t (*bucket_of)(std::int64_t rowid);
    std::int64_t (*bucket_of_start)(std::int64_t started_at_ms);
    std::int64_t (*ref_of)(std::int64_t rowid);
    std::int64_t (*last_row_of)(std::int64_t bucket);
};
constexpr RowLayout kMeetingRows{search_meeting_bucket_of, search_meeting_bucket_of_start,
                                 [](std::int64_t rowid) { return rowid; },
                                 [](std::int64_t bucket) { return ((bucket + 1) << kSearchMeetingSlotBits) - 1; }};
constexpr RowLayout kSegmentRows{search_bucket_of, search_bucket_of_start, search_ref_of,
                                 [](std::int64_t bucket) -> std::int64_t { return (bucket << 32) | 0xFFFFFFFFll; }};

// What one field's read may skip. Hits older than the start bucket `last_bucket` (a row id
// bucket; none: no such bound) cannot reach the answer; once `wanted` hits of meetings not in
// `known` are found (their start bucket read to its end), later ones cannot either.
struct ReadBound {
    std::optional<std::int64_t> last_bucket;
    const std::unordered_set<std::string>* known = nullptr;
    std::size_t wanted = 0;
};

// Reads the index of one field in its own order (newest first) and answers its hits as the field's
// scan would: the newest `limit` meetings whose text holds every word (for the transcript, one
// segment holding them all, the newest such segment), newest first, ties by meeting id descending
// (or the first of them, as far as `bound` allows). Candidates are checked against the stored
// text, so the index only has to propose a superset. Once the page is full, reading stops at the
// first candidate of a start bucket older than every hit found: a row id's bucket is never older
// than its meeting's start, so that candidate and all after it are older than those hits. Reading
// also stops after kMaxFalseCandidates candidates that do not hold the words.
StorageResult<void> read_indexed_hits(db::Connection& db, std::string_view table, const RowLayout& layout,
                                      std::string_view lookup_sql, const std::vector<std::string>& tokens,
                                      const std::vector<std::string>& needles, std::uint32_t limit,
                                      const ReadBound& bound, MeetingHitField field, std::string_view first_word,
                                      std::vector<MeetingHit>& hits) {
    // One read transaction for the walk and the lookups, instead of one per statement.
    auto tx = ZUB_TRY(db.begin(db::TxLock::deferred));
    // Rows of a start bucket past the bound cannot reach the answer: not read at all.
    std::optional<std::int64_t> last_row;
    if (bound.last_bucket) last_row = layout.last_row_of(*bound.last_bucket);
    auto candidates = ZUB_TRY(Candidates::open(db, table, tokens, last_row));
    auto lookup = ZUB_TRY(db.cached(lookup_sql));
    struct Found {
        MeetingHit hit;
        std::string text;
    };
    std::vector<Found> found;
    // Where each meeting's hit is in `found`. A meeting's segments share its start bucket and come
    // in id order within it, so a later matching segment of a meeting found already is a newer one:
    // it stands for the meeting instead (the newest matching segment, as the scan picks it).
    std::unordered_map<std::string, std::size_t> seen;
    std::size_t new_meetings = 0;
    std::optional<std::int64_t> stop_after = bound.last_bucket;
    // The start bucket of the oldest hit found.
    std::int64_t oldest = std::numeric_limits<std::int64_t>::min();
    std::size_t false_candidates = 0;
    while (auto next = ZUB_TRY(candidates.next())) {
        auto rowid = *next;
        if (stop_after && layout.bucket_of(rowid) > *stop_after) break;
        lookup.reset();
        lookup.bind(1, layout.ref_of(rowid));
        if (!ZUB_TRY(lookup.step())) {
            if (++false_candidates == kMaxFalseCandidates) break;
            continue;
        }
        auto [id, title, started, project, text] =
            ZUB_TRY((lookup.row<std::string, std::string, std::int64_t, std::optional<std::string>, std::string>()));
        if (!holds_every_needle(text, needles)) {
            if (++false_candidates == kMaxFalseCandidates) break;
            continue;
        }
        if (auto at = seen.find(id); at != seen.end()) {
            found[at->second].text = std::move(text);
            continue;
        }
        if (bound.known && !bound.known->contains(id)) ++new_meetings;
        oldest = std::max(oldest, layout.bucket_of_start(started));
        seen.emplace(id, found.size());
        found.push_back(Found{MeetingHit{std::move(id), std::move(title), started, std::move(project), field, {}},
                              std::move(text)});
        bool full = found.size() >= limit || (bound.known && new_meetings >= bound.wanted);
        if (full && (!stop_after || oldest < *stop_after)) stop_after = oldest;
    }
    std::ranges::stable_sort(found, [](const Found& a, const Found& b) {
        if (a.hit.startedAtMs != b.hit.startedAtMs) return a.hit.startedAtMs > b.hit.startedAtMs;
        return a.hit.id > b.hit.id;
    });
    if (found.size() > limit) found.resize(limit);
    for (auto& f : found) {
        if (field != MeetingHitField::title) f.hit.snippet = meeting_excerpt(f.text, first_word);
        hits.push_back(std::move(f.hit));
    }
    return tx.commit();
}

}  // namespace

std::string search_pattern(std::string_view escaped_word) {
    auto lower = to_lower_unicode(escaped_word).value_or(words::lower(escaped_word));
    return "%" + fold_accents(lower) + "%";
}

namespace {

// The four fields through the index (each under its own hold of the lock, like the scans); the
// transcript falls back to its scan when segment ids have outgrown the index's row ids. A field is
// read only as far as its hits can still reach the answer: title hits come first in it, then notes
// and shared-notes hits newest first, then transcript hits, one per meeting, `limit` in all.
StorageResult<std::vector<MeetingHit>> search_meeting_texts_indexed(Store& store,
                                                                    const std::vector<std::vector<std::string>>& words,
                                                                    const std::vector<std::string>& needles,
                                                                    std::uint32_t limit, std::string_view first_word) {
    auto tokens = ZUB_TRY(store.with([&](db::Connection& db) { return index_match(db, words); }));
    std::vector<MeetingHit> hits;
    auto read = [&](const IndexedField& f, const ReadBound& bound) {
        auto lookup = "SELECT m.id, m.title, m.started_at_ms, m.project_id, m." + std::string(f.column) +
                      " FROM search_meeting_keys k JOIN meetings m ON m.id = k.meeting_id WHERE k.num = ?1";
        return store.with([&](db::Connection& db) {
            return read_indexed_hits(db, f.table, kMeetingRows, lookup, tokens, needles, limit, bound, f.field,
                                     first_word, hits);
        });
    };
    const auto& [title, notes, shared] = kIndexedFields;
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
    ReadBound transcript_bound{std::nullopt, &known, limit - known.size()};
    ZUB_TRY_VOID(store.with([&](db::Connection& db) -> StorageResult<void> {
        auto top =
            ZUB_TRY(db.query_value<std::optional<std::int64_t>>(db::cached("SELECT max(id) FROM transcript_segments")));
        if (top && *top && **top >= kSearchIndexedIdLimit) {
            std::vector<std::string> patterns;
            for (const auto& needle : needles) patterns.push_back("%" + escape_like(needle) + "%");
            return read_transcript_scan(db, patterns, limit, first_word, hits);
        }
        return read_indexed_hits(db, "search_grams_segment", kSegmentRows,
                                 "SELECT m.id, m.title, m.started_at_ms, m.project_id, s.text FROM transcript_segments "
                                 "s JOIN meetings m ON m.id = s.meeting_id WHERE s.id = ?1",
                                 tokens, needles, limit, transcript_bound, MeetingHitField::transcript, first_word,
                                 hits);
    }));
    return merge_meeting_hits(std::move(hits), limit);
}

// While the index is being filled, the meetings it does not hold yet (those after `through` in id
// order; all when none) are searched by reading the newest kNewestUnindexedMeetings of them and
// checking their texts as the index's candidates are checked (each text folded once): per field,
// the newest `limit` meetings that hold every word, for the transcript with the newest segment
// that holds them.
StorageResult<void> read_newest_unindexed(Store& store, const std::vector<std::string>& needles,
                                          const std::optional<std::string>& through, std::uint32_t limit,
                                          std::string_view first_word, std::vector<MeetingHit>& hits) {
    auto newest = std::string("SELECT id, title, started_at_ms, project_id, notes, shared_notes FROM meetings ") +
                  (through ? "WHERE id > ?1 " : "") + "ORDER BY started_at_ms DESC, id DESC LIMIT " +
                  std::to_string(kNewestUnindexedMeetings);
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin(db::TxLock::deferred));
        auto st = ZUB_TRY(db.cached(newest));
        if (through) st.bind(1, *through);
        auto segments =
            ZUB_TRY(db.cached("SELECT text FROM transcript_segments WHERE meeting_id = ?1 ORDER BY id DESC"));
        // Title, notes, shared notes, transcript.
        std::vector<MeetingHit> found[4];
        auto holds = [&](const std::optional<std::string>& text) { return text && holds_every_needle(*text, needles); };
        while (ZUB_TRY(st.step())) {
            auto [id, title, started, project, notes, shared] =
                ZUB_TRY((st.row<std::string, std::string, std::int64_t, std::optional<std::string>,
                                std::optional<std::string>, std::optional<std::string>>()));
            auto add = [&](int field, MeetingHitField kind, std::string snippet) {
                found[field].push_back(MeetingHit{id, title, started, project, kind, std::move(snippet)});
            };
            if (found[0].size() < limit && holds(title)) add(0, MeetingHitField::title, {});
            if (found[1].size() < limit && holds(notes)) {
                add(1, MeetingHitField::notes, meeting_excerpt(*notes, first_word));
            }
            if (found[2].size() < limit && holds(shared)) {
                add(2, MeetingHitField::shared, meeting_excerpt(*shared, first_word));
            }
            if (found[3].size() < limit) {
                segments.reset();
                segments.bind(1, id);
                while (ZUB_TRY(segments.step())) {
                    auto text = segments.text(0);
                    if (!holds_every_needle(text, needles)) continue;
                    add(3, MeetingHitField::transcript, meeting_excerpt(text, first_word));
                    break;
                }
            }
        }
        segments.reset();
        st.reset();
        for (auto& field : found) {
            hits.insert(hits.end(), std::make_move_iterator(field.begin()), std::make_move_iterator(field.end()));
        }
        return tx.commit();
    });
}

}  // namespace

StorageResult<std::vector<MeetingHit>> search_meeting_texts(Store& store, std::string_view query, std::uint32_t limit) {
    auto words = search_words(query);
    if (words.empty()) return std::vector<MeetingHit>{};
    std::vector<std::string> patterns;
    patterns.reserve(words.size());
    for (const auto& word : words) patterns.push_back(search_pattern(word));
    const auto& first_word = words.front();

    std::vector<std::string> needles;
    needles.reserve(words.size());
    for (const auto& word : words) needles.push_back(folded_needle(word));
    if (auto words_tokens = word_tokens(needles); !words_tokens.empty() && limit > 0) {
        auto coverage = ZUB_TRY(store.with([](db::Connection& db) { return meeting_search_index_coverage(db); }));
        if (coverage.complete) return search_meeting_texts_indexed(store, words_tokens, needles, limit, first_word);
        // A database from before the index, being indexed in the background: the index for the
        // meetings it holds already, a scan of the newest others.
        std::vector<MeetingHit> hits;
        if (coverage.through) {
            hits = ZUB_TRY(search_meeting_texts_indexed(store, words_tokens, needles, limit, first_word));
        }
        ZUB_TRY_VOID(read_newest_unindexed(store, needles, coverage.through, limit, first_word, hits));
        return merge_meeting_hits(std::move(hits), limit);
    }

    std::vector<MeetingHit> hits;
    for (const auto& f : kMeetingFields) {
        auto sql = "SELECT id, title, started_at_ms, project_id, " + std::string(f.column) + " FROM meetings WHERE " +
                   condicoes_like_sem_acento(f.column, words.size()) + " ORDER BY started_at_ms DESC LIMIT ?";
        ZUB_TRY_VOID(store.with(
            [&](db::Connection& db) { return read_hits(db, sql, patterns, limit, f.field, first_word, hits); }));
    }
    ZUB_TRY_VOID(
        store.with([&](db::Connection& db) { return read_transcript_scan(db, patterns, limit, first_word, hits); }));
    return merge_meeting_hits(std::move(hits), limit);
}

}  // namespace zub

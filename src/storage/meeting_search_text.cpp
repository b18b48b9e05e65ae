// The pure half of the meeting search: words, conditions, excerpts and the ranked merge.
#include <algorithm>
#include <unordered_set>

#include "lib/text.hpp"
#include "storage/meeting_search.hpp"
#include "storage/words.hpp"

namespace zub {
namespace {

// Rust-like replace of every non-overlapping occurrence, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        auto found = text.find(from, at);
        if (found == std::string_view::npos) break;
        out.append(text.substr(at, found - at));
        out.append(to);
        // Searching resumes behind the match, never inside the inserted text. `from` must not be
        // empty: it would match at `at` without moving forward and the loop would not end.
        at = found + from.size();
    }
    out.append(text.substr(at));
    return out;
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    for (const auto& piece : words::split(text)) {
        if (!out.empty()) out.push_back(' ');
        out += piece;
    }
    return out;
}

}  // namespace

std::string_view meeting_hit_field_text(MeetingHitField field) {
    switch (field) {
        case MeetingHitField::title:
            return "title";
        case MeetingHitField::notes:
            return "notes";
        case MeetingHitField::shared:
            return "shared";
        case MeetingHitField::transcript:
            return "transcript";
    }
    return "title";
}

// Higher sorts first in merge_meeting_hits. Notes and shared notes tie on purpose of the ordering
// there: between them the later meeting wins.
int meeting_hit_rank(MeetingHitField field) {
    switch (field) {
        case MeetingHitField::title:
            return 3;
        case MeetingHitField::notes:
        case MeetingHitField::shared:
            return 2;
        case MeetingHitField::transcript:
            return 1;
    }
    return 1;
}

std::vector<std::string> search_words(std::string_view query) {
    // Bounded: each word adds one LIKE over a scanned column, so an unbounded query would grow the
    // statement past SQLite's expression limit and hold the store lock for a very long scan.
    std::vector<std::string> out;
    for (const auto& word : words::split(query)) {
        if (out.size() == kMaxSearchWords) break;
        // The cut comes before the escaping, so the limit counts the typed characters and cannot
        // split a backslash from the character it escapes.
        out.push_back(escape_like(take_chars(word, kMaxSearchWordChars)));
    }
    return out;
}

// Two words on column `c` give two `sem_acento(c) LIKE ?` terms joined by AND, and the caller
// binds one pattern for each. Zero words give an empty string, which cannot stand alone after a
// WHERE. The column goes into the SQL as written, so it must be a column name and not user input.
std::string condicoes_like_sem_acento(std::string_view column, std::size_t word_count) {
    std::string out;
    for (std::size_t i = 0; i < word_count; ++i) {
        if (i > 0) out += " AND ";
        out += "sem_acento(";
        out += column;
        out += ") LIKE ? ESCAPE '\\'";
    }
    return out;
}

std::string meeting_excerpt(std::string_view text, std::string_view term) {
    // The term comes in escaped for LIKE, so a search for `50\%` has to look for `50%` in the
    // plain text.
    auto unescaped = replace_all(replace_all(replace_all(term, "\\\\", "\\"), "\\%", "%"), "\\_", "_");
    auto lower_text = words::lower(text);
    auto lower_term = words::lower(unescaped);
    std::size_t start = 0;
    if (auto found = lower_text.find(lower_term); found != std::string::npos) {
        auto before = count_chars(std::string_view(lower_text).substr(0, found));
        // `found` is a byte offset, so it is counted in characters first. A match at character 80
        // starts the excerpt at 30, one at character 20 starts it at 0. Without a match the
        // excerpt is the head of the text.
        start = before < 50 ? 0 : before - 50;
    }
    std::size_t length = count_chars(unescaped) + 100;
    std::string excerpt;
    if (start > 0) excerpt = "…";
    excerpt += char_slice(text, start, length);
    if (start + length < count_chars(text)) excerpt += "…";
    return collapse_white_space(excerpt);
}

// Sorting comes before removing duplicates, so the first hit seen for a meeting is its best one:
// found in both title and transcript, it stays as a title hit.
std::vector<MeetingHit> merge_meeting_hits(std::vector<MeetingHit> hits, std::size_t limit) {
    std::stable_sort(hits.begin(), hits.end(), [](const MeetingHit& a, const MeetingHit& b) {
        auto ra = meeting_hit_rank(a.field);
        auto rb = meeting_hit_rank(b.field);
        if (ra != rb) return ra > rb;
        return a.startedAtMs > b.startedAtMs;
    });
    std::unordered_set<std::string> seen;
    std::vector<MeetingHit> out;
    for (auto& hit : hits) {
        if (out.size() == limit) break;
        if (!seen.insert(hit.id).second) continue;
        out.push_back(std::move(hit));
    }
    return out;
}

}  // namespace zub

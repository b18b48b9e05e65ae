#pragma once
// The meeting search of the interface: every typed word in the title, the private notes, the
// shared notes or one transcript segment, ignoring case and the common accents; one ranked hit per
// meeting with an excerpt.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_error.hpp"

namespace zub {

class Store;

enum class MeetingHitField { title, notes, shared, transcript };

/// "title", "notes", "shared", "transcript".
std::string_view meeting_hit_field_text(MeetingHitField field);
/// title 3, notes 2, shared 2, transcript 1.
int meeting_hit_rank(MeetingHitField field);

struct MeetingHit {
    std::string id;
    std::string title;
    std::int64_t startedAtMs = 0;
    std::optional<std::string> projectId;
    MeetingHitField field = MeetingHitField::title;
    std::string snippet;  ///< "" for a title hit
    bool operator==(const MeetingHit&) const = default;
};

/// At most this many words of a query are searched; later words are ignored.
inline constexpr std::size_t kMaxSearchWords = 32;
/// A longer word is searched by its first this many characters.
inline constexpr std::size_t kMaxSearchWordChars = 64;

/// The query's words (at most kMaxSearchWords, each cut to kMaxSearchWordChars), LIKE-escaped.
std::vector<std::string> search_words(std::string_view query);
/// "%" + the lower-cased, accent-folded escaped word + "%".
std::string search_pattern(std::string_view escaped_word);
/// One "sem_acento(<column>) LIKE ? ESCAPE '\'" per word, joined with " AND ".
std::string condicoes_like_sem_acento(std::string_view column, std::size_t word_count);
/// The excerpt of a hit: about 50 characters before the first match of `term` (a LIKE-escaped
/// word) and 100 after its start, "…" where cut, white space collapsed.
std::string meeting_excerpt(std::string_view text, std::string_view term);
/// Sorts the hits read in field order by rank, then start (stably), keeps the first hit of each
/// meeting and cuts to `limit`.
std::vector<MeetingHit> merge_meeting_hits(std::vector<MeetingHit> hits, std::size_t limit);

/// The hits of `query`: exactly what the plain scan of every row with sem_acento and LIKE answers,
/// read through the meeting search index where it reaches (and by scanning the rows where it does
/// not: words in too many of the index's words, a database whose index is still being filled).
/// Each field is read in short holds of the lock, so other calls go on between them. Fails with
/// Query when a statement fails or the lock is poisoned.
StorageResult<std::vector<MeetingHit>> search_meeting_texts(Store& store, std::string_view query, std::uint32_t limit);

}  // namespace zub

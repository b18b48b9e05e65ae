#pragma once
// The reading side of the full-text index: the chat list search, the chat's source search
// (transcripts and documents of chosen kinds) and the notebook search. Each takes a MATCH
// expression built by fts_query / fts_query_any (storage/fts_query.hpp) and holds the Store lock
// for all its statements; blocks; any thread; Query on any database failure (also an expression
// the engine refuses) or a poisoned lock. While the fill of a database from before the index is
// still running (storage/fulltext_fill.hpp), a search first fills the part of the index it reads,
// in short steps with the lock free between them, and answers from that part whole: exactly what
// it answers once the fill is done. The app's other calls keep being served meanwhile.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub {

/// The snippet markers: U+0002 before and U+0003 after each matched token, "…" where cut.
inline constexpr std::string_view kSnippetOpen = "\x02";
inline constexpr std::string_view kSnippetClose = "\x03";

/// The most matches a search ranks. Ranking (bm25) reads every match it is given, so a word found
/// in a tenth of a large library would cost tens of milliseconds; past this many matches only the
/// newest ones (the latest indexed) are ranked, best first as always.
inline constexpr std::int64_t kRankedMatches = 2000;

struct ChatSearchHit {
    std::string chat_id;
    std::string snippet;
    bool operator==(const ChatSearchHit&) const = default;
};

struct TranscriptHit {
    std::int64_t segment_id = 0;
    std::string meeting_id;
    bool operator==(const TranscriptHit&) const = default;
};

struct DocumentHit {
    std::string kind;    ///< the index's document type ("notes", "notebook", "lousa_shared", ...)
    std::string ref_id;  ///< what the document stands for
    bool operator==(const DocumentHit&) const = default;
};

struct SearchHits {
    std::vector<TranscriptHit> transcripts;
    std::vector<DocumentHit> documents;
};

struct NoteSearchHit {
    std::string note_ref;  ///< note id, or "privada:"/"compartilhada:" + meeting id
    std::string snippet;
    bool operator==(const NoteSearchHit&) const = default;
};

/// Chat messages matching `expression`, best first, at most one hit per chat (its best message).
/// `limit` bounds the index rows read, before chats are de-duplicated.
StorageResult<std::vector<ChatSearchHit>> search_chat_messages(Store& store, std::string_view expression,
                                                               std::int64_t limit);

/// Transcript segments (none asked when `transcript_limit` is 0) and documents of the given
/// kinds (none asked when `document_limit` is 0 or `kinds` is empty), each best first.
StorageResult<SearchHits> search_hits(Store& store, std::string_view expression, std::int64_t transcript_limit,
                                      std::int64_t document_limit, const std::vector<std::string>& kinds);

/// Notes of the notebook and of meetings, whiteboards counting for the note that holds them;
/// best first, one hit per note. `limit` bounds the index rows read.
StorageResult<std::vector<NoteSearchHit>> search_notes(Store& store, std::string_view expression, std::int64_t limit);

}  // namespace zub

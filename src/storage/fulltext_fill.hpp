#pragma once
// The fill of the full-text index (busca_transcricao, busca_ids, busca_documentos) for the data of
// a database from before it, or of chat messages from before chat indexing. The opening only marks
// the index for a fill (busca_preenchimento); the fill runs in short steps, each in its own
// transaction: the app's upkeep task steps it in the background, and a search that reads a part
// still being filled steps that part itself, leaving the Store lock to other calls between steps
// (see storage/fulltext.hpp).
//
// The two parts are filled apart, documents first (what the notebook and chat searches read):
// busca_preenchimento holds the kind of document being filled (etapa: "notes" for both documents
// of the meetings, "notebook", "lousa", "chat"; empty once every document is in) with the last id
// done in it (ate), and the last segment id indexed (segmentos_ate: NULL before the first batch,
// kFulltextAllSegments once every segment is in). The segment triggers index only segments at or
// below that mark (the external-content index must never be told to delete a row it does not
// hold); the document triggers and the fill both replace an item's documents whole, so they may
// meet in any order.
//
// Each batch takes the items in a range of their primary key (rowid for segments and chat
// messages) with the bounds bound apart, so it reads only its own rows: the last batch costs what
// the first one does, and the whole fill grows with the rows.
#include <chrono>
#include <cstdint>
#include <limits>

#include "storage/sqlite.hpp"

namespace zub {

/// The parts of the full-text index a reader needs whole: the documents (notes, notebook,
/// whiteboards, chat messages: busca_documentos) and the transcript segments (busca_transcricao).
enum class FulltextPart : std::uint8_t { none = 0, documents = 1, transcripts = 2, all = 3 };

constexpr FulltextPart operator|(FulltextPart a, FulltextPart b) {
    return static_cast<FulltextPart>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr bool includes(FulltextPart parts, FulltextPart part) {
    return (static_cast<std::uint8_t>(parts) & static_cast<std::uint8_t>(part)) != 0;
}

/// The segment mark once every segment is indexed: every id is at or below it.
inline constexpr std::int64_t kFulltextAllSegments = std::numeric_limits<std::int64_t>::max();

/// True when no fill of `parts` is pending. Fails with the library's error.
StorageResult<bool> fulltext_index_complete(db::Connection& db, FulltextPart parts = FulltextPart::all);

/// Work one step of the fill does before it commits (and leaves the lock to the app's work): at
/// most this long and at most kFulltextFillStepBatches batches, at least one batch.
inline constexpr std::chrono::milliseconds kFulltextFillBudget{40};
inline constexpr int kFulltextFillStepBatches = 64;
/// Items of one batch: segments, and meetings (two documents each), notes, whiteboards or chat
/// messages. Small, as the budget is looked at between batches: a step on a busy machine ends at
/// most one such batch past it (batches of 512 segments overran it by far).
inline constexpr std::int64_t kFulltextSegmentBatch = 64;
inline constexpr std::int64_t kFulltextDocumentBatch = 32;

/// One step of the fill of `parts`, in its own transaction: batches (documents before segments)
/// while `budget` lasts, at most kFulltextFillStepBatches and at least one. Answers true while
/// `parts` need more steps, false once they are complete (the mark goes once both parts are).
/// Fails with the library's error (the step is rolled back). Commits without waiting for the disk
/// (db::UnsyncedCommits): a power cut that takes a step back leaves its batches to the next one.
StorageResult<bool> fill_fulltext_index_step(db::Connection& db, FulltextPart parts = FulltextPart::all,
                                             std::chrono::milliseconds budget = kFulltextFillBudget);

}  // namespace zub

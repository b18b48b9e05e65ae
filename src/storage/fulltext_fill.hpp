#pragma once
// The fill of the full-text index (busca_transcricao, busca_ids, busca_documentos) for the data of
// a database from before it. The opening creates the index and marks it for a fill
// (busca_preenchimento); the app then fills it in the background a batch at a time, each batch in
// its own transaction, and the readers finish what is left before they answer.
//
// busca_preenchimento holds the last segment id indexed (NULL before the first batch) while the
// segments are being filled, and afterwards the kind of document being filled ("notes": both
// documents of the meetings, "notebook", "lousa") with the last id done in it. The segment triggers
// index only segments at or below the mark (the external-content index must never be told to
// delete a row it does not hold); the document triggers and the fill both replace an item's
// documents whole, so they may meet in any order.
#include <chrono>

#include "storage/sqlite.hpp"

namespace zub {

/// True when no fill is pending. Fails with the library's error.
StorageResult<bool> fulltext_index_complete(db::Connection& db);

/// Work one step of the fill does before it commits (and leaves the lock to the app's work).
inline constexpr std::chrono::milliseconds kFulltextFillBudget{40};

/// One step of the fill, in its own transaction: batches of segments, then of documents, while
/// `budget` lasts (at least one batch). Answers true while more steps are needed, false once the
/// index is complete. Fails with the library's error (the step is rolled back).
StorageResult<bool> fill_fulltext_index_step(db::Connection& db,
                                             std::chrono::milliseconds budget = kFulltextFillBudget);

/// Runs the fill to its end (nothing when it is complete): the readers' way to answer from the
/// whole index. Fails with the library's error.
StorageResult<void> finish_fulltext_fill(db::Connection& db);

}  // namespace zub

#pragma once
// Transcript rows written inside a transaction that another storage area holds (the import of a
// server meeting stores its segments in the transaction that inserts the meeting).
#include <string_view>
#include <vector>

#include "storage/segments.hpp"
#include "storage/sqlite.hpp"

namespace zub {

/// `insert_segments` inside the caller's transaction on `db` (the Store lock already held); a
/// savepoint of its own, so a failure leaves the caller's transaction to roll back.
StorageResult<void> insert_segments_in(db::Connection& db, std::string_view meeting_id,
                                       const std::vector<NewSegment>& segments);

/// `transcript` on a connection whose Store lock the caller holds (inside its transaction).
StorageResult<std::vector<TranscriptSegment>> transcript_in(db::Connection& db, std::string_view meeting_id);
/// `list_meeting_messages` on a connection whose Store lock the caller holds.
StorageResult<std::vector<MeetingMessage>> meeting_messages_in(db::Connection& db, std::string_view meeting_id);

}  // namespace zub

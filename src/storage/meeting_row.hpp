#pragma once
// The row reader of the meeting column list, shared by the storage areas that read whole meetings.
#include <optional>
#include <string_view>

#include "storage/meeting.hpp"
#include "storage/sqlite.hpp"

namespace zub {

/// Reads the thirteen meeting columns from `st`, starting at column `first`. The JSON columns are
/// read leniently (unreadable attendees: empty list; unreadable presence: none); any other column
/// of the wrong type answers StorageError::query.
StorageResult<Meeting> read_meeting_row(const db::Statement& st, int first = 0);

/// The meetings of a prepared and bound statement that selects the meeting column list.
StorageResult<std::vector<Meeting>> read_meetings(db::Statement& st);

/// `meeting_by_id` on a connection whose Store lock the caller holds (inside its transaction).
StorageResult<std::optional<Meeting>> meeting_by_id_in(db::Connection& db, std::string_view id);

}  // namespace zub

#pragma once
// The row reader of the meeting column list, shared by the storage areas that read whole meetings.
#include "storage/meeting.hpp"
#include "storage/sqlite.hpp"

namespace zub {

/// Reads the thirteen meeting columns from `st`, starting at column `first`. The JSON columns are
/// read leniently (unreadable attendees: empty list; unreadable presence: none); any other column
/// of the wrong type answers StorageError::query.
StorageResult<Meeting> read_meeting_row(const db::Statement& st, int first = 0);

/// The meetings of a prepared and bound statement that selects the meeting column list.
StorageResult<std::vector<Meeting>> read_meetings(db::Statement& st);

}  // namespace zub

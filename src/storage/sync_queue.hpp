#pragma once
// The upload queue: which meetings the backend's copy lacks. The database's triggers write the
// rows; these operations read and consume them. Each takes the Store lock for its call; every
// failure (and a poisoned lock) is StorageError::query.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/store.hpp"

namespace zub {

/// One queue row as read: the meeting and the identity of the row itself. Every change of the
/// meeting rewrites its row, so a row read before an upload can be told from one written during it.
struct QueuedMeeting {
    std::string meeting_id;
    std::int64_t row = 0;           ///< the row's rowid (a rewrite always gets a new one)
    std::int64_t queued_at_ms = 0;  ///< the time carried by the change that queued it
    std::int64_t refusals = 0;      ///< how often it was refused or rested since the change

    bool operator==(const QueuedMeeting&) const = default;
};

/// A refused meeting rests this long after its last refusal before it is offered again.
inline constexpr std::int64_t kRefusalRestMs = 21'600'000;

/// The next `limit` meetings to upload at `now_ms`: never-refused rows first, then refused rows
/// whose rest is over (refused_at_ms <= now - 6 h), each group oldest `queued_at_ms` first.
StorageResult<std::vector<QueuedMeeting>> next_meetings_to_upload(Store& store, std::int64_t limit,
                                                                  std::int64_t now_ms);
/// Same at the wall clock's time.
StorageResult<std::vector<QueuedMeeting>> next_meetings_to_upload(Store& store, std::int64_t limit);

/// The meeting's queue row, none when it is not queued.
StorageResult<std::optional<QueuedMeeting>> queued_meeting(Store& store, std::string_view meeting_id);

/// Records a refusal at `now_ms` and answers the row's refusals count; Query when the meeting is
/// not queued.
StorageResult<std::int64_t> mark_refused(Store& store, std::string_view meeting_id, std::int64_t now_ms);
/// Same at the wall clock's time.
StorageResult<std::int64_t> mark_refused(Store& store, std::string_view meeting_id);

/// Removes the queue row that was read, and only that one: when the meeting changed after
/// `entry` was read (its row was rewritten) the new row stays, so that change is uploaded too.
/// Succeeds when there is nothing to remove.
StorageResult<void> dequeue_meeting(Store& store, const QueuedMeeting& entry);

/// Whether the meeting has a queue row.
StorageResult<bool> is_queued(Store& store, std::string_view meeting_id);

/// Rows whose refused_at_ms is set (also those whose rest is over).
StorageResult<std::int64_t> refused_count(Store& store);

/// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::int64_t wall_clock_ms();

/// A meeting's queue row as it stood before a queue-neutral write (one that brings the local copy
/// in line with what an upload carries anyway): none when the meeting was not queued.
struct QueueRowBefore {
    std::optional<QueuedMeeting> entry;
    std::optional<std::int64_t> refused_at_ms;
    std::int64_t refusals = 0;
};

/// Reads the meeting's queue row before the write. On a connection under the Store lock, inside
/// the write's transaction; Query on failure.
StorageResult<QueueRowBefore> queue_row_before(db::Connection& db, std::string_view meeting_id);

/// After the write and before its commit: removes the row the write's triggers added when the
/// meeting was not queued, or puts the row back exactly as it was, rowid included, so that an
/// upload in flight still dequeues it. Same thread and transaction; Query on failure.
StorageResult<void> put_queue_row_back(db::Connection& db, std::string_view meeting_id, const QueueRowBefore& before);

}  // namespace zub

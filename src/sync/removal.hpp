#pragma once
// Removing local copies of meetings that the server no longer has (deleted here by the user,
// or elsewhere and found by the deleted sweep, or answered 410 to an upload).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zub {
class App;
}

namespace zub::sync {

inline constexpr std::string_view kMeetingsDeleted = "meetings:deleted";

/// Removes the meetings locally and answers how many meeting rows went. An empty list does
/// nothing. Otherwise: ends this machine's live transcription when it records one of them,
/// stops following a shared note of any of them, deletes them with their child rows in one
/// transaction (on failure: WARN "as cópias das reuniões apagadas não saíram daqui", no event,
/// 0); then, per id in list order, takes the meeting out of the upload queue (the queue row as
/// read after the removal; a failure is ignored) and emits "meetings:deleted" {"meetingId"},
/// then "meetings:changed" once and INFO "reuniões apagadas — as cópias daqui saíram" {quantas}.
/// Blocking (storage); never fails.
std::uint64_t remover_copias_apagadas(App& app, const std::vector<std::string>& ids);

/// Whether this machine records `meeting_id` now (`live_snapshot`) or a start of its recording is
/// under way. Synchronisation never renames, merges away or removes such a meeting: the
/// recording goes on writing under that id. Any thread; never waits.
bool being_recorded(App& app, std::string_view meeting_id);

/// The ids without the one `being_recorded` answers true for, in their order.
std::vector<std::string> without_the_recording(App& app, std::vector<std::string> ids);

/// `remover_copias_apagadas` for one meeting.
std::uint64_t remover_uma_copia(App& app, std::string_view meeting_id);

}  // namespace zub::sync

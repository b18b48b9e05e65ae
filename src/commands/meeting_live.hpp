#pragma once
// A meeting's live room seen from the meetings side: the rooms in progress, finding or creating
// the local meeting of a room, which room carries this machine's audio, the presence and
// shared-note relays to the open room, and the local copy of the shared note's state.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `join_live_meeting {liveMeetingId, title?, projectId?, meetingTypeId?, calendarEventId?,
/// meetingKey?}` → the meeting found (by room, then calendar event, then trimmed key) or created
/// and linked to the room; "meetings:changed" when a link was written. The storage codes.
/// Blocking.
Result<nlohmann::ordered_json> join_live_meeting(const Args& args);
/// `live_meetings {}` → the backend's rooms in progress; [] on every failure (no sign-in, no
/// answer, another status, a list that is not read whole).
boost::asio::awaitable<Result<nlohmann::ordered_json>> live_meetings(Args args);
/// `recording_room {meetingId}` → the room id this machine's audio of the meeting goes to, or
/// null. Never fails once the argument is read.
Result<nlohmann::json> recording_room(const Args& args);

/// `send_presence_update {meetingId, state}` → whether {"state", "type": "presence"} was queued
/// on the meeting's open room.
Result<nlohmann::json> send_presence_update(const Args& args);
/// `send_note_update {meetingId, update, snapshot?}` → whether {"snapshot", "type": "note",
/// "update"} was queued on the meeting's open room (no snapshot: false).
Result<nlohmann::json> send_note_update(const Args& args);

/// `save_local_note_state {meetingId, state}` → null once the decoded bytes are stored; "estado
/// da nota não é base64" for a state that is not canonical padded standard base64 (nothing is
/// touched); the storage codes ("not_found" for an unknown meeting).
Result<nlohmann::json> save_local_note_state(const Args& args);
/// `load_local_note_state {meetingId}` → the stored state as padded base64, or null; the storage
/// codes ("storage_query" for an unknown meeting).
Result<nlohmann::json> load_local_note_state(const Args& args);

}  // namespace zub::commands

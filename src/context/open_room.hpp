#pragma once
// The open room connections of this machine and `send_to_open_room`, through which every
// meeting change that participants must see reaches the meeting's live room.
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zub {

class App;

/// Which room connection: the live transcription's, or the followed shared note's.
enum class RoomConnection { live, note };

/// Queues one text message on an open connection; false when the room is not open or the
/// outgoing queue is full or closed. Must not block.
using RoomSender = std::function<bool(std::string text)>;

/// Registers the sender of a connection (replacing the previous one of that kind). The live
/// transcription and the shared-note follower call it when their room opens. Any thread.
void attach_room_sender(App& app, RoomConnection connection, RoomSender sender);
/// Forgets the sender of a connection (its room closed). Any thread.
void detach_room_sender(App& app, RoomConnection connection);

/// Sends `message` as one compact JSON text on the room connection of `meeting_id`: the live
/// transcription's when the current live transcription is of that meeting, else the followed
/// shared note's when that note is of that meeting. True once queued; false when that connection
/// has no open room or refuses the message, and when no room of that meeting is open (logging
/// WARN "recusado: a sala aberta é de outra reunião" when a room of another meeting is). Never
/// waits; any thread.
bool send_to_open_room(App& app, std::string_view meeting_id, const nlohmann::json& message);

}  // namespace zub

#pragma once
// A live transcription of one meeting whose room connection only records what it is sent: the
// commands that tell the open room about a change can be checked without a room socket.
#include <string>
#include <vector>

#include "context/app.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"

namespace zub::test {

/// Puts a transcription of `meeting` (room `room_id`) in `Live` and attaches a sender that appends
/// every message to `sent`, which must outlive the transcription. False when the sender was not
/// taken.
inline bool record_live_room(App& app, const std::string& meeting, std::vector<std::string>& sent,
                             const std::string& room_id = "r") {
    app.state<Live>()->current.lock()->emplace(LiveSession{LiveSnapshot{meeting, room_id}, nullptr});
    return attach_room_sender(app, RoomConnection::live, meeting, [&sent](std::string text) {
        sent.push_back(std::move(text));
        return true;
    });
}

}  // namespace zub::test

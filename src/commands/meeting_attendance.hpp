#pragma once
// A meeting's attendance: who belongs to it (the active people of its project and its own
// guests) and who was present, with the directory photos of guests; and recording who was
// present, which also calls the present people into the meeting's live room.
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::commands {

/// `meeting_attendance {meetingId}` → the meeting's people, each with "present" and "guest"; a
/// guest without an image but with an e-mail gets (and keeps) the directory's photo. The storage
/// codes; [] for an unknown meeting.
boost::asio::awaitable<Result<nlohmann::ordered_json>> meeting_attendance(Args args);
/// `set_meeting_attendance {meetingId, ids}` → null once the ids are stored as the present
/// people and those present with an e-mail were called into the live room; the storage codes
/// ("not_found" for an unknown meeting).
boost::asio::awaitable<Result<nlohmann::json>> set_meeting_attendance(Args args);

/// Calls the meeting's present people that have an e-mail (project people and guests, after the
/// guest merge) into its live room. A failed listing calls nobody; never fails.
boost::asio::awaitable<void> chamar_convidados_para_a_sala(App& app, std::string meeting_id);

}  // namespace zub::commands

#pragma once
// Calling people into a meeting's live room on the backend, so that they see the room among
// their meetings in progress. Only addresses of the organisation's mail domain are called.
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zub {
class App;
}

namespace zub::live {

/// One person to call: e-mail address and name.
struct PersonToCall {
    std::string email;
    std::string name;
    bool operator==(const PersonToCall&) const = default;
};

/// Time-out of the whole participants request.
inline constexpr std::chrono::seconds kChamadoTimeout{10};

/// POST /live/meetings/{room}/participants {"people": [{"email", "name"}...]} with the people
/// whose address is in the mail domain, when the meeting has a live room and someone is left.
/// Never fails: every outcome is only logged (WARN for no session, no answer or a refusal; INFO
/// "chamou gente para a sala" with the number sent). Runs in the caller's coroutine; the room
/// read goes to the blocking pool.
boost::asio::awaitable<void> chamar_para_a_sala(App& app, std::string meeting_id, std::vector<PersonToCall> people);

}  // namespace zub::live

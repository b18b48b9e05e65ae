#pragma once
// FakeLiveRooms: the backend's live-meeting routes on a FakeBackend.
//   POST /api/v1/live/meetings          the join: {"liveMeetingId", "heartbeatMs", "audio"} of the
//                                       current room (scripted answers go first)
//   POST /api/v1/live/meetings/{room}   a check-in or a leave: scripted answers go first (4xx,
//                                       5xx...); otherwise the room elects its audio source among
//                                       its callers: the first caller (by bearer token) that
//                                       checked in with "sendsAudio" true and has not left.
// Callers are told apart by their bearer token; `name_caller` gives a token an e-mail address.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace zub::test {

class FakeLiveRooms {
public:
    explicit FakeLiveRooms(FakeBackend& server);

    /// The room the join answers with (default "sala-1"), its heartbeat (none: left out).
    void set_room(std::string room, std::optional<std::uint64_t> heartbeat_ms = 1000);
    /// The next joins answer these first, in order.
    void script_join(std::vector<Reply> replies);
    /// The next check-ins of `room` answer these first, in order (any caller).
    void script_checkins(const std::string& room, std::vector<Reply> replies);
    /// The e-mail address the election names for the caller with this id token.
    void name_caller(const std::string& id_token, std::string email);

    /// Bodies of the joins, in arrival order.
    std::vector<nlohmann::json> joins() const;
    /// Bodies of the check-ins and leaves of `room`, in arrival order.
    std::vector<nlohmann::json> checkins(const std::string& room) const;
    /// How many leave messages reached `room`.
    std::size_t leaves(const std::string& room) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zub::test

/*
 * Serves the join and check-in routes from one state that the route handlers and the public
 * methods share under a single mutex. The handlers hold that state through a shared_ptr, so they
 * stay usable after the FakeLiveRooms object is gone. A request's body is recorded before any
 * scripted answer is taken, so scripted requests also show up in `joins` and `checkins`. With no
 * script left, a check-in updates the room's list of senders and the front of that list is the
 * elected one.
 */
#include "support/fake_live_rooms.hpp"

#include <algorithm>
#include <deque>
#include <utility>

namespace zub::test {

using nlohmann::json;

namespace {
constexpr std::string_view kJoin = "/api/v1/live/meetings";
constexpr std::string_view kRoomPrefix = "/api/v1/live/meetings/";

// A '%' is decoded only when two characters follow it: "sala%201" becomes "sala 1", while the
// cut-off "a%4" is copied as it stands. Two characters that do not begin a hex number make
// std::stoi throw.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}
}  // namespace

struct FakeLiveRooms::State {
    mutable std::mutex mutex;
    std::string room = "sala-1";
    // Without a value the join's answer has no "heartbeatMs" key at all, rather than a null.
    std::optional<std::uint64_t> heartbeat_ms = 1000;
    std::deque<Reply> join_script;
    std::map<std::string, std::deque<Reply>> checkin_script;
    std::map<std::string, std::string> names;  // id token → e-mail
    std::vector<json> join_bodies;
    // Keyed by the decoded room name; holds leaves and scripted check-ins too.
    std::map<std::string, std::vector<json>> checkin_bodies;
    // Per room: callers in order of their first audio check-in, and whether each left.
    std::map<std::string, std::vector<std::string>> senders;
    std::map<std::string, std::size_t> leave_count;
};

FakeLiveRooms::FakeLiveRooms(FakeBackend& server) : state_(std::make_shared<State>()) {
    auto state = state_;
    server.route("POST", std::string(kJoin), [state](const FakeRequest& r) {
        std::lock_guard lock(state->mutex);
        state->join_bodies.push_back(r.json());
        if (!state->join_script.empty()) {
            auto reply = std::move(state->join_script.front());
            state->join_script.pop_front();
            return reply;
        }
        json body{{"liveMeetingId", state->room},
                  {"audio", {{"url", "ws://127.0.0.1:1/room"}, {"token", "t-" + state->room}}}};
        // Added only when set, so a test can exercise a client that gets no heartbeat from the
        // server.
        if (state->heartbeat_ms) body["heartbeatMs"] = *state->heartbeat_ms;
        return Reply::json(body);
    });
    server.route_prefix("POST", std::string(kRoomPrefix), [state](const FakeRequest& r) {
        std::string rest = r.path.substr(kRoomPrefix.size());
        // The slash is looked for before decoding: "a/b" is refused and leaves no record, while
        // "a%2Fb" passes as the single room "a/b".
        if (rest.find('/') != std::string::npos) return Reply::empty(404);
        const std::string room = percent_decode(rest);
        const std::string caller = r.header("authorization").value_or("");
        // "Bearer " is 7 characters long. Callers without the header all share the empty token and
        // so count as one caller.
        const std::string token = caller.starts_with("Bearer ") ? caller.substr(7) : caller;
        auto body = r.json();
        std::lock_guard lock(state->mutex);
        state->checkin_bodies[room].push_back(body);
        auto& senders = state->senders[room];
        // Leaves are handled ahead of the script, so they use up no scripted reply. The count goes
        // up even when the caller was not a sender.
        if (body.value("left", false)) {
            state->leave_count[room] += 1;
            std::erase(senders, token);
            return Reply::json(json::object());
        }
        // A scripted reply returns before the senders are touched: a scripted 500 to a caller with
        // "sendsAudio" true does not make it a candidate.
        if (auto it = state->checkin_script.find(room); it != state->checkin_script.end() && !it->second.empty()) {
            auto reply = std::move(it->second.front());
            it->second.pop_front();
            return reply;
        }
        const bool sends = body.value("sendsAudio", false);
        // A caller already listed keeps its place. With A then B sending, A is elected; once A
        // checks in without audio B takes over, and A queues behind B if it sends again.
        auto known = std::ranges::find(senders, token);
        if (sends && known == senders.end()) senders.push_back(token);
        if (!sends && known != senders.end()) senders.erase(known);
        if (senders.empty()) return Reply::json(json{{"elected", false}, {"electedEmail", nullptr}});
        const std::string& elected = senders.front();
        auto name = state->names.find(elected);
        // A caller without a registered name is reported by its token in place of an e-mail
        // address.
        json email = name == state->names.end() ? json(elected) : json(name->second);
        return Reply::json(json{{"elected", elected == token}, {"electedEmail", email}});
    });
}

void FakeLiveRooms::set_room(std::string room, std::optional<std::uint64_t> heartbeat_ms) {
    std::lock_guard lock(state_->mutex);
    // Affects later joins only; the senders and records of the earlier room stay.
    state_->room = std::move(room);
    state_->heartbeat_ms = heartbeat_ms;
}

void FakeLiveRooms::script_join(std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    // Appends, so a second call extends the queue instead of replacing it.
    for (auto& r : replies) state_->join_script.push_back(std::move(r));
}

void FakeLiveRooms::script_checkins(const std::string& room, std::vector<Reply> replies) {
    std::lock_guard lock(state_->mutex);
    for (auto& r : replies) state_->checkin_script[room].push_back(std::move(r));
}

void FakeLiveRooms::name_caller(const std::string& id_token, std::string email) {
    std::lock_guard lock(state_->mutex);
    state_->names[id_token] = std::move(email);
}

std::vector<json> FakeLiveRooms::joins() const {
    std::lock_guard lock(state_->mutex);
    return state_->join_bodies;
}

std::vector<json> FakeLiveRooms::checkins(const std::string& room) const {
    std::lock_guard lock(state_->mutex);
    // Uses `find` because asking about an unknown room must not create an entry for it.
    auto it = state_->checkin_bodies.find(room);
    return it == state_->checkin_bodies.end() ? std::vector<json>{} : it->second;
}

std::size_t FakeLiveRooms::leaves(const std::string& room) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->leave_count.find(room);
    return it == state_->leave_count.end() ? 0 : it->second;
}

}  // namespace zub::test

#pragma once
// FakeSync: the synchronisation routes of the backend on a FakeBackend, keeping a server's view
// of each meeting (its records and every segment "seq" received) and answering like the backend
// unless a test scripts an answer. Installs:
//   POST /api/v1/meetings/sync                  the record: {"lastSeq": the mark held}
//   POST /api/v1/meetings/sync/segments         a page: stores the seqs, {"lastSeq": the new mark}
//   POST /api/v1/meetings/deleted               {"deleted": the requested rooms marked deleted,
//                                                "rooms": the requested rooms' states}
//   GET  /api/v1/live/meetings/{room}           the room's state (404 when unknown)
//   GET  /api/v1/live/meetings/{room}/transcript {"segments": the room's transcript}
//   GET  /api/v1/meetings/{id}/tips             {"tips": the meeting's tips}
// Works beside FakeRooms (which answers PATCH, DELETE and PUT under /live/meetings/).
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_backend.hpp"

namespace zub::test {

class FakeSync {
public:
    explicit FakeSync(FakeBackend& server);

    /// The next record answers for `meeting` (then back to the mark); queued in order.
    void record_reply(const std::string& meeting, Reply reply);
    /// Every record answer for any meeting (until cleared with none).
    void record_reply_always(std::optional<Reply> reply);
    /// Every page answer (until cleared with none).
    void page_reply_always(std::optional<Reply> reply);
    /// The page request with this arrival index (0 = the first page ever) answers `reply`.
    void page_reply_at(std::size_t index, Reply reply);
    /// Sets the server's mark of a meeting.
    void set_mark(const std::string& meeting, std::int64_t mark);
    /// The server holds `meeting` as its copy `existing`: each record of `meeting` answers 409
    /// {"error": "copia_duplicada", "existingId": existing} (held until released when `hold`)
    /// while that copy lives, that is until a DELETE /api/v1/meetings/sync?id=existing has
    /// reached the server (FakeRooms answers it); then the record is taken as any other.
    /// Scripted record answers go first.
    void held_as(const std::string& meeting, const std::string& existing, bool hold = false);

    void room(const std::string& room, nlohmann::json state);
    void room_reply(const std::string& room, Reply reply);
    void deleted_room(const std::string& room);
    void sweep_reply(std::optional<Reply> reply);
    void transcript(const std::string& room, nlohmann::json segments);
    void transcript_reply(const std::string& room, Reply reply);
    void tips(const std::string& meeting, nlohmann::json tips);
    void tips_reply(const std::string& meeting, Reply reply);

    /// The server's mark of a meeting (0 when none).
    std::int64_t mark(const std::string& meeting) const;
    /// Every seq the server took for the meeting, in arrival order (repeats kept).
    std::vector<std::int64_t> seqs(const std::string& meeting) const;
    /// The bodies of the record requests, in arrival order.
    std::vector<nlohmann::json> records() const;
    /// The "rooms" arrays of the sweep requests, in arrival order.
    std::vector<std::vector<std::string>> sweeps() const;

    struct State;

private:
    FakeBackend& server_;
    std::shared_ptr<State> state_;
};

}  // namespace zub::test

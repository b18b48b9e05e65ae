#pragma once
// FakeRooms: the live-room routes of the backend on a FakeBackend, each answer scriptable per
// room (or per meeting for the server copy). Installs:
//   GET    /api/v1/live/meetings                  the rooms in progress (default {"meetings": []})
//   PATCH  /api/v1/live/meetings/{room}           a room change (default 200 {})
//   DELETE /api/v1/live/meetings/{room}           a room deletion (default 204)
//   PUT    /api/v1/live/meetings/{room}/enhanced  enhanced notes (default 200 {"enhancedAtMs": 1})
//   DELETE /api/v1/meetings/sync?id={meeting}     the server copy (default 204)
// Room ids and meeting ids are given as the product knows them; the fake matches them against
// the path segment or query value as sent. Requests are read from the FakeBackend.
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_backend.hpp"

namespace zub::test {

class FakeRooms {
public:
    explicit FakeRooms(FakeBackend& server);

    void room_list(Reply reply);
    void room_change(const std::string& room, Reply reply);
    void room_delete(const std::string& room, Reply reply);
    void enhanced(const std::string& room, Reply reply);
    void copy_delete(const std::string& meeting_id, Reply reply);

    /// The room ids of the DELETE requests to rooms, decoded, in arrival order.
    std::vector<std::string> deleted_rooms() const;
    /// The meeting ids of the DELETE requests to the server copy, decoded, in arrival order.
    std::vector<std::string> deleted_copies() const;
    /// The PUT bodies to a room's enhanced notes, in arrival order.
    std::vector<nlohmann::json> enhanced_bodies(const std::string& room) const;

    /// A connection closed without an answer (a transport failure).
    static Reply dropped();

    struct Tables;

private:
    FakeBackend& server_;
    std::shared_ptr<Tables> tables_;
};

}  // namespace zub::test

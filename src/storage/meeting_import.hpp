#pragma once
// Bringing the backend's meetings into the local database: the lookup of the local copies of a
// server list in one hold of the Store lock, and the import of one meeting with its room link
// and transcript in one transaction. Blocking; each call takes the Store lock once.
#include <optional>
#include <string>
#include <vector>

#include "storage/meeting.hpp"
#include "storage/segments.hpp"
#include "storage/storage_error.hpp"

namespace zub {

class Store;

/// How a meeting of the server is known here: by the live room it follows, then by its own id.
struct ServerMeetingKey {
    std::optional<std::string> liveMeetingId;
    std::optional<std::string> id;
};
/// For each key, in order, the local meeting: the oldest one following the room, else the one
/// with the id, else none. One hold of the lock for all; a lookup that fails counts as none.
StorageResult<std::vector<std::optional<std::string>>> local_meetings_of(Store& store,
                                                                         const std::vector<ServerMeetingKey>& keys);

/// Whether an imported meeting's own id may name a copy already here (the user's own meeting).
enum class OwnIdMatch { looked_up, never };
/// What `import_server_meeting` did.
struct ImportOutcome {
    enum class Kind { inserted, found_by_room, found_by_id };
    Kind kind = Kind::inserted;
    std::string id;  ///< the local meeting's id
    bool operator==(const ImportOutcome&) const = default;
};
/// In one transaction: a meeting already following `room` is answered (found_by_room), then,
/// with `OwnIdMatch::looked_up`, a meeting with `meeting.id` (found_by_id); otherwise the meeting
/// is inserted, linked to the room and its segments stored (inserted). Any failure rolls it all
/// back and nothing is left; two imports of one meeting give one copy.
StorageResult<ImportOutcome> import_server_meeting(Store& store, const Meeting& meeting,
                                                   const std::optional<std::string>& room,
                                                   const std::vector<NewSegment>& segments, OwnIdMatch own_id);
}  // namespace zub

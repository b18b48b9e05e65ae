#pragma once
// The backend's meetings as this machine sees them: the lists of a group, a project or the
// unfiled ones marked with the local meeting that matches each entry, and the import of one
// meeting (a colleague's, or the user's own from another machine) with its transcript, written
// here in one transaction.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "grupos/chamar_grupos.hpp"
#include "lib/json/instances.hpp"
#include "storage/meeting.hpp"
#include "storage/segments.hpp"

namespace zub {
class App;
class Store;
}  // namespace zub

namespace zub::grupos {

/// Sets "localId" on every object entry of the answer's "meetings" array: the local meeting that
/// follows the entry's "liveMeetingId" (the oldest), else the one with the entry's "id", else
/// null. Anything else is left as it is. One storage call for the whole list (its failure: every
/// entry null). Blocking.
void match_server_meetings(Store& store, nlohmann::json& answer);

/// A meeting of the server as it will be stored here.
struct ReuniaoTrazida {
    Meeting meeting;
    std::optional<std::string> room;   ///< a non-empty "liveMeetingId"
    bool mine = false;                 ///< "mine" is true: the user's own meeting
    std::vector<NewSegment> segments;  ///< one per entry of "segments"
};

/// Reads the answer's "meeting" object and "segments" array: the user's own meeting keeps
/// `server_id` and its private notes; a colleague's gets `new_id` and no private notes. Missing
/// or ill-typed keys take their empty values; attendees with one unreadable entry are none.
ReuniaoTrazida read_server_meeting(const nlohmann::json& meeting, const nlohmann::json& segments,
                                   std::string_view server_id, std::string new_id);

/// GET /meetings/{id} and store it here (`import_server_meeting`): the id of the local copy,
/// also when it was here already (by its room, or for the user's own meeting by its id); then
/// "meetings:changed". An answer without "meeting" and every local failure answer "fetch" after
/// their WARN line, leaving nothing; an id that cannot be one path segment answers "invalid"
/// without a request. Log lines under zub_desktop_lib::grupos.
boost::asio::awaitable<std::expected<std::string, ErroDosGrupos>> trazer_reuniao(App& app, std::string id);

}  // namespace zub::grupos

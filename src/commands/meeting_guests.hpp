#pragma once
// A meeting's own guests and who speaks behind each voice label. A guest with an e-mail gets the
// directory's photo and is called into the meeting's live room.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `add_meeting_guest {meetingId, name, email?, side?}` → the new guest as a person; "nome_vazio"
/// for a blank name; the storage codes. The e-mail is trimmed and lower-cased (blank: none); the
/// side is "internal" only for exactly "internal". A photo or room call that fails is ignored.
boost::asio::awaitable<Result<nlohmann::ordered_json>> add_meeting_guest(Args args);
/// `remove_meeting_guest {meetingId, personId}` → null; the guest and that person's labels in the
/// meeting go. The storage codes. Blocking.
Result<nlohmann::json> remove_meeting_guest(const Args& args);
/// `match_meeting_speaker {meetingId, personId, name, label?}` → null; the person leaves every
/// label of the meeting, then takes `label` when given; "meeting:voices" and the open room hears
/// {"label", "name", "personId", "type": "speaker"}. The storage codes. Blocking.
Result<nlohmann::json> match_meeting_speaker(const Args& args);

}  // namespace zub::commands

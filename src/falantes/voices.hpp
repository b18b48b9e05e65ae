#pragma once
// Voices matched by account: a room segment that carries a voice label and the speaker's e-mail
// ties the label to the meeting person with that e-mail, or to a guest created for it, once per
// (meeting, label) for the life of the App. Log target zub_desktop_lib::falantes.
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "meetings/records.hpp"
#include "storage/speakers.hpp"

namespace zub {
class App;
}

namespace zub::falantes {

inline constexpr std::string_view kFalantesTarget = "zub_desktop_lib::falantes";
inline constexpr std::string_view kMeetingVoices = "meeting:voices";

/// The (meeting, label) pairs already handed to the matching task; one set per App, only grows.
struct SeenVoices {
    std::mutex mutex;
    std::set<std::pair<std::string, std::string>> pares;
    /// Inserts the pair; false when it was there already. Any thread.
    bool mark_seen(std::string_view meeting_id, std::string_view label);
};

/// What the matching decided.
struct NothingToDo {
    bool operator==(const NothingToDo&) const = default;
};
struct MatchedPerson {
    std::string id;
    std::string name;
    bool operator==(const MatchedPerson&) const = default;
};
struct NoMatch {
    bool operator==(const NoMatch&) const = default;
};
using VoiceDecision = std::variant<NothingToDo, MatchedPerson, NoMatch>;

/// The decision for a label and e-mail: a label that already has a row (whoever holds it) is
/// nothing to do; else the first person whose trimmed e-mail equals the e-mail ignoring ASCII
/// case, unless that person already holds a label (nothing to do); else no match. Pure.
VoiceDecision voz_da_conta(std::string_view label, std::string_view email, const std::vector<MeetingSpeaker>& rows,
                           const std::vector<AttendanceEntry>& people);

/// Starts, once per (meeting, label) in this App, the matching task on the runtime; the name is
/// the label when the room gave none. Returns at once; any thread.
void gravar_vozes(App& app, std::string_view meeting_id, std::string_view label, std::string_view email,
                  const std::optional<std::string>& name);

/// The matching task: assigns the label to the matched person, or to a new guest (side internal
/// for the organisation's domain, else client; the directory picture when there is one). On an
/// assignment emits "meeting:voices" (the meeting id) and "meetings:changed". A storage failure
/// logs WARN "não deu para casar a voz pela conta" {error} and ends the task.
boost::asio::awaitable<void> casar_vozes_pela_conta(App& app, std::string meeting_id, std::string label,
                                                    std::string email, std::string name);

}  // namespace zub::falantes

/*
 * Turns the backend's room list into records, writes those records back as JSON, and builds the
 * filtered lists sent with the speaker guess and the room call. Reading is all or nothing: each
 * helper reports a bad value to its caller, which gives up in turn, so one malformed person
 * refuses the whole list. The writers and filters keep the order of their input and hold no state
 * between calls.
 */
#include "live/sala.hpp"

#include <algorithm>

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"

namespace zub {

// The ordered object keeps insertion order, so the assignments fix the order of the keys in the
// output. A person without a name still gets a "name" key, holding null.
nlohmann::ordered_json to_json(const Presente& presente) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["email"] = presente.email;
    out["name"] = records::value_or_null(presente.name);
    return out;
}

namespace {

using nlohmann::json;

// A required text: present, a string (null refused).
std::optional<std::string> required_text(const json& object, std::string_view key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An optional text: absent or null is none; another type refuses (false).
bool optional_text(const json& object, std::string_view key, std::optional<std::string>& out) {
    // The result says whether the value is acceptable, not whether there was one. When the key is
    // absent or null, `out` is left untouched, so callers pass a field that is still empty.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

std::optional<Presente> read_presente(const json& value) {
    if (!value.is_object()) return std::nullopt;
    Presente p;
    auto email = required_text(value, "email");
    if (!email) return std::nullopt;
    p.email = std::move(*email);
    if (!optional_text(value, "name", p.name)) return std::nullopt;
    return p;
}

std::optional<EmAndamento> read_em_andamento(const json& value) {
    if (!value.is_object()) return std::nullopt;
    EmAndamento m;
    auto id = required_text(value, "liveMeetingId");
    auto title = required_text(value, "title");
    auto started = required_text(value, "startedAt");
    // The three texts are read first and tested together, so nothing is moved out of an optional
    // that may be empty. An empty string passes: presence and type are checked, not content.
    if (!id || !title || !started) return std::nullopt;
    m.liveMeetingId = std::move(*id);
    m.title = std::move(*title);
    m.startedAt = std::move(*started);
    if (!optional_text(value, "calendarEventId", m.calendarEventId) ||
        !optional_text(value, "meetingKey", m.meetingKey) || !optional_text(value, "projectId", m.projectId) ||
        !optional_text(value, "meetingTypeId", m.meetingTypeId)) {
        return std::nullopt;
    }
    // A missing "present" leaves the list empty, but a null is not an array and refuses the
    // meeting. "startedBy" below differs: there null counts as absent.
    if (auto present = value.find("present"); present != value.end()) {
        if (!present->is_array()) return std::nullopt;
        for (const auto& entry : *present) {
            auto p = read_presente(entry);
            if (!p) return std::nullopt;
            m.present.push_back(std::move(*p));
        }
    }
    if (auto by = value.find("startedBy"); by != value.end() && !by->is_null()) {
        m.startedBy = read_presente(*by);
        // An empty `startedBy` normally means that nobody was named. Here a value was given, so
        // emptiness can only mean it was malformed, and the meeting is refused instead of losing
        // its starter silently.
        if (!m.startedBy) return std::nullopt;
    }
    if (auto joined = value.find("joined"); joined != value.end()) {
        if (!joined->is_boolean()) return std::nullopt;
        m.joined = joined->get<bool>();
    }
    return m;
}

}  // namespace

nlohmann::ordered_json to_json(const EmAndamento& meeting) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["liveMeetingId"] = meeting.liveMeetingId;
    out["title"] = meeting.title;
    out["calendarEventId"] = records::value_or_null(meeting.calendarEventId);
    out["meetingKey"] = records::value_or_null(meeting.meetingKey);
    out["projectId"] = records::value_or_null(meeting.projectId);
    out["meetingTypeId"] = records::value_or_null(meeting.meetingTypeId);
    out["startedAt"] = meeting.startedAt;
    auto present = nlohmann::ordered_json::array();
    for (const auto& p : meeting.present) present.push_back(to_json(p));
    out["present"] = std::move(present);
    // Both branches of the conditional need one type, hence the explicit null object instead of a
    // bare nullptr.
    out["startedBy"] = meeting.startedBy ? to_json(*meeting.startedBy) : nlohmann::ordered_json(nullptr);
    out["joined"] = meeting.joined;
    return out;
}

// An empty list and none are different answers: {} gives an empty list, while [] or {"meetings":
// null} gives none. Records already read are discarded when a later entry fails, so a caller never
// sees part of a list.
std::optional<std::vector<EmAndamento>> read_in_progress(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    std::vector<EmAndamento> out;
    auto list = parsed->find("meetings");
    if (list == parsed->end()) return out;
    if (!list->is_array()) return std::nullopt;
    for (const auto& entry : *list) {
        auto m = read_em_andamento(entry);
        if (!m) return std::nullopt;
        out.push_back(std::move(*m));
    }
    return out;
}

// The labels are searched from the start for each hint, which suits short lists. With labels ["A"]
// and hints for A, B and A, the result holds both A entries in order: repeated hints are not
// merged.
nlohmann::json voice_hint_entries(const std::vector<RoomVoiceHint>& hints, const std::vector<std::string>& labels) {
    auto out = nlohmann::json::array();
    for (const auto& hint : hints) {
        if (std::find(labels.begin(), labels.end(), hint.label) == labels.end()) continue;
        out.push_back(nlohmann::json{{"hint", hint.hint}, {"label", hint.label}});
    }
    return out;
}

nlohmann::json known_speaker_entries(const std::vector<KnownSpeaker>& known,
                                     const std::optional<std::string>& person_id) {
    auto out = nlohmann::json::array();
    for (const auto& speaker : known) {
        // Both ids must be present before they are compared. Without this, two absent ids would
        // count as equal, and a call without `person_id` would drop the speakers tied to nobody.
        // With `person_id` empty, the full list comes out.
        if (speaker.person_id && person_id && *speaker.person_id == *person_id) continue;
        out.push_back(nlohmann::json{{"label", speaker.label}, {"name", speaker.name}});
    }
    return out;
}

// `allowed` is called once per person, in order, and must hold a callable: an empty std::function
// throws when called.
nlohmann::json room_call_entries(const std::vector<RoomCallee>& people,
                                 const std::function<bool(std::string_view email)>& allowed) {
    auto out = nlohmann::json::array();
    for (const auto& person : people) {
        if (!allowed(person.email)) continue;
        out.push_back(nlohmann::json{{"email", person.email}, {"name", person.name}});
    }
    return out;
}

}  // namespace zub

#pragma once
// Records of the live rooms: the people of a room record, and the lists sent with the speaker
// guess and the room call (generic objects: their keys come out in ascending order).
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub {

/// One person present in (or invited to, or who started) a live room: email, name.
struct Presente {
    std::string email;
    std::optional<std::string> name;
    bool operator==(const Presente&) const = default;
};

nlohmann::ordered_json to_json(const Presente& presente);

/// One live meeting in progress as the backend's room list gives it.
struct EmAndamento {
    std::string liveMeetingId;
    std::string title;
    std::optional<std::string> calendarEventId;
    std::optional<std::string> meetingKey;
    std::optional<std::string> projectId;
    std::optional<std::string> meetingTypeId;
    std::string startedAt;  ///< passed on as received
    std::vector<Presente> present;
    std::optional<Presente> startedBy;
    bool joined = false;
    bool operator==(const EmAndamento&) const = default;
};

/// {"liveMeetingId", "title", "calendarEventId", "meetingKey", "projectId", "meetingTypeId",
/// "startedAt", "present", "startedBy", "joined"}, absent values as null.
nlohmann::ordered_json to_json(const EmAndamento& meeting);

/// The backend's room list ({"meetings": [...]}; no "meetings" is an empty list), read strictly:
/// a key given twice, a wrong type, a missing required key or a null where a text, list or
/// boolean is required refuses the whole list (none). Keys not listed are ignored.
std::optional<std::vector<EmAndamento>> read_in_progress(std::string_view body);

/// A voice hint of the meeting: what is known of the voice behind one transcript label.
struct RoomVoiceHint {
    std::string hint;
    std::string label;
};

/// A speaker already known in the meeting (label → name), possibly tied to a person.
struct KnownSpeaker {
    std::string label;
    std::string name;
    std::optional<std::string> person_id;
};

/// A person to call into the room.
struct RoomCallee {
    std::string email;
    std::string name;
};

/// The hints list of the speaker guess: {hint, label} for each hint whose label is one of
/// `labels` (nothing when `labels` is empty), in the hints' order.
nlohmann::json voice_hint_entries(const std::vector<RoomVoiceHint>& hints, const std::vector<std::string>& labels);

/// The known list of the speaker guess: {label, name} for each known speaker, except those tied
/// to `person_id` (a speaker tied to no person always stays).
nlohmann::json known_speaker_entries(const std::vector<KnownSpeaker>& known,
                                     const std::optional<std::string>& person_id);

/// The room call list: {email, name} for each person whose e-mail `allowed` accepts (the mail
/// domain check); the others are dropped without a word. [] when nobody passes.
nlohmann::json room_call_entries(const std::vector<RoomCallee>& people,
                                 const std::function<bool(std::string_view email)>& allowed);

}  // namespace zub

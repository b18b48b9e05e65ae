#pragma once
// `EstadoDaSala`: the meeting as its live room holds it, the answer of GET and PATCH of
// /live/meetings/{room}. Every key is optional (absent and null both read as none); other keys
// are ignored; a key given twice, or a value of another type, makes the whole answer unreadable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/json/instances.hpp"

namespace zub::sync {

struct EstadoDaSala {
    std::optional<std::string> title;
    std::optional<std::string> projectId;
    std::optional<std::string> meetingTypeId;
    std::optional<std::string> groupId;
    std::optional<bool> classificationHidden;
    std::optional<std::string> classifiedAt;  ///< only its presence is used
    std::optional<std::string> enhancedNotes;
    std::optional<std::int64_t> enhancedAtMs;
    bool operator==(const EstadoDaSala&) const = default;
};

/// Reads an answer body; none when it is unreadable (see above).
std::optional<EstadoDaSala> read_room_state(std::string_view body);
/// Reads an already parsed value (an object); none otherwise.
std::optional<EstadoDaSala> read_room_state(const nlohmann::json& value);

}  // namespace zub::sync

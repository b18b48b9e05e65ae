/*
 * Turns the room's JSON into an `EstadoDaSala`, all or nothing. The text overload parses strictly
 * and passes the value to the other one, so both apply the same field rules, and the reason for a
 * rejection is dropped.
 */
#include "sync/estado_da_sala.hpp"

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"

namespace zub::sync {

std::optional<EstadoDaSala> read_room_state(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    auto r = zub::json::RecordReader::object(value, "EstadoDaSala");
    EstadoDaSala e;
    e.title = r.optional<std::string>("title");
    e.projectId = r.optional<std::string>("projectId");
    e.meetingTypeId = r.optional<std::string>("meetingTypeId");
    e.groupId = r.optional<std::string>("groupId");
    e.classificationHidden = r.optional<bool>("classificationHidden");
    e.classifiedAt = r.optional<std::string>("classifiedAt");
    e.enhancedNotes = r.optional<std::string>("enhancedNotes");
    e.enhancedAtMs = r.optional<std::int64_t>("enhancedAtMs");
    // The fields read above count only once `finish` accepts the whole record; one bad key
    // discards them all.
    auto read = r.finish(std::move(e));
    if (!read) return std::nullopt;
    return std::move(*read);
}

std::optional<EstadoDaSala> read_room_state(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) return std::nullopt;
    return read_room_state(*parsed);
}

}  // namespace zub::sync

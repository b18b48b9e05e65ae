#include "sync/estado_da_sala.hpp"

#include "lib/json/read.hpp"
#include "lib/json/strict.hpp"

namespace zub::sync {
namespace {

template <class T>
bool read_optional(const nlohmann::json& object, std::string_view key, std::optional<T>& out) {
    auto value = zub::json::optional_field<T>(object, key);
    if (!value) return false;
    out = std::move(*value);
    return true;
}

}  // namespace

std::optional<EstadoDaSala> ler_estado_da_sala(const nlohmann::json& value) {
    if (!value.is_object()) return std::nullopt;
    EstadoDaSala e;
    const bool ok =
        read_optional(value, "title", e.title) && read_optional(value, "projectId", e.projectId) &&
        read_optional(value, "meetingTypeId", e.meetingTypeId) && read_optional(value, "groupId", e.groupId) &&
        read_optional(value, "classificationHidden", e.classificationHidden) &&
        read_optional(value, "classifiedAt", e.classifiedAt) &&
        read_optional(value, "enhancedNotes", e.enhancedNotes) && read_optional(value, "enhancedAtMs", e.enhancedAtMs);
    if (!ok) return std::nullopt;
    return e;
}

std::optional<EstadoDaSala> ler_estado_da_sala(std::string_view body) {
    auto parsed = zub::json::parse_strict(body);
    if (!parsed) return std::nullopt;
    return ler_estado_da_sala(*parsed);
}

}  // namespace zub::sync

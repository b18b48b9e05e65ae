#pragma once
// A group as the backend's lists carry it (an object, or an array of its five values) and as the
// interface receives it, and the route of a project's group list. Pure; no state.
#include <expected>
#include <optional>
#include <string>

#include "lib/json/instances.hpp"
#include "storage/mirrors.hpp"

namespace zub::grupos {

/// A group of a server list: an object with "id" and "name" (texts) and "icon", "color",
/// "context" (text, null or absent), other keys skipped; or an array of exactly those five
/// values in that order. Anything else, or a value of another type, is the reader's message.
std::expected<Grupo, std::string> read_grupo(const nlohmann::json& value);

/// {"id", "name", "icon", "color", "context"}, none as null.
nlohmann::ordered_json grupo_to_json(const Grupo& grupo);
/// The same with "projectId" (null for a general group).
nlohmann::ordered_json grupo_with_project_to_json(const Grupo& grupo, const std::optional<std::string>& project_id);

/// "/projects/{project}/groups" (the project as one path segment), or "/groups" without a project;
/// none for a project id that cannot be one segment ("", ".", "..").
std::optional<std::string> groups_route(const std::optional<std::string>& project_id);

}  // namespace zub::grupos

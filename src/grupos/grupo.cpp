/*
 * Converts a group between the backend's list form and the interface's JSON, and builds the route
 * its list is fetched from.
 */
#include "grupos/grupo.hpp"

#include "auth/backend_request.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/write.hpp"

namespace zub::grupos {

std::expected<Grupo, std::string> read_grupo(const nlohmann::json& value) {
    // The 5 is the length of the array form and the indexes below are its positions: ["g1",
    // "Vendas", null, null, null] gives id "g1" and name "Vendas". Changing a position changes
    // which value a field receives.
    auto r = json::RecordReader::open(value, "Grupo", 5);
    Grupo grupo;
    grupo.id = r.required<std::string>("id", 0);
    grupo.name = r.required<std::string>("name", 1);
    grupo.icon = r.optional<std::string>("icon", 2);
    grupo.color = r.optional<std::string>("color", 3);
    grupo.context = r.optional<std::string>("context", 4);
    return r.finish(std::move(grupo));
}

nlohmann::ordered_json grupo_to_json(const Grupo& grupo) {
    nlohmann::ordered_json out;
    out["id"] = grupo.id;
    out["name"] = grupo.name;
    out["icon"] = records::value_or_null(grupo.icon);
    out["color"] = records::value_or_null(grupo.color);
    out["context"] = records::value_or_null(grupo.context);
    return out;
}

nlohmann::ordered_json grupo_with_project_to_json(const Grupo& grupo, const std::optional<std::string>& project_id) {
    auto out = grupo_to_json(grupo);
    out["projectId"] = records::value_or_null(project_id);
    return out;
}

std::optional<std::string> groups_route(const std::optional<std::string>& project_id) {
    // No project and an empty project id differ: the first means the general groups, the second
    // goes to route_with_id and gives none.
    if (!project_id) return std::string("/groups");
    return backend::route_with_id("/projects/", *project_id, "/groups");
}

}  // namespace zub::grupos

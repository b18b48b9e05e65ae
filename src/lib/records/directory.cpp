/*
 * Turns the people directory's records into JSON objects, one to_json overload per record.
 * ordered_json keeps insertion order, so the order of the assignments is the order of the keys in
 * the output, and moving a line changes it. Optional members go through value_or_null and are
 * assigned unconditionally, so their keys are present even without a value.
 */
#include "lib/records/directory.hpp"

#include "lib/records/write.hpp"

namespace zub {

using records::list;
using records::value_or_null;

nlohmann::ordered_json to_json(const DirectoryPerson& person) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = person.id;
    out["name"] = person.name;
    out["email"] = person.email;
    out["jobTitle"] = value_or_null(person.jobTitle);
    return out;
}

nlohmann::ordered_json to_json(const ProfileClient& client) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = client.id;
    out["name"] = client.name;
    return out;
}

nlohmann::ordered_json to_json(const ProfileProject& project) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = project.id;
    out["title"] = project.title;
    out["role"] = value_or_null(project.role);
    out["client"] = value_or_null(project.client);
    return out;
}

nlohmann::ordered_json to_json(const ProfileManager& manager) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = manager.name;
    out["email"] = manager.email;
    return out;
}

nlohmann::ordered_json to_json(const PersonProfile& profile) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = profile.id;
    out["name"] = profile.name;
    out["email"] = profile.email;
    out["image"] = value_or_null(profile.image);
    out["active"] = profile.active;
    out["jobTitle"] = value_or_null(profile.jobTitle);
    out["sector"] = value_or_null(profile.sector);
    out["manager"] = value_or_null(profile.manager);
    // Projects are a plain vector, not an optional: a person without any has an empty vector, so
    // this member has no absent state to write.
    out["projects"] = list(profile.projects);
    return out;
}

}  // namespace zub

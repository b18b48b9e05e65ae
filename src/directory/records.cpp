/*
 * Converts the people directory between the backend's JSON and typed records. A response body goes
 * through the strict parser and then a record reader, with nested clients, managers and projects
 * read by helper functions passed to that reader. Each reading step yields a value or a text
 * describing the fault, so a fault in a nested record reaches the caller in place of the whole
 * answer. The to_json overloads go the other way, and their order of assignment is the order of
 * keys the interface receives.
 */
#include "directory/records.hpp"

#include <utility>

#include "lib/json/read.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/json/strict.hpp"
#include "lib/json/write.hpp"

namespace zub {

using records::list;
using records::value_or_null;

namespace {

template <class T>
using Read = std::expected<T, std::string>;

std::string parse_fault(const json::ParseError& error) {
    return error.message + " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
}

}  // namespace

// The field calls hand back plain values, so a fault can surface only through finish. Until finish
// has answered, the person may be incomplete and must not be used. Designated initialisers run in
// order of declaration, so the keys are read as id, name, email, jobTitle.
Read<DirectoryPerson> DirectoryPerson::from_json(const nlohmann::json& value) {
    auto f = json::RecordReader::object(value, "DirectoryPerson");
    DirectoryPerson person{.id = f.required<std::string>("id"),
                           .name = f.required<std::string>("name"),
                           .email = f.required<std::string>("email"),
                           .jobTitle = f.optional<std::string>("jobTitle")};
    return f.finish(std::move(person));
}

Read<ProfileClient> ProfileClient::from_json(const nlohmann::json& value) {
    auto f = json::RecordReader::object(value, "ProfileClient");
    ProfileClient client{.id = f.required<std::string>("id"), .name = f.required<std::string>("name")};
    return f.finish(std::move(client));
}

Read<ProfileProject> ProfileProject::from_json(const nlohmann::json& value) {
    auto f = json::RecordReader::object(value, "ProfileProject");
    // "client" may be absent or null, and both give none: the default covers the absent key and
    // the optional reader covers null. A client object lacking its name is still a fault of the
    // whole project.
    ProfileProject project{
        .id = f.required<std::string>("id"),
        .title = f.required<std::string>("title"),
        .role = f.optional<std::string>("role"),
        .client = f.present_or<std::optional<ProfileClient>>("client", std::nullopt, read_optional_profile_client)};
    return f.finish(std::move(project));
}

Read<ProfileManager> ProfileManager::from_json(const nlohmann::json& value) {
    auto f = json::RecordReader::object(value, "ProfileManager");
    ProfileManager manager{.name = f.required<std::string>("name"), .email = f.required<std::string>("email")};
    return f.finish(std::move(manager));
}

Read<PersonProfile> PersonProfile::from_json(const nlohmann::json& value) {
    auto f = json::RecordReader::object(value, "PersonProfile");
    // The explicit false for "active" overrides the member's own default of true, so only a card
    // that says so is active. An absent "projects" becomes an empty list, while null is refused by
    // the list reader; "manager" accepts both.
    PersonProfile profile{
        .id = f.required<std::string>("id"),
        .name = f.required<std::string>("name"),
        .email = f.required<std::string>("email"),
        .image = f.optional<std::string>("image"),
        .active = f.flag("active", false),
        .jobTitle = f.optional<std::string>("jobTitle"),
        .sector = f.optional<std::string>("sector"),
        .manager = f.present_or<std::optional<ProfileManager>>("manager", std::nullopt, read_optional_profile_manager),
        .projects = f.present_or<std::vector<ProfileProject>>("projects", {}, read_profile_project_list)};
    return f.finish(std::move(profile));
}

// A named function because present_or takes the reader of a nested value as an argument; the three
// below serve the same purpose.
Read<std::vector<DirectoryPerson>> read_directory_person_list(const nlohmann::json& value) {
    return json::read<std::vector<DirectoryPerson>>(value);
}

Read<std::vector<ProfileProject>> read_profile_project_list(const nlohmann::json& value) {
    return json::read<std::vector<ProfileProject>>(value);
}

// The optional in the requested type is what lets null through; reading a bare ProfileClient would
// demand an object.
Read<std::optional<ProfileClient>> read_optional_profile_client(const nlohmann::json& value) {
    return json::read<std::optional<ProfileClient>>(value);
}

Read<std::optional<ProfileManager>> read_optional_profile_manager(const nlohmann::json& value) {
    return json::read<std::optional<ProfileManager>>(value);
}

// Two kinds of fault share one error text: a body that is not JSON, described by parse_fault, and
// a body of the wrong shape, described by the record reader. A body of {} is neither: it succeeds
// with no people, so callers cannot tell it from an empty "people".
Read<std::vector<DirectoryPerson>> read_directory_search_answer(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed) return std::unexpected(parse_fault(parsed.error()));
    auto f = json::RecordReader::object(*parsed, "SearchAnswer");
    auto people = f.present_or<std::vector<DirectoryPerson>>("people", {}, read_directory_person_list);
    return f.finish(std::move(people));
}

Read<PersonProfile> read_person_profile(std::string_view body) {
    auto parsed = json::parse_strict(body);
    // The check must come before the dereference below, since reading the value of an expected
    // that holds an error is undefined.
    if (!parsed) return std::unexpected(parse_fault(parsed.error()));
    return PersonProfile::from_json(*parsed);
}

// ordered_json keeps insertion order, unlike the default json type, which sorts its keys. Moving
// an assignment therefore changes the output. A person without a job title still gets the key, as
// "jobTitle": null.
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
    // A project without a client writes null here, which read_optional_profile_client reads back
    // as none.
    out["client"] = value_or_null(project.client);
    return out;
}

nlohmann::ordered_json to_json(const ProfileManager& manager) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["name"] = manager.name;
    out["email"] = manager.email;
    return out;
}

// Absent optionals keep their key with null, so the interface always finds the same nine keys.
// "projects" goes through list instead, because a vector has no absent state.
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
    out["projects"] = list(profile.projects);
    return out;
}

}  // namespace zub

#pragma once
// The workspace as it travels: the backend's answer to GET /workspace, its conversion into
// projects with their people, the JSON the interface receives, and the synchronisation's error.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"
#include "storage/mirrors.hpp"
#include "storage/person.hpp"
#include "storage/storage_error.hpp"

namespace zub::workspace {

/// One of the organisation's people on a project, as the server sends it.
struct RawMember {
    std::string userId;
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> image;
    std::optional<std::string> role;
    bool active = true;
};

/// One of the client's people on a project, as the server sends it.
struct RawContact {
    std::string contactId;
    std::string name;
    std::optional<std::string> email;
    std::optional<std::string> jobTitle;
    std::optional<std::string> role;
    bool active = true;
};

/// A project with its people as the server sends them ("people", when sent, is read and dropped).
struct RawProject {
    Project project;  ///< own keys; no client, no people
    std::vector<RawMember> members;
    std::vector<RawContact> contacts;
};

/// The whole answer.
struct Payload {
    bool configured = false;
    std::vector<Client> clients;
    std::vector<RawProject> projects;
};

/// Reads the answer body strictly: a key given twice, a missing required key or a value of the
/// wrong type makes the whole answer unreadable (the error says why).
std::expected<Payload, std::string> read_payload(std::string_view body);

/// Members (in order) then contacts (in order) become the project's people.
Project project_from_raw(RawProject raw);
Person person_from_member(RawMember member);
Person person_from_contact(RawContact contact);

/// The interface's JSON forms, keys in their fixed order, none written as null.
nlohmann::ordered_json client_to_json(const Client& client);
nlohmann::ordered_json person_to_json(const Person& person);
/// Appends the eight person keys to `object` (the attendance list adds its own after them).
void write_person_into(nlohmann::ordered_json& object, const Person& person);
nlohmann::ordered_json project_to_json(const Project& project);

/// {"clients": n, "projects": n, "configured": flag}.
nlohmann::ordered_json workspace_sync_to_json(std::uint64_t clients, std::uint64_t projects, bool configured);

/// The synchronisation's error.
struct WorkspaceError {
    enum class Kind { storage, unauthorized, fetch, outdated };
    Kind kind;
    StorageError storage = StorageError::query;

    static WorkspaceError of_storage(StorageError e) { return {Kind::storage, e}; }
    static WorkspaceError unauthorized() { return {Kind::unauthorized}; }
    static WorkspaceError fetch() { return {Kind::fetch}; }
    static WorkspaceError outdated() { return {Kind::outdated}; }

    /// "unauthorized", "fetch", "outdated" or the storage code.
    std::string_view code() const;
    /// The log text of the error.
    std::string log_text() const;
};

}  // namespace zub::workspace

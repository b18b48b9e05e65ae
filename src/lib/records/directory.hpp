#pragma once
// Records of the people directory as the interface receives them (keys in this order, absent
// values written as null).
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zub {

/// One person found by `search_directory`: id, name, email, jobTitle.
struct DirectoryPerson {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> jobTitle;
    bool operator==(const DirectoryPerson&) const = default;
};

/// ProfileProject.client: id, name.
struct ProfileClient {
    std::string id;
    std::string name;
    bool operator==(const ProfileClient&) const = default;
};

/// One project of a profile: id, title, role, client.
struct ProfileProject {
    std::string id;
    std::string title;
    std::optional<std::string> role;
    std::optional<ProfileClient> client;
    bool operator==(const ProfileProject&) const = default;
};

/// PersonProfile.manager: name, email.
struct ProfileManager {
    std::string name;
    std::string email;
    bool operator==(const ProfileManager&) const = default;
};

/// The answer of `person_profile`: id, name, email, image, active, jobTitle, sector, manager,
/// projects.
struct PersonProfile {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> image;
    bool active = true;
    std::optional<std::string> jobTitle;
    std::optional<std::string> sector;
    std::optional<ProfileManager> manager;
    std::vector<ProfileProject> projects;
    bool operator==(const PersonProfile&) const = default;
};

nlohmann::ordered_json to_json(const DirectoryPerson& person);
nlohmann::ordered_json to_json(const ProfileClient& client);
nlohmann::ordered_json to_json(const ProfileProject& project);
nlohmann::ordered_json to_json(const ProfileManager& manager);
nlohmann::ordered_json to_json(const PersonProfile& profile);

}  // namespace zub

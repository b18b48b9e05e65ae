#pragma once
// Records of the people directory: read strictly from the backend's answers (keys matched
// exactly, unknown keys skipped; a missing required key, a wrong type or a key given twice makes
// the whole answer unreadable) and written to the interface with every key in this order, absent
// values as null.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub {

/// One person found by `search_directory`: id, name, email, jobTitle.
struct DirectoryPerson {
    std::string id;
    std::string name;
    std::string email;
    std::optional<std::string> jobTitle;
    bool operator==(const DirectoryPerson&) const = default;
    static std::expected<DirectoryPerson, std::string> from_json(const nlohmann::json& value);
};

/// ProfileProject.client: id, name.
struct ProfileClient {
    std::string id;
    std::string name;
    bool operator==(const ProfileClient&) const = default;
    static std::expected<ProfileClient, std::string> from_json(const nlohmann::json& value);
};

/// One project of a profile: id, title, role, client.
struct ProfileProject {
    std::string id;
    std::string title;
    std::optional<std::string> role;
    std::optional<ProfileClient> client;
    bool operator==(const ProfileProject&) const = default;
    static std::expected<ProfileProject, std::string> from_json(const nlohmann::json& value);
};

/// PersonProfile.manager: name, email.
struct ProfileManager {
    std::string name;
    std::string email;
    bool operator==(const ProfileManager&) const = default;
    static std::expected<ProfileManager, std::string> from_json(const nlohmann::json& value);
};

/// The answer of `person_profile`: id, name, email, image, active, jobTitle, sector, manager,
/// projects. A card read without "active" is inactive.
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
    static std::expected<PersonProfile, std::string> from_json(const nlohmann::json& value);
};

/// A JSON array of people; null or any other value is refused.
std::expected<std::vector<DirectoryPerson>, std::string> read_directory_person_list(const nlohmann::json& value);
/// A JSON array of a card's projects; null or any other value is refused.
std::expected<std::vector<ProfileProject>, std::string> read_profile_project_list(const nlohmann::json& value);
/// Null gives none; an object must be a whole ProfileClient; any other value is refused.
std::expected<std::optional<ProfileClient>, std::string> read_optional_profile_client(const nlohmann::json& value);
/// Null gives none; an object must be a whole ProfileManager; any other value is refused.
std::expected<std::optional<ProfileManager>, std::string> read_optional_profile_manager(const nlohmann::json& value);

/// The body of a directory search: an object whose "people" (absent: none) lists the people.
/// The error describes the fault ("missing field `id` at line 1 column 20").
std::expected<std::vector<DirectoryPerson>, std::string> read_directory_search_answer(std::string_view body);
/// The body of a person's card.
std::expected<PersonProfile, std::string> read_person_profile(std::string_view body);

nlohmann::ordered_json to_json(const DirectoryPerson& person);
nlohmann::ordered_json to_json(const ProfileClient& client);
nlohmann::ordered_json to_json(const ProfileProject& project);
nlohmann::ordered_json to_json(const ProfileManager& manager);
nlohmann::ordered_json to_json(const PersonProfile& profile);

}  // namespace zub

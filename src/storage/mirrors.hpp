#pragma once
// Mirrors of the lists the backend owns: groups, the meeting-type tree and the workspace (clients,
// projects and their people). Each replacement rewrites its mirror whole in one transaction (a
// repeated id fails it and the old mirror stays). Blocking; each call takes the Store lock once,
// except the two "of_meeting" reads, which take it twice.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/person.hpp"
#include "storage/storage_error.hpp"

namespace zub {

class Store;

struct Grupo {
    std::string id;
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> color;
    std::optional<std::string> context;
    bool operator==(const Grupo&) const = default;
};

struct Section {
    std::string title;
    std::string instructions;
    bool operator==(const Section&) const = default;
};

struct MeetingType {
    std::string id;
    std::optional<std::string> parentId;
    std::string name;
    std::string context;
    std::string bestPractices;
    std::string copilotPrompt;
    std::optional<std::string> icon;
    std::optional<std::string> color;
    std::vector<Section> sections;
    bool active = true;
    std::int64_t sort = 0;
    bool operator==(const MeetingType&) const = default;
};

struct Client {
    std::string id;
    std::string name;
    std::optional<std::string> logo;
    std::optional<std::string> context;
    std::optional<std::string> city;
    std::optional<std::string> state;
    bool active = true;
    bool operator==(const Client&) const = default;
};

/// A project as the mirror reads it, with its client and people.
struct Project {
    std::string id;
    std::string clientId;
    std::string title;
    std::optional<std::string> context;
    std::optional<std::string> startDate;
    std::optional<std::string> endDate;
    std::optional<std::string> role;
    bool done = false;
    std::optional<Client> client;
    std::vector<Person> people;
    bool operator==(const Project&) const = default;
};

/// The sections as a JSON array of {"title", "instructions"}; "[]" when it cannot be written.
std::string sections_json_text(const std::vector<Section>& sections);
/// A JSON array of sections; an empty list for anything else.
std::vector<Section> read_sections(std::string_view text);

StorageResult<void> replace_groups(Store& store, const std::optional<std::string>& project_id,
                                   const std::vector<Grupo>& groups);
/// The groups of the project (none: the general groups) by name, NOCASE.
StorageResult<std::vector<Grupo>> groups_of_project(Store& store, const std::optional<std::string>& project_id);
/// Every group with its project id (none: a general group), by id.
StorageResult<std::vector<std::pair<Grupo, std::optional<std::string>>>> all_groups(Store& store);
/// The group and its project id.
StorageResult<std::optional<std::pair<Grupo, std::optional<std::string>>>> group_by_id(Store& store,
                                                                                       std::string_view group_id);
StorageResult<std::optional<Grupo>> group_of_meeting(Store& store, std::string_view meeting_id);
/// Clears the group of its meetings (each is queued for upload); answers how many changed.
StorageResult<std::int64_t> ungroup_meetings(Store& store, std::string_view group_id);
StorageResult<void> replace_meeting_types(Store& store, const std::vector<MeetingType>& types);
/// Every type by sort, then name (byte order).
StorageResult<std::vector<MeetingType>> all_meeting_types(Store& store);
/// The meeting's type path, root first, at most 32 types.
StorageResult<std::vector<MeetingType>> meeting_type_of_meeting(Store& store, std::string_view meeting_id);
StorageResult<std::int64_t> count_meetings_of_type(Store& store, std::string_view type_id);
/// Replaces clients, projects and people; `projects` carry their people and no client record.
StorageResult<void> replace_workspace_mirror(Store& store, const std::vector<Client>& clients,
                                             const std::vector<Project>& projects);
/// Open projects first, then start date descending (none last), then title.
StorageResult<std::vector<Project>> projects_with_people(Store& store);
StorageResult<std::optional<Project>> project_of_meeting(Store& store, std::string_view meeting_id);

}  // namespace zub

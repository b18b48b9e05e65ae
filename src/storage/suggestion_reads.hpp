#pragma once
// The lean reads of the classification suggestions, which run on the main thread: only the
// columns the scoring looks at, one statement per table. Blocking; each call takes the Store
// lock once.
#include <optional>
#include <string>
#include <vector>

#include "storage/person.hpp"
#include "storage/storage_error.hpp"

namespace zub {

class Store;

/// A mirrored project as the suggestions see it: its client's name and the people that have an
/// e-mail address (in no particular order).
struct SuggestionProject {
    struct Someone {
        std::string email;
        PersonSide side = PersonSide::client;
        bool operator==(const Someone&) const = default;
    };
    std::string id;
    std::string title;
    std::optional<std::string> client_name;  ///< none when no client row matches
    bool done = false;
    std::optional<std::string> end_date;
    std::vector<Someone> people;
    bool operator==(const SuggestionProject&) const = default;
};

/// Every mirrored project in the order of `projects_with_people` (open first, start date
/// descending with none last, then title).
StorageResult<std::vector<SuggestionProject>> suggestion_projects(Store& store);

}  // namespace zub

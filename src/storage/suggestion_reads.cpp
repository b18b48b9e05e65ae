/*
 * Builds the suggestion projects in two passes under one hold of the lock: the first statement
 * fills the list in its final order, the second hands each person to a project through a map keyed
 * by id.
 */
#include "storage/suggestion_reads.hpp"

#include <string_view>
#include <unordered_map>

#include "storage/store.hpp"

namespace zub {

StorageResult<std::vector<SuggestionProject>> suggestion_projects(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<SuggestionProject>> {
        // The LEFT JOIN keeps projects without a client. `start_date IS NULL` is 0 for dated rows
        // and 1 for undated ones, which puts the undated last.
        auto projects =
            ZUB_TRY(db.prepare("SELECT p.id, p.title, c.name, p.done, p.end_date FROM projects p LEFT JOIN clients c "
                               "ON c.id = p.client_id "
                               "ORDER BY p.done ASC, p.start_date IS NULL, p.start_date DESC, p.title ASC"));
        std::vector<SuggestionProject> out;
        while (ZUB_TRY(projects.step())) {
            auto [id, title, client, done, end] = ZUB_TRY(
                (projects
                     .row<std::string, std::string, std::optional<std::string>, bool, std::optional<std::string>>()));
            out.push_back({std::move(id), std::move(title), std::move(client), done, std::move(end), {}});
        }
        // Keys view the ids inside `out` and values point at its elements, so `out` must not grow
        // or be reordered from here on.
        std::unordered_map<std::string_view, SuggestionProject*> by_id;
        by_id.reserve(out.size());
        for (auto& p : out) by_id.emplace(p.id, &p);
        auto people = ZUB_TRY(db.prepare("SELECT project_id, email, side FROM project_people WHERE email IS NOT NULL"));
        while (ZUB_TRY(people.step())) {
            auto [project_id, email, side] = ZUB_TRY((people.row<std::string, std::string, std::string>()));
            auto project = by_id.find(project_id);
            if (project == by_id.end()) continue;
            project->second->people.push_back({std::move(email), person_side_from_text(side)});
        }
        return out;
    });
}

}  // namespace zub

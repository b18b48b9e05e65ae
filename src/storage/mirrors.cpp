/*
 * Keeps local copies of groups, meeting types, clients, projects and project people in SQLite and
 * reads them back as structs. A replacement deletes the old rows, refills the tables through
 * prepared inserts and commits last, so a failure on the way leaves no half-written list. Meetings
 * refer to these rows by id and may name one that the mirror lacks, so lookups answer a missing
 * match with an empty value, not an error. The reads that lead from a meeting to its type path or
 * project fetch the meeting first and then a full list, each under its own lock.
 */
#include "storage/mirrors.hpp"

#include <algorithm>
#include <unordered_map>

#include "storage/meetings.hpp"
#include "storage/store.hpp"

namespace zub {
namespace {

// The alias g is part of the text, so a statement using it must read from meeting_groups g. The
// join in group_of_meeting needs the prefix, because meetings has an id column too.
constexpr std::string_view kGroupColumns = "g.id, g.name, g.icon, g.color, g.context";

using GroupRow = std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                            std::optional<std::string>>;

// Takes the row by value and moves the texts out of it, so callers hand theirs over with
// std::move. The order must follow kGroupColumns and the fields of Grupo: icon, color and context
// share one type, so a swap would still compile.
Grupo group_from(GroupRow row) {
    auto& [id, name, icon, color, context] = row;
    return Grupo{std::move(id), std::move(name), std::move(icon), std::move(color), std::move(context)};
}

}  // namespace

// Replaces the groups of one project, or the general groups when project_id is none; the rows of
// other projects stay. An empty list just clears that project's groups.
StorageResult<void> replace_groups(Store& store, const std::optional<std::string>& project_id,
                                   const std::vector<Grupo>& groups) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        // IS and not =, because none is bound as NULL and "project_id = NULL" matches no row: the
        // old general groups would stay and clash with the ids inserted below.
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_groups WHERE project_id IS ?1", project_id));
        auto st = ZUB_TRY(db.prepare(
            "INSERT INTO meeting_groups (id, project_id, name, icon, color, context) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
        for (const auto& g : groups) {
            // SQLite refuses new values on a statement that has run and was not reset, so the
            // reset comes before the bind on each round.
            st.reset();
            st.bind_all(g.id, project_id, g.name, g.icon, g.color, g.context);
            ZUB_TRY_VOID(st.run());
        }
        return tx.commit();
    });
}

StorageResult<std::vector<Grupo>> groups_of_project(Store& store, const std::optional<std::string>& project_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<Grupo>> {
        // IS again lets none find the rows whose project_id is NULL. NOCASE folds ASCII letters
        // only: "beta" comes before "Zeta", but "Água" comes after both.
        auto rows = ZUB_TRY((db.query_rows<std::string, std::string, std::optional<std::string>,
                                           std::optional<std::string>, std::optional<std::string>>(
            "SELECT " + std::string(kGroupColumns) +
                " FROM meeting_groups g WHERE g.project_id IS ?1 ORDER BY g.name COLLATE NOCASE",
            project_id)));
        std::vector<Grupo> out;
        out.reserve(rows.size());
        for (auto& row : rows) out.push_back(group_from(std::move(row)));
        return out;
    });
}

StorageResult<std::vector<std::pair<Grupo, std::optional<std::string>>>> all_groups(Store& store) {
    return store.with(
        [&](db::Connection& db) -> StorageResult<std::vector<std::pair<Grupo, std::optional<std::string>>>> {
            // The project id is read as a sixth column behind kGroupColumns and travels beside the
            // group, since Grupo has no field for it.
            auto rows =
                ZUB_TRY((db.query_rows<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                                       std::optional<std::string>, std::optional<std::string>>(
                    "SELECT " + std::string(kGroupColumns) + ", g.project_id FROM meeting_groups g ORDER BY g.id")));
            std::vector<std::pair<Grupo, std::optional<std::string>>> out;
            out.reserve(rows.size());
            for (auto& [id, name, icon, color, context, project] : rows) {
                out.emplace_back(
                    group_from({std::move(id), std::move(name), std::move(icon), std::move(color), std::move(context)}),
                    std::move(project));
            }
            return out;
        });
}

// There are two levels of none: an unknown id gives an empty outer value, while a general group
// gives a filled one whose project id is empty. Callers must test them separately.
StorageResult<std::optional<std::pair<Grupo, std::optional<std::string>>>> group_by_id(Store& store,
                                                                                       std::string_view group_id) {
    using Answer = std::optional<std::pair<Grupo, std::optional<std::string>>>;
    return store.with([&](db::Connection& db) -> StorageResult<Answer> {
        auto row =
            ZUB_TRY((db.query_row<std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                                  std::optional<std::string>, std::optional<std::string>>(
                "SELECT " + std::string(kGroupColumns) + ", g.project_id FROM meeting_groups g WHERE g.id = ?1",
                group_id)));
        if (!row) return Answer{};
        auto& [id, name, icon, color, context, project] = *row;
        return Answer{
            std::pair{Grupo{std::move(id), std::move(name), std::move(icon), std::move(color), std::move(context)},
                      std::move(project)}};
    });
}

StorageResult<std::optional<Grupo>> group_of_meeting(Store& store, std::string_view meeting_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::optional<Grupo>> {
        // The inner join gives no row in three cases alike: the meeting does not exist, it has no
        // group, or its group_id names a group that is not in the mirror.
        auto row = ZUB_TRY((db.query_row<std::string, std::string, std::optional<std::string>,
                                         std::optional<std::string>, std::optional<std::string>>(
            "SELECT " + std::string(kGroupColumns) +
                " FROM meetings m JOIN meeting_groups g ON g.id = m.group_id WHERE m.id = ?1",
            meeting_id)));
        if (!row) return std::optional<Grupo>{};
        return std::optional<Grupo>{group_from(std::move(*row))};
    });
}

// Touches the meetings alone; the row in meeting_groups stays. The answer is 0 when no meeting has
// the group.
StorageResult<std::int64_t> ungroup_meetings(Store& store, std::string_view group_id) {
    return store.with([&](db::Connection& db) {
        return db.run("UPDATE meetings SET group_id = NULL WHERE group_id = ?1", group_id);
    });
}

// The whole tree goes and is written anew, so an empty list clears the table. A parent_id is
// stored as given; meeting_type_of_meeting copes with one that leads to no type.
StorageResult<void> replace_meeting_types(Store& store, const std::vector<MeetingType>& types) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        ZUB_TRY_VOID(db.run("DELETE FROM meeting_types"));
        auto st = ZUB_TRY(db.prepare(
            "INSERT INTO meeting_types (id, parent_id, name, context, best_practices, copilot_prompt, icon, color, "
            "sections, active, sort) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
        for (const auto& t : types) {
            st.reset();
            // The values fill the placeholders by position. The sections have no table of their
            // own: they go as one JSON text into ?9, between color and active.
            st.bind_all(t.id, t.parentId, t.name, t.context, t.bestPractices, t.copilotPrompt, t.icon, t.color,
                        sections_json_text(t.sections), t.active, t.sort);
            ZUB_TRY_VOID(st.run());
        }
        return tx.commit();
    });
}

StorageResult<std::vector<MeetingType>> all_meeting_types(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<MeetingType>> {
        // Types with the same sort are ordered by the bytes of their names, so "Zeta" comes before
        // "alfa".
        auto st = ZUB_TRY(db.prepare(
            "SELECT id, parent_id, name, context, best_practices, copilot_prompt, icon, color, sections, active, sort "
            "FROM meeting_types ORDER BY sort ASC, name COLLATE BINARY ASC"));
        std::vector<MeetingType> out;
        while (ZUB_TRY(st.step())) {
            // The types must follow the SELECT by position. Sections arrive as text, and
            // read_sections gives an empty list for text it cannot read, so one bad value does not
            // fail the read of all types.
            auto [id, parent, name, context, practices, prompt, icon, color, sections, active, sort] = ZUB_TRY(
                (st.row<std::string, std::optional<std::string>, std::string, std::string, std::string, std::string,
                        std::optional<std::string>, std::optional<std::string>, std::string, bool, std::int64_t>()));
            out.push_back(MeetingType{std::move(id), std::move(parent), std::move(name), std::move(context),
                                      std::move(practices), std::move(prompt), std::move(icon), std::move(color),
                                      read_sections(sections), active, sort});
        }
        return out;
    });
}

// Climbs from the meeting's type to the root through parentId, then turns the path round. With A,
// B under A and C under B, a meeting of type C collects C, B, A and answers A, B, C. An unknown
// meeting or one without a type gives an empty path.
StorageResult<std::vector<MeetingType>> meeting_type_of_meeting(Store& store, std::string_view meeting_id) {
    constexpr std::size_t kMaxDepth = 32;
    auto meeting = ZUB_TRY(meeting_by_id(store, meeting_id));
    if (!meeting || !meeting->meetingTypeId) return std::vector<MeetingType>{};
    auto types = ZUB_TRY(all_meeting_types(store));
    std::vector<MeetingType> path;
    std::optional<std::string> next = meeting->meetingTypeId;
    // The bound also ends a climb through a loop: two types naming each other as parent give 32
    // entries. In a deeper tree the types nearest the root are the ones cut off, since the climb
    // starts at the other end.
    while (next && path.size() < kMaxDepth) {
        auto found = std::ranges::find(types, *next, &MeetingType::id);
        // A parent that is not in the mirror ends the climb, and the types found so far are still
        // answered; the first entry is then not a root.
        if (found == types.end()) break;
        // Copied, not moved: parentId is read from the same element next, and the list is searched
        // again on the following round.
        path.push_back(*found);
        next = found->parentId;
    }
    std::ranges::reverse(path);
    return path;
}

StorageResult<std::int64_t> count_meetings_of_type(Store& store, std::string_view type_id) {
    return store.with([&](db::Connection& db) -> StorageResult<std::int64_t> {
        auto n =
            ZUB_TRY(db.query_value<std::int64_t>("SELECT COUNT(*) FROM meetings WHERE meeting_type_id = ?1", type_id));
        // COUNT(*) gives a row even when nothing matches, so the 0 merely settles the optional
        // that query_value returns.
        return n.value_or(0);
    });
}

// Rewrites three tables as one unit, so new projects are not left beside old clients. Client rows
// come from the clients argument; the client field of a Project is not read here.
StorageResult<void> replace_workspace_mirror(Store& store, const std::vector<Client>& clients,
                                             const std::vector<Project>& projects) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        auto tx = ZUB_TRY(db.begin());
        // Rows that refer to others go first: people name projects, and projects name clients. The
        // inserts below run the other way round.
        ZUB_TRY_VOID(db.run("DELETE FROM project_people"));
        ZUB_TRY_VOID(db.run("DELETE FROM projects"));
        ZUB_TRY_VOID(db.run("DELETE FROM clients"));
        auto client = ZUB_TRY(db.prepare(
            "INSERT INTO clients (id, name, logo, context, city, state, active) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
        for (const auto& c : clients) {
            client.reset();
            client.bind_all(c.id, c.name, c.logo, c.context, c.city, c.state, c.active);
            ZUB_TRY_VOID(client.run());
        }
        auto project =
            ZUB_TRY(db.prepare("INSERT INTO projects (id, client_id, title, context, start_date, end_date, done, role) "
                               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"));
        for (const auto& p : projects) {
            project.reset();
            project.bind_all(p.id, p.clientId, p.title, p.context, p.startDate, p.endDate, p.done, p.role);
            ZUB_TRY_VOID(project.run());
        }
        // With OR REPLACE, a person row that clashes with an earlier one on a unique key takes its
        // place, so the later entry wins. The plain inserts above fail the whole replacement in
        // that case.
        auto person = ZUB_TRY(db.prepare(
            "INSERT OR REPLACE INTO project_people (project_id, person_id, side, name, email, job_title, role, active, "
            "image) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
        for (const auto& p : projects) {
            for (const auto& who : p.people) {
                person.reset();
                // The side is stored as text; projects_with_people turns it back with
                // person_side_from_text, so the two functions must agree on the words.
                person.bind_all(p.id, who.id, person_side_text(who.side), who.name, who.email, who.jobTitle, who.role,
                                who.active, who.image);
                ZUB_TRY_VOID(person.run());
            }
        }
        return tx.commit();
    });
}

// Runs two statements under one lock and joins them in memory: first the projects with their
// clients, then the people. A project without people keeps an empty list.
StorageResult<std::vector<Project>> projects_with_people(Store& store) {
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<Project>> {
        // The left join keeps a project whose client is not mirrored. "start_date IS NULL" is 0
        // for a dated project and 1 for an undated one, which puts the undated last within the
        // open and the done projects.
        auto st = ZUB_TRY(
            db.prepare("SELECT p.id, p.client_id, p.title, p.context, p.start_date, p.end_date, p.role, p.done, "
                       "c.id, c.name, c.logo, c.context, c.city, c.state, c.active "
                       "FROM projects p LEFT JOIN clients c ON c.id = p.client_id "
                       "ORDER BY p.done ASC, p.start_date IS NULL, p.start_date DESC, p.title ASC"));
        std::vector<Project> out;
        while (ZUB_TRY(st.step())) {
            auto [id, client_id, title, context, start, end, role, done] = ZUB_TRY(
                (st.row<std::string, std::string, std::string, std::optional<std::string>, std::optional<std::string>,
                        std::optional<std::string>, std::optional<std::string>, bool>()));
            Project p{std::move(id),    std::move(client_id),
                      std::move(title), std::move(context),
                      std::move(start), std::move(end),
                      std::move(role),  done,
                      std::nullopt,     {}};
            // Columns 0 to 7 belong to the project, 8 to 14 to the client. A NULL in column 8
            // means the join found no client, and its required texts would be NULL as well, so
            // none of them is read.
            if (!st.is_null(8)) {
                p.client = Client{ZUB_TRY(st.get<std::string>(8)),
                                  ZUB_TRY(st.get<std::string>(9)),
                                  ZUB_TRY(st.get<std::optional<std::string>>(10)),
                                  ZUB_TRY(st.get<std::optional<std::string>>(11)),
                                  ZUB_TRY(st.get<std::optional<std::string>>(12)),
                                  ZUB_TRY(st.get<std::optional<std::string>>(13)),
                                  ZUB_TRY(st.get<bool>(14))};
            }
            out.push_back(std::move(p));
        }
        // Everyone in one read (one statement for the whole mirror), handed to their projects.
        std::unordered_map<std::string_view, Project*> by_id;
        by_id.reserve(out.size());
        // The keys are views of the ids inside out and the values point at its elements. The map
        // is therefore built after the last push_back: growing or reordering out while the map is
        // in use would leave both dangling or wrong.
        for (auto& p : out) by_id.emplace(p.id, &p);
        auto people = ZUB_TRY(db.prepare(
            "SELECT project_id, person_id, side, name, email, job_title, role, image, active FROM project_people"));
        while (ZUB_TRY(people.step())) {
            auto [project_id, id, side, name, email, job_title, role, image, active] = ZUB_TRY(
                (people
                     .row<std::string, std::string, std::string, std::string, std::optional<std::string>,
                          std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, bool>()));
            auto project = by_id.find(project_id);
            // People rows whose project_id matches no project read above are skipped.
            if (project == by_id.end()) continue;
            project->second->people.push_back(Person{std::move(id), person_side_from_text(side), std::move(name),
                                                     std::move(email), std::move(job_title), std::move(role),
                                                     std::move(image), active});
        }
        // Internal people first, then the others, each by name (byte order); the sort here is
        // cheaper than SQLite's temporary sort over every row.
        for (auto& p : out) {
            // People with the same side and name keep the order in which they were read.
            std::ranges::stable_sort(p.people, [](const Person& a, const Person& b) {
                if (a.side != b.side) return a.side == PersonSide::internal;
                return a.name < b.name;
            });
        }
        return out;
    });
}

// Builds the complete project list to pick one entry, so the cost grows with the mirror. None
// stands alike for an unknown meeting, a meeting without a project and a project id that is not in
// the mirror.
StorageResult<std::optional<Project>> project_of_meeting(Store& store, std::string_view meeting_id) {
    auto meeting = ZUB_TRY(meeting_by_id(store, meeting_id));
    if (!meeting || !meeting->projectId) return std::optional<Project>{};
    auto projects = ZUB_TRY(projects_with_people(store));
    auto found = std::ranges::find(projects, *meeting->projectId, &Project::id);
    if (found == projects.end()) return std::optional<Project>{};
    return std::optional<Project>{std::move(*found)};
}

}  // namespace zub

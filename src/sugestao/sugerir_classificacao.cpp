/*
 * Gathers what is stored about one meeting into a `ScoringInputs` and hands it to
 * `pontuar_candidatos`. An unknown or hidden meeting returns before any project or history is
 * read. The helpers reshape the stored rows on the way: projects get their active flag, types
 * their path, and groups are filtered against the projects, so the projects have to be converted
 * before the groups are indexed. Nothing is kept between calls.
 */
#include "sugestao/sugerir_classificacao.hpp"

#include <unordered_map>
#include <unordered_set>

#include "lib/log.hpp"
#include "storage/meetings.hpp"
#include "storage/speakers.hpp"
#include "storage/stats.hpp"
#include "storage/suggestion_reads.hpp"

namespace zub::sugestao {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::sugestao";
constexpr std::size_t kMostAncestors = 8;
constexpr std::size_t kDateBytes = 10;
constexpr std::string_view kPathSeparator = " \u203A ";

// Logs the error and gives it back unchanged, so that a caller can log and return in one
// expression.
StorageError read_failed(StorageError error) {
    log::warn(kTarget, "a sugestão de classificação não leu o banco", {{"error", std::string(error.log_text())}});
    return error;
}

// The first 10 bytes of a date; the whole text when shorter or when the cut would split a
// character.
std::string_view date_part(std::string_view date) {
    if (date.size() <= kDateBytes) return date;
    // A byte of the form 10xxxxxx continues a UTF-8 character, so a cut just before it would leave
    // half a character behind.
    if ((static_cast<unsigned char>(date[kDateBytes]) & 0xC0) == 0x80) return date;
    return date.substr(0, kDateBytes);
}

ProjectEntry project_entry(SuggestionProject project, std::string_view hoje) {
    ProjectEntry entry;
    entry.ativo = active_project(project.done, project.end_date, hoje);
    entry.id = std::move(project.id);
    entry.titulo = std::move(project.title);
    entry.cliente = std::move(project.client_name);
    entry.pessoas.reserve(project.people.size());
    for (auto& person : project.people) entry.pessoas.push_back({std::move(person.email), person.side});
    return entry;
}

// The general groups and the groups of the mirrored projects, read in one go (a read that fails
// gives no groups).
std::unordered_map<std::string, IndexedGroup> group_index(Store& store, const std::vector<ProjectEntry>& projects) {
    std::unordered_map<std::string, IndexedGroup> index;
    auto groups = all_groups(store);
    if (!groups) return index;
    // The set holds views into the ids of `projects`, which must stay unchanged while it is in
    // use.
    std::unordered_set<std::string_view> project_ids;
    for (const auto& project : projects) project_ids.insert(project.id);
    for (auto& [group, project_id] : *groups) {
        // Drops a group whose project is not in the list, since a suggestion could not name that
        // project; a group without a project passes. The test reads `project_id` before the next
        // line moves it away.
        if (project_id && !project_ids.contains(*project_id)) continue;
        index.insert_or_assign(std::move(group.id), IndexedGroup{std::move(project_id), std::move(group.name)});
    }
    return index;
}

}  // namespace

bool active_project(bool done, const std::optional<std::string>& end_date, std::string_view hoje) {
    if (done) return false;
    if (!end_date || end_date->empty()) return true;
    // Compared as text, which agrees with date order because the year comes first and the fields
    // have fixed widths. With `hoje` "2024-05-31", an end date of "2024-05-31T10:00" is cut to an
    // equal text, so a project is still active on its last day.
    return date_part(*end_date) >= hoje;
}

std::vector<TypeEntry> type_entries(const std::vector<MeetingType>& types) {
    std::unordered_map<std::string_view, const MeetingType*> by_id;
    // Inactive types are indexed too, because an active type may have an inactive ancestor whose
    // name belongs in the path. When an id occurs twice, `emplace` keeps the first.
    for (const auto& type : types) by_id.emplace(type.id, &type);
    std::vector<TypeEntry> entries;
    for (const auto& type : types) {
        if (!type.active) continue;
        std::vector<const std::string*> names{&type.name};
        const MeetingType* at = &type;
        // The limit also ends the walk when parents form a cycle. A parent id that is not in the
        // list ends it early, and the path then starts at the last type found.
        for (std::size_t up = 0; up < kMostAncestors && at->parentId; ++up) {
            auto parent = by_id.find(*at->parentId);
            if (parent == by_id.end()) break;
            at = parent->second;
            names.push_back(&at->name);
        }
        std::string path;
        // The names were gathered from the type up to its root, so they are joined backwards:
        // "Filho", "Pai" becomes "Pai › Filho".
        for (auto name = names.rbegin(); name != names.rend(); ++name) {
            if (!path.empty()) path += kPathSeparator;
            path += **name;
        }
        entries.push_back({type.id, type.name, std::move(path)});
    }
    return entries;
}

StorageResult<std::vector<Sugestao>> sugerir_classificacao(Store& store, std::string_view meeting_id,
                                                           std::string_view hoje,
                                                           const std::optional<std::string>& eu) {
    auto meeting = meeting_by_id(store, meeting_id);
    if (!meeting) return std::unexpected(read_failed(meeting.error()));
    if (!*meeting) return std::vector<Sugestao>{};
    // A failed read of this flag counts as not hidden, so the suggestions go on.
    if (classification_hidden(store, meeting_id).value_or(false)) return std::vector<Sugestao>{};

    ScoringInputs in;
    in.titulo = (*meeting)->title;
    in.eu = eu;
    // An empty project id counts as no project, which keeps the promise made by the field in
    // `ScoringInputs`.
    if ((*meeting)->projectId && !(*meeting)->projectId->empty()) in.projeto_da_reuniao = (*meeting)->projectId;
    for (const auto& attendee : (*meeting)->attendees)
        if (attendee.email) in.participantes.push_back(*attendee.email);
    if (auto guests = list_guests(store, meeting_id)) {
        for (const auto& guest : *guests)
            if (guest.email) in.participantes.push_back(*guest.email);
    }

    auto projects = suggestion_projects(store);
    if (!projects) return std::unexpected(read_failed(projects.error()));
    in.projetos.reserve(projects->size());
    for (auto& project : *projects) in.projetos.push_back(project_entry(std::move(project), hoje));

    auto history = recent_classified_meetings(store, meeting_id, kHistoryLimit);
    if (!history) return std::unexpected(read_failed(history.error()));
    in.historico = std::move(*history);

    if (auto types = all_meeting_types(store)) in.tipos = type_entries(*types);

    in.grupos = group_index(store, in.projetos);

    return pontuar_candidatos(in);
}

}  // namespace zub::sugestao

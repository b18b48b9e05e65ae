/*
 * Builds the recognition hints from a stored meeting and writes them as the room's message. The
 * meeting and its project are read first, then a step without storage access derives the hints,
 * and serialising comes last. Whatever could not be derived stays unset and is sent as null.
 */
#include "transcription/hints.hpp"

#include <algorithm>

#include "lib/json/instances.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"

namespace zub::transcription {
namespace {

// The pieces are joined without separators, so each label carries its own leading space and the
// colon before its value.
struct Words {
    std::string_view opening, client, project, subject, people;
};
constexpr Words kPortuguese{"Reunião de trabalho da Orvane.",
                            " Cliente: ", " Projeto: ", " Assunto: ", " Participantes: "};
constexpr Words kEnglish{"Work meeting at Orvane.", " Client: ", " Project: ", " Subject: ", " People: "};

}  // namespace

Pistas hints_of(const std::optional<std::string>& language, const std::optional<Meeting>& meeting,
                const std::optional<Project>& project) {
    Pistas out;
    // The match is exact: "pt-BR" leaves the language unset. It is set before the meeting is
    // looked at, so a missing meeting still keeps it.
    if (language && (*language == "pt" || *language == "en")) out.language = language;
    if (!meeting) return out;

    // Borrowed from the project argument; a client is only known through a project.
    const Client* client = project && project->client ? &*project->client : nullptr;
    std::vector<std::string> terms;
    if (client) terms.push_back(client->name);
    if (project) terms.push_back(project->title);
    for (const auto& attendee : meeting->attendees) {
        auto name = trim_white_space(attendee.name);
        if (!name.empty()) terms.emplace_back(name);
    }
    // Only neighbours are compared: the same name further on stays.
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    // Client and project were added first, so the cap cuts attendees: 122 terms lose the last 22.
    if (terms.size() > kMaxKeyterms) terms.resize(kMaxKeyterms);
    out.keyterms = std::move(terms);

    const std::size_t n = meeting->attendees.size();
    // One attendee gives 2 and fourteen give 10. Clamping comes before the narrowing, which would
    // turn 300 into 44.
    if (n > 0) out.maxSpeakers = static_cast<std::uint8_t>(std::clamp<std::size_t>(n, 2, 10));

    auto subject = trim_white_space(meeting->title);
    // With nothing to tell, the prompt stays unset instead of holding only the opening sentence.
    if (!project && subject.empty() && n == 0) return out;

    const Words& w = out.language == std::optional<std::string>("en") ? kEnglish : kPortuguese;
    // In English, the title "Budget" and one attendee Ana without email or project give "Work
    // meeting at Orvane. Subject: Budget. People: Ana."
    std::string prompt(w.opening);
    if (client) prompt.append(w.client).append(client->name).append(".");
    if (project) prompt.append(w.project).append(project->title).append(".");
    if (!subject.empty()) prompt.append(w.subject).append(subject).append(".");
    if (n > 0) {
        prompt.append(w.people);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& a = meeting->attendees[i];
            if (i > 0) prompt.append(", ");
            prompt.append(a.name);
            if (a.email) prompt.append(" (").append(*a.email).append(")");
        }
        prompt.append(".");
    }
    // The people come last, so an overlong prompt loses the end of their list first.
    out.prompt = take_chars(prompt, kMaxPromptChars);
    return out;
}

Pistas pistas_da_reuniao(Store& store, std::string_view meeting_id, const std::optional<std::string>& language) {
    auto meeting = meeting_by_id(store, meeting_id);
    // The outer check is a failed read, the inner one a meeting that does not exist.
    if (!meeting || !*meeting) return hints_of(language, std::nullopt, std::nullopt);
    auto project = project_of_meeting(store, meeting_id);
    std::optional<Project> found = project ? *project : std::nullopt;
    return hints_of(language, **meeting, found);
}

std::string hints_message(const Pistas& pistas) {
    nlohmann::json out = nlohmann::json::object();  // keys come out in ascending order
    out["type"] = "hints";
    out["keyterms"] = pistas.keyterms;
    out["language"] = pistas.language ? nlohmann::json(*pistas.language) : nullptr;
    out["maxSpeakers"] = pistas.maxSpeakers ? nlohmann::json(*pistas.maxSpeakers) : nullptr;
    out["prompt"] = pistas.prompt ? nlohmann::json(*pistas.prompt) : nullptr;
    // The texts must be valid UTF-8, because dump throws on anything else.
    return out.dump();
}

}  // namespace zub::transcription

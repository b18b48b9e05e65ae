/*
 * Suggests where a meeting belongs by scoring projects on similar past titles, guests, email
 * domains and words in the title. Contexto first derives from the inputs what all the steps share,
 * and stays constant afterwards. Each eligible project then goes through score_project; a meeting
 * without a project may also get general groups from its history. If neither yields anything,
 * type_only offers just a meeting type. The candidates are finally sorted by score and cut to a
 * few close to the best.
 */
#include "sugestao/pontuar_candidatos.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_set>

#include "lib/text.hpp"
#include "sugestao/texto.hpp"

namespace zub::sugestao {
namespace {

using Historico = MotivoDaSugestao::Historico;

// Public webmail services: a participant there says nothing about the client.
constexpr std::array<std::string_view, 9> kWebmail = {"gmail.com",  "yahoo.com",   "yahoo.com.br",
                                                      "icloud.com", "outlook.com", "hotmail.com",
                                                      "live.com",   "uol.com.br",  "bol.com.br"};

// The least similarity admitted, 0.5, already gives 5 points, so one similar past meeting passes
// the threshold alone.
constexpr double kHistoryWeight = 10.0;
constexpr double kSimilarEnough = 0.5;
// Reached by one shared client domain (3) or two shared title words (2 x 1.5), but not by a single
// shared word (1.5).
constexpr double kThreshold = 3.0;
constexpr double kCutOff = 0.6;
constexpr std::size_t kMostSuggestions = 3;

/// A past meeting whose title is similar enough, with its similarity.
struct Semelhante {
    // Points into the inputs' history, which must outlive this entry.
    const ClassifiedMeeting* meeting;
    double similarity;
};

// The most similar of the entries that pass `wanted`; among equals the latest start, then the
// last one met.
template <class Wanted>
const Semelhante* most_similar(const std::vector<Semelhante>& similar, Wanted&& wanted) {
    // Stays null when no entry passes, so callers test the result before using it. Otherwise it
    // points into `similar`.
    const Semelhante* best = nullptr;
    for (const auto& s : similar) {
        if (!wanted(s)) continue;
        if (best == nullptr || s.similarity > best->similarity ||
            (s.similarity == best->similarity && s.meeting->started_at_ms >= best->meeting->started_at_ms))
            best = &s;
    }
    return best;
}

MotivoDaSugestao historico(const Semelhante& s) {
    return MotivoDaSugestao{Historico{s.meeting->title, s.meeting->started_at_ms}};
}

MotivoDaSugestao titulo(std::string termo) {
    return MotivoDaSugestao{MotivoDaSugestao::Titulo{std::move(termo)}};
}

// The title's tags: the text of each "[...]", normalised, when not empty.
std::vector<std::string> title_tags(std::string_view title) {
    std::vector<std::string> tags;
    std::size_t from = 0;
    while (true) {
        const auto open = title.find('[', from);
        if (open == std::string_view::npos) break;
        const auto close = title.find(']', open + 1);
        // An unclosed bracket ends the search, so "[a] x [b" gives only the first tag.
        if (close == std::string_view::npos) break;
        auto tag = normalizar_texto(title.substr(open + 1, close - open - 1));
        if (!tag.empty()) tags.push_back(std::move(tag));
        from = close + 1;
    }
    return tags;
}

bool contains(const Palavras& words, const std::string& word) {
    // Binary search needs the words in ascending order; on an unsorted list it could miss a word
    // that is there.
    return std::binary_search(words.begin(), words.end(), word);
}

// What the computation derives from the inputs once.
struct Contexto {
    explicit Contexto(const ScoringInputs& entradas);

    // A reference, not a copy: the inputs must live as long as the context and everything that
    // points into it.
    const ScoringInputs& in;
    Palavras title_words;
    // The outer spaces let a whole-word search also match the first and last word of the title.
    std::string phrase;  // " " + normalised title + " "
    std::vector<std::string> tags;
    std::optional<std::string> own;
    std::unordered_set<std::string> participants;
    std::vector<std::string> domains;  // sorted, each once
    std::vector<Semelhante> similar;
    std::vector<Palavras> type_words;
};

Contexto::Contexto(const ScoringInputs& entradas)
    : in(entradas),
      title_words(palavras_do_texto(entradas.titulo)),
      phrase(" " + normalizar_texto(entradas.titulo) + " "),
      tags(title_tags(entradas.titulo)) {
    if (in.eu) own = normalized_email(*in.eu);
    const std::optional<std::string> own_domain = own ? dominio_do_email(*own) : std::nullopt;
    for (const auto& address : in.participantes) {
        auto normal = normalized_email(address);
        // Entries without an "@" are no addresses, and the user's own says nothing about the
        // project. With no own address the comparison is simply false.
        if (normal.find('@') == std::string::npos || normal == own) continue;
        participants.insert(std::move(normal));
    }
    for (const auto& address : participants) {
        auto domain = dominio_do_email(address);
        // Guests from the user's own domain are colleagues, so that domain cannot point to a
        // client.
        if (!domain || domain == own_domain) continue;
        if (std::find(kWebmail.begin(), kWebmail.end(), *domain) != kWebmail.end()) continue;
        domains.push_back(std::move(*domain));
    }
    std::sort(domains.begin(), domains.end());
    domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
    // A title without words leaves `similar` empty, so history then plays no part in any later
    // step.
    if (!title_words.empty()) {
        for (const auto& meeting : in.historico) {
            const double similarity = semelhanca_de_palavras(title_words, palavras_do_texto(meeting.title));
            if (similarity >= kSimilarEnough) similar.push_back({&meeting, similarity});
        }
    }
    type_words.reserve(in.tipos.size());
    // Entry i belongs to in.tipos[i]; escolher_tipo walks both lists with one index, so the order
    // must match.
    for (const auto& tipo : in.tipos) type_words.push_back(palavras_do_texto(tipo.nome));
}

// Null both for no id and for an id that the type list does not hold, such as one a past meeting
// still carries.
const TypeEntry* type_by_id(const Contexto& c, const std::optional<std::string>& id) {
    if (!id) return nullptr;
    for (const auto& tipo : c.in.tipos)
        if (tipo.id == *id) return &tipo;
    return nullptr;
}

// The type of a project (none: of the meetings without one): from the most similar past
// meeting of that project, else of any, else the type whose name's words the title holds.
const TypeEntry* escolher_tipo(const Contexto& c, const std::optional<std::string>& project_id) {
    if (c.in.tipos.empty()) return nullptr;
    // Past meetings whose type is not listed are passed over, so a less similar one with a usable
    // type can still decide.
    auto with_type = [&](const Semelhante& s) { return type_by_id(c, s.meeting->meeting_type_id) != nullptr; };
    // Two empty optionals compare equal, so a call without a project picks exactly the meetings
    // that have none.
    if (auto* s = most_similar(
            c.similar, [&](const Semelhante& s) { return s.meeting->project_id == project_id && with_type(s); }))
        return type_by_id(c, s->meeting->meeting_type_id);
    if (auto* s = most_similar(c.similar, with_type)) return type_by_id(c, s->meeting->meeting_type_id);
    const TypeEntry* best = nullptr;
    std::size_t best_words = 0;
    for (std::size_t i = 0; i < c.in.tipos.size(); ++i) {
        const auto& words = c.type_words[i];
        // Every word of the name must be in the title; a partial match does not count. A name
        // without words is skipped, since it would otherwise fit any title.
        if (words.empty() || words_in_common(words, c.title_words) != words.size()) continue;
        // The name with more words wins as the more specific one; among equals, the later in the
        // list.
        if (best == nullptr || words.size() >= best_words) {
            best = &c.in.tipos[i];
            best_words = words.size();
        }
    }
    return best;
}

void set_type(Sugestao& s, const TypeEntry* tipo) {
    if (tipo == nullptr) return;
    s.meetingTypeId = tipo->id;
    s.tipo = tipo->caminho;
}

bool client_name_matches(const Contexto& c, const std::string& client) {
    const std::string cn = normalizar_texto(client);
    // A single character would turn up in too many titles by chance.
    if (count_chars(cn) < 2) return false;
    // The spaces demand whole words: "ana" is found in " call ana " but not in " banana ".
    if (c.phrase.find(" " + cn + " ") != std::string::npos) return true;
    const std::string a = without_spaces(cn);
    for (const auto& tag : c.tags) {
        const std::string b = without_spaces(tag);
        // Either text may be the abbreviation. With client "acme brasil" and tag "acme", the
        // shorter "acme" is found inside "acmebrasil". At least three characters are required, so
        // a two-letter tag never matches.
        const std::string& shorter = b.size() > a.size() ? a : b;
        const std::string& longer = b.size() > a.size() ? b : a;
        if (count_chars(shorter) >= 3 && longer.find(shorter) != std::string::npos) return true;
    }
    return false;
}

// One project's suggestion, or none when it scores below the threshold (meetings without a
// project only).
std::optional<Sugestao> score_project(const Contexto& c, const ProjectEntry& p, bool meeting_has_project) {
    Sugestao s;
    auto of_project = [&](const Semelhante& h) { return h.meeting->project_id == p.id; };
    if (auto* h = most_similar(c.similar, of_project)) {
        s.score = kHistoryWeight * h->similarity;
        s.motivos.push_back(historico(*h));
    }

    std::unordered_set<std::string> client_domains;
    std::uint64_t client_matches = 0;
    std::uint64_t internal_matches = 0;
    for (const auto& person : p.pessoas) {
        const std::string address = normalized_email(person.email);
        if (person.side == PersonSide::client) {
            // Taken from every client person, present or not, so that an unknown guest from the
            // same company can still be recognised below.
            if (auto domain = dominio_do_email(address)) client_domains.insert(std::move(*domain));
        }
        if (address == c.own || !c.participants.contains(address)) continue;
        ++(person.side == PersonSide::client ? client_matches : internal_matches);
    }
    if (client_matches + internal_matches > 0) {
        // The reason carries the full counts, while the score counts at most three of each side: 5
        // clients and 2 internal guests give 4 x 3 + 2 = 14.
        s.motivos.push_back(MotivoDaSugestao{MotivoDaSugestao::GuestCounts{client_matches, internal_matches}});
        s.score += 4.0 * static_cast<double>(std::min<std::uint64_t>(client_matches, 3)) +
                   static_cast<double>(std::min<std::uint64_t>(internal_matches, 3));
    }
    // The domain counts only when no client guest was recognised by address; otherwise the same
    // evidence would be paid twice.
    if (client_matches == 0) {
        for (const auto& domain : c.domains) {
            if (!client_domains.contains(domain)) continue;
            s.score += 3.0;
            s.motivos.push_back(MotivoDaSugestao{MotivoDaSugestao::EmailDomain{domain}});
            // One domain is enough: more would add neither points nor reasons. As the list is
            // sorted, the first in byte order is named.
            break;
        }
    }

    if (p.cliente && client_name_matches(c, *p.cliente)) {
        s.score += 4.0;
        s.motivos.push_back(titulo(*p.cliente));
    }

    // The client's words are left out of the title comparison, because the client's name has its
    // own points above.
    const Palavras client_words = p.cliente ? palavras_do_texto(*p.cliente) : Palavras{};
    std::size_t shared = 0;
    for (const auto& word : palavras_do_texto(p.titulo))
        if (!contains(client_words, word) && contains(c.title_words, word)) ++shared;
    if (shared > 0) {
        // Capped at two words' worth: three shared words would give 4.5 but count as 3.
        s.score += std::min(1.5 * static_cast<double>(shared), 3.0);
        s.motivos.push_back(titulo(p.titulo));
    }

    // The meeting's own project is answered even with a low score, so that its group and type can
    // still be suggested.
    if (!meeting_has_project && s.score < kThreshold) return std::nullopt;

    auto in_projects_group = [&](const Semelhante& h) {
        if (!of_project(h) || !h.meeting->group_id) return false;
        // The past meeting's group must still be listed and belong to this project. This check
        // also guarantees that the at() below finds its entry.
        auto group = c.in.grupos.find(*h.meeting->group_id);
        return group != c.in.grupos.end() && group->second.project_id == p.id;
    };
    if (auto* h = most_similar(c.similar, in_projects_group)) {
        s.groupId = *h->meeting->group_id;
        s.grupo = c.in.grupos.at(*s.groupId).nome;
    }
    set_type(s, escolher_tipo(c, p.id));
    s.projectId = p.id;
    s.projeto = p.titulo;
    s.cliente = p.cliente;
    return s;
}

// One suggestion per general group that a similar past meeting without a project was in.
void add_general_groups(const Contexto& c, std::vector<Sugestao>& out) {
    std::vector<const Semelhante*> kept;  // in order of first appearance
    for (const auto& h : c.similar) {
        if (h.meeting->project_id || !h.meeting->group_id) continue;
        auto group = c.in.grupos.find(*h.meeting->group_id);
        // Groups tied to a project are left out here; score_project offers those together with
        // their project.
        if (group == c.in.grupos.end() || group->second.project_id) continue;
        auto same = std::find_if(kept.begin(), kept.end(),
                                 [&](const Semelhante* k) { return k->meeting->group_id == h.meeting->group_id; });
        if (same == kept.end()) {
            // The pointers stay valid because the constant context's list no longer grows.
            kept.push_back(&h);
        } else if (h.similarity > (*same)->similarity) {
            *same = &h;
        }
    }
    // Chosen once and shared by all the groups, since it depends only on the title and the history
    // without a project.
    const TypeEntry* tipo = kept.empty() ? nullptr : escolher_tipo(c, std::nullopt);
    for (const auto* h : kept) {
        Sugestao s;
        s.groupId = *h->meeting->group_id;
        s.grupo = c.in.grupos.at(*s.groupId).nome;
        set_type(s, tipo);
        s.motivos.push_back(historico(*h));
        s.score = kHistoryWeight * h->similarity;
        out.push_back(std::move(s));
    }
}

// With no project nor group to offer: the type alone, when one can be chosen.
std::vector<Sugestao> type_only(const Contexto& c) {
    const TypeEntry* tipo = escolher_tipo(c, std::nullopt);
    if (tipo == nullptr) return {};
    Sugestao s;
    set_type(s, tipo);
    auto of_type = [&](const Semelhante& h) { return h.meeting->meeting_type_id == tipo->id; };
    if (auto* h = most_similar(c.similar, of_type)) {
        s.motivos.push_back(historico(*h));
    } else {
        // Reached when the type was chosen by its name: a type chosen from history has at least
        // one similar meeting to cite.
        s.motivos.push_back(titulo(tipo->nome));
    }
    return {std::move(s)};
}

}  // namespace

std::vector<Sugestao> pontuar_candidatos(const ScoringInputs& in) {
    const Contexto c(in);
    const bool meeting_has_project = in.projeto_da_reuniao.has_value();
    std::vector<Sugestao> found;
    for (const auto& project : in.projetos) {
        // A meeting that already has a project is scored against that one alone, active or not;
        // otherwise inactive projects are left out.
        if (meeting_has_project ? project.id != *in.projeto_da_reuniao : !project.ativo) continue;
        if (auto s = score_project(c, project, meeting_has_project)) found.push_back(std::move(*s));
    }
    if (!meeting_has_project) add_general_groups(c, found);
    // Also covers a meeting whose own project is not in the list.
    if (found.empty()) return type_only(c);

    // Stable, so candidates equal in score and title keep the order in which they were found.
    std::stable_sort(found.begin(), found.end(), [](const Sugestao& a, const Sugestao& b) {
        if (a.score != b.score) return a.score > b.score;
        return a.projeto < b.projeto;  // none before any title, titles by bytes
    });
    std::vector<Sugestao> answer;
    // Relative to the best score: with a best of 10 the floor is 6, so a candidate with 5 is
    // dropped although it passed the threshold.
    const double floor = kCutOff * found.front().score;
    for (auto& s : found) {
        if (answer.size() == kMostSuggestions) break;
        if (!answer.empty() && s.score < floor) continue;
        answer.push_back(std::move(s));
    }
    return answer;
}

}  // namespace zub::sugestao

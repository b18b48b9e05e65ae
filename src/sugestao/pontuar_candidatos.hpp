#pragma once
// Scoring of the classification candidates of one meeting: every project, group and type that
// the meeting's title, people and history point at, ranked, at most three. Pure computation on
// what `sugerir_classificacao` read; no storage, no log.
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/person.hpp"
#include "storage/stats.hpp"
#include "sugestao/records.hpp"

namespace zub::sugestao {

/// A person of a project that has an e-mail address.
struct ProjectPerson {
    std::string email;
    PersonSide side = PersonSide::client;
};

struct ProjectEntry {
    std::string id;
    std::string titulo;
    std::optional<std::string> cliente;  ///< the client's name
    std::vector<ProjectPerson> pessoas;
    bool ativo = true;
};

/// An active type with its path from the root ("Pai › Filho").
struct TypeEntry {
    std::string id;
    std::string nome;
    std::string caminho;
};

/// A group of the index: its project (none: a general group) and its name.
struct IndexedGroup {
    std::optional<std::string> project_id;
    std::string nome;
};

/// Everything one computation reads.
struct ScoringInputs {
    std::string titulo{};
    std::vector<std::string> participantes{};         ///< attendees' then guests' addresses
    std::optional<std::string> projeto_da_reuniao{};  ///< present and not empty
    std::vector<ProjectEntry> projetos{};
    std::vector<ClassifiedMeeting> historico{};  ///< newest first
    std::vector<TypeEntry> tipos{};
    std::unordered_map<std::string, IndexedGroup> grupos{};
    std::optional<std::string> eu{};  ///< the user's own address
};

/// Up to three suggestions, best first (see `Sugestao`).
std::vector<Sugestao> pontuar_candidatos(const ScoringInputs& entradas);

}  // namespace zub::sugestao

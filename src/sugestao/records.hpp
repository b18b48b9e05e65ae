#pragma once
// The reasons given with a classification suggestion, tagged by "kind" (written first).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub {

struct MotivoDaSugestao {
    /// An earlier meeting: its title and time (ms).
    struct Historico {
        std::string titulo;
        std::int64_t quando = 0;
        bool operator==(const Historico&) const = default;
    };
    /// How many guests are on the client's side and on the organisation's side.
    struct GuestCounts {
        std::uint64_t cliente = 0;
        std::uint64_t orvane = 0;
        bool operator==(const GuestCounts&) const = default;
    };
    /// An e-mail domain.
    struct EmailDomain {
        std::string dominio;
        bool operator==(const EmailDomain&) const = default;
    };
    /// A term of the title.
    struct Titulo {
        std::string termo;
        bool operator==(const Titulo&) const = default;
    };

    std::variant<Historico, GuestCounts, EmailDomain, Titulo> motivo;
    bool operator==(const MotivoDaSugestao&) const = default;
};

/// {"kind":"historico","titulo","quando"}, {"kind":"convidados","cliente","orvane"},
/// {"kind":"dominio","dominio"} or {"kind":"titulo","termo"}.
nlohmann::ordered_json to_json(const MotivoDaSugestao& motivo);

/// One classification suggestion: a project (with its client), a group and a type, each
/// optional, with the reasons in the order they were found. The score ranks and is not sent.
struct Sugestao {
    std::optional<std::string> projectId;
    std::optional<std::string> projeto;
    std::optional<std::string> cliente;
    std::optional<std::string> groupId;
    std::optional<std::string> grupo;
    std::optional<std::string> meetingTypeId;
    std::optional<std::string> tipo;  ///< the type's path
    std::vector<MotivoDaSugestao> motivos;
    double score = 0;
    bool operator==(const Sugestao&) const = default;
};

/// {"projectId", "projeto", "cliente", "groupId", "grupo", "meetingTypeId", "tipo", "motivos"},
/// every key present (null for none); the score stays out.
nlohmann::ordered_json to_json(const Sugestao& sugestao);

}  // namespace zub

#pragma once
// The reasons given with a classification suggestion, tagged by "kind" (written first).
#include <cstdint>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace zub {

struct MotivoDaSugestao {
    /// An earlier meeting: its title and time (ms).
    struct Historico {
        std::string titulo;
        std::int64_t quando = 0;
        bool operator==(const Historico&) const = default;
    };
    /// How many guests are on the client's side and on the organisation's side.
    struct Convidados {
        std::uint64_t cliente = 0;
        std::uint64_t orvane = 0;
        bool operator==(const Convidados&) const = default;
    };
    /// An e-mail domain.
    struct Dominio {
        std::string dominio;
        bool operator==(const Dominio&) const = default;
    };
    /// A term of the title.
    struct Titulo {
        std::string termo;
        bool operator==(const Titulo&) const = default;
    };

    std::variant<Historico, Convidados, Dominio, Titulo> motivo;
    bool operator==(const MotivoDaSugestao&) const = default;
};

/// {"kind":"historico","titulo","quando"}, {"kind":"convidados","cliente","orvane"},
/// {"kind":"dominio","dominio"} or {"kind":"titulo","termo"}.
nlohmann::ordered_json to_json(const MotivoDaSugestao& motivo);

}  // namespace zub

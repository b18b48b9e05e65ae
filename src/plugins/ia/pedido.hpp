#pragma once
// A plugin's AI request as the page sends it (the "pedido" argument of `plugin_ia_abrir`): read
// strictly (null is never "left out", types are never converted; only "parametros" takes any
// value), from objects or from arrays of the fields in declared order; written as the body of the
// plugin AI route, keys in ascending byte order at every depth.
#include <cstddef>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub::plugins::ia {

struct Bloco {
    std::string rotulo;
    std::string texto;
};

struct Ferramenta {
    std::string nome;
    std::string descricao;
    nlohmann::json parametros;  ///< exactly as received
};

struct Chamada {
    std::string id;
    std::string nome;
    std::string argumentos;
};

struct Pessoa {
    std::string texto;
    std::vector<std::string> imagens;
};
struct Agente {
    std::string texto;
    std::vector<Chamada> chamadas;
};
struct Resultado {
    std::string chamada;
    std::string texto;
};
using Mensagem = std::variant<Pessoa, Agente, Resultado>;

struct Pedido {
    std::string agente;
    std::string mensagem;
    std::vector<Bloco> blocos;
    std::vector<Bloco> contexto;
    std::vector<Mensagem> historico;
    std::vector<Ferramenta> ferramentas;
};

/// Reads a "pedido" value; the failure is the reason for the argument error ("missing field
/// `agente`", "invalid type: null, expected a string", "unknown variant `Pessoa`, expected one
/// of `pessoa`, `agente`, `resultado`", "invalid length 7, expected struct Pedido with 1 to 6 elements", ...).
std::expected<Pedido, std::string> ler_pedido(const nlohmann::json& value);

/// The route body: every key of the `Pedido`, lists as [] when empty; "imagens" and "chamadas"
/// left out when empty; never a null. A plain (sorted) JSON object. The texts are moved out of
/// `pedido` (an image is copied once in all: from the page's JSON into the record).
nlohmann::json corpo_do_pedido(Pedido pedido);

/// The byte length of the compact text of the tools list: "[" + each tool as
/// {"nome","descricao","parametros"} in that order (parametros with sorted keys) joined by "," + "]".
std::size_t medida_das_ferramentas(const std::vector<Ferramenta>& ferramentas);

}  // namespace zub::plugins::ia

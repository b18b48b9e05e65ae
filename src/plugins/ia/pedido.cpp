#include "plugins/ia/pedido.hpp"

#include <fmt/format.h>

#include "lib/json/read.hpp"

namespace zub::plugins::ia {
namespace {

using nlohmann::json;
template <class T>
using Read = std::expected<T, std::string>;

// Where a record's fields come from: an object by key, or an array by position (after `skip`
// leading values, the tag of a positional `Mensagem`).
struct Fields {
    const json& value;
    std::size_t skip = 0;

    const json* at(std::string_view key, std::size_t index) const {
        if (value.is_array()) {
            std::size_t i = index + skip;
            return i < value.size() ? &value[i] : nullptr;
        }
        auto it = value.find(key);
        return it == value.end() ? nullptr : &*it;
    }
};

std::unexpected<std::string> missing(std::string_view key) {
    return std::unexpected(fmt::format("missing field `{}`", key));
}

Read<std::string> text(const Fields& f, std::string_view key, std::size_t index) {
    const json* v = f.at(key, index);
    if (v == nullptr) return missing(key);
    if (!v->is_string()) return std::unexpected(zub::json::invalid_type(*v, "a string"));
    return v->get<std::string>();
}

// An optional text: absent gives "", null is a wrong type like any other.
Read<std::string> optional_text(const Fields& f, std::string_view key, std::size_t index) {
    if (f.at(key, index) == nullptr) return std::string();
    return text(f, key, index);
}

template <class T, class ReadOne>
Read<std::vector<T>> list(const Fields& f, std::string_view key, std::size_t index, ReadOne read_one) {
    const json* v = f.at(key, index);
    if (v == nullptr) return std::vector<T>{};
    if (!v->is_array()) return std::unexpected(zub::json::invalid_type(*v, "a sequence"));
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& item : *v) {
        auto one = read_one(item);
        if (!one) return std::unexpected(one.error());
        out.push_back(std::move(*one));
    }
    return out;
}

// An object, or an array of `low` to `high` values.
Read<void> shape(const json& v, std::string_view name, std::size_t low, std::size_t high) {
    if (v.is_object()) return {};
    if (!v.is_array()) return std::unexpected(zub::json::invalid_type(v, fmt::format("struct {}", name)));
    if (v.size() < low || v.size() > high) {
        if (low == high)
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, low));
        return std::unexpected(fmt::format("invalid length {}, expected {} to {} elements", v.size(), low, high));
    }
    return {};
}

#define READ(var, expr)                                          \
    auto var##_read = (expr);                                    \
    if (!var##_read) return std::unexpected(var##_read.error()); \
    auto var = std::move(*var##_read)

Read<Bloco> read_bloco(const json& v) {
    if (auto ok = shape(v, "Bloco", 2, 2); !ok) return std::unexpected(ok.error());
    Fields f{v};
    READ(rotulo, text(f, "rotulo", 0));
    READ(texto, text(f, "texto", 1));
    return Bloco{std::move(rotulo), std::move(texto)};
}

Read<Ferramenta> read_ferramenta(const json& v) {
    if (auto ok = shape(v, "Ferramenta", 3, 3); !ok) return std::unexpected(ok.error());
    Fields f{v};
    READ(nome, text(f, "nome", 0));
    READ(descricao, text(f, "descricao", 1));
    const json* parametros = f.at("parametros", 2);
    if (parametros == nullptr) return missing("parametros");
    return Ferramenta{std::move(nome), std::move(descricao), *parametros};
}

Read<Chamada> read_chamada(const json& v) {
    if (auto ok = shape(v, "Chamada", 3, 3); !ok) return std::unexpected(ok.error());
    Fields f{v};
    READ(id, text(f, "id", 0));
    READ(nome, text(f, "nome", 1));
    READ(argumentos, text(f, "argumentos", 2));
    return Chamada{std::move(id), std::move(nome), std::move(argumentos)};
}

Read<std::string> read_string(const json& v) {
    if (!v.is_string()) return std::unexpected(zub::json::invalid_type(v, "a string"));
    return v.get<std::string>();
}

Read<Mensagem> read_mensagem(const json& v) {
    if (!v.is_object() && !v.is_array()) return std::unexpected(zub::json::invalid_type(v, "enum Mensagem"));
    const json* tag = nullptr;
    if (v.is_array()) {
        if (v.empty()) return std::unexpected("invalid length 0, expected a tagged Mensagem");
        tag = &v[0];
    } else if (auto it = v.find("papel"); it != v.end()) {
        tag = &*it;
    }
    if (tag == nullptr) return missing("papel");
    if (!tag->is_string()) return std::unexpected(zub::json::invalid_type(*tag, "a string"));
    const std::string papel = tag->get<std::string>();
    Fields f{v, 1};
    std::size_t values = v.is_array() ? v.size() - 1 : 0;
    auto length = [&](std::size_t low, std::size_t high) -> Read<void> {
        if (v.is_array() && (values < low || values > high))
            return std::unexpected(
                fmt::format("invalid length {}, expected tuple variant Mensagem::{} with {} to {} elements", values,
                            papel, low, high));
        return {};
    };
    if (papel == "pessoa") {
        if (auto ok = length(1, 2); !ok) return std::unexpected(ok.error());
        READ(texto, text(f, "texto", 0));
        READ(imagens, list<std::string>(f, "imagens", 1, read_string));
        return Mensagem(Pessoa{std::move(texto), std::move(imagens)});
    }
    if (papel == "agente") {
        if (auto ok = length(1, 2); !ok) return std::unexpected(ok.error());
        READ(texto, text(f, "texto", 0));
        READ(chamadas, list<Chamada>(f, "chamadas", 1, read_chamada));
        return Mensagem(Agente{std::move(texto), std::move(chamadas)});
    }
    if (papel == "resultado") {
        if (auto ok = length(2, 2); !ok) return std::unexpected(ok.error());
        READ(chamada, text(f, "chamada", 0));
        READ(texto, text(f, "texto", 1));
        return Mensagem(Resultado{std::move(chamada), std::move(texto)});
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `pessoa`, `agente`, `resultado`", papel));
}

json write_chamada(Chamada& c) {
    return json{{"argumentos", std::move(c.argumentos)}, {"id", std::move(c.id)}, {"nome", std::move(c.nome)}};
}

json write_bloco(Bloco& b) {
    return json{{"rotulo", std::move(b.rotulo)}, {"texto", std::move(b.texto)}};
}

}  // namespace

std::expected<Pedido, std::string> ler_pedido(const json& value) {
    if (auto ok = shape(value, "Pedido", 1, 6); !ok) return std::unexpected(ok.error());
    Fields f{value};
    READ(agente, text(f, "agente", 0));
    READ(mensagem, optional_text(f, "mensagem", 1));
    READ(blocos, list<Bloco>(f, "blocos", 2, read_bloco));
    READ(contexto, list<Bloco>(f, "contexto", 3, read_bloco));
    READ(historico, list<Mensagem>(f, "historico", 4, read_mensagem));
    READ(ferramentas, list<Ferramenta>(f, "ferramentas", 5, read_ferramenta));
    return Pedido{std::move(agente),   std::move(mensagem),  std::move(blocos),
                  std::move(contexto), std::move(historico), std::move(ferramentas)};
}

#undef READ

json corpo_do_pedido(Pedido p) {
    json blocos = json::array(), contexto = json::array(), historico = json::array(), ferramentas = json::array();
    for (auto& b : p.blocos) blocos.push_back(write_bloco(b));
    for (auto& b : p.contexto) contexto.push_back(write_bloco(b));
    for (auto& m : p.historico) {
        json out = json::object();
        if (auto* pessoa = std::get_if<Pessoa>(&m)) {
            out["papel"] = "pessoa";
            out["texto"] = std::move(pessoa->texto);
            if (!pessoa->imagens.empty()) {
                json imagens = json::array();
                for (auto& imagem : pessoa->imagens) imagens.push_back(std::move(imagem));
                out["imagens"] = std::move(imagens);
            }
        } else if (auto* agente = std::get_if<Agente>(&m)) {
            out["papel"] = "agente";
            out["texto"] = std::move(agente->texto);
            if (!agente->chamadas.empty()) {
                json chamadas = json::array();
                for (auto& c : agente->chamadas) chamadas.push_back(write_chamada(c));
                out["chamadas"] = std::move(chamadas);
            }
        } else {
            auto& r = std::get<Resultado>(m);
            out["papel"] = "resultado";
            out["chamada"] = std::move(r.chamada);
            out["texto"] = std::move(r.texto);
        }
        historico.push_back(std::move(out));
    }
    for (auto& t : p.ferramentas)
        ferramentas.push_back(json{{"descricao", std::move(t.descricao)},
                                   {"nome", std::move(t.nome)},
                                   {"parametros", std::move(t.parametros)}});
    return json{{"agente", std::move(p.agente)},     {"blocos", std::move(blocos)},
                {"contexto", std::move(contexto)},   {"ferramentas", std::move(ferramentas)},
                {"historico", std::move(historico)}, {"mensagem", std::move(p.mensagem)}};
}

std::size_t medida_das_ferramentas(const std::vector<Ferramenta>& ferramentas) {
    std::size_t bytes = 2;  // "[" and "]"
    for (std::size_t i = 0; i < ferramentas.size(); ++i) {
        const auto& t = ferramentas[i];
        if (i > 0) bytes += 1;
        // {"nome":…,"descricao":…,"parametros":…}
        bytes += std::string_view(R"({"nome":,"descricao":,"parametros":})").size();
        bytes += json(t.nome).dump().size() + json(t.descricao).dump().size() + t.parametros.dump().size();
    }
    return bytes;
}

}  // namespace zub::plugins::ia

/*
 * Converts a plugin's AI request between JSON and the typed Pedido, and measures its tool list.
 * ler_pedido checks structure only, meaning which members are present and of what type; sizes,
 * names and counts are left to pedido_dentro_dos_limites, which calls medida_das_ferramentas.
 * corpo_do_pedido then writes the accepted Pedido as the route's body, moving the strings out of
 * it. A member added to a record has to be added on both the reading and the writing side, or it
 * is lost on the way.
 */
#include "plugins/ia/pedido.hpp"

#include "lib/json/record_reader.hpp"

namespace zub::plugins::ia {
namespace {

using nlohmann::json;
using zub::json::list_of;
using zub::json::RecordReader;
template <class T>
using Read = std::expected<T, std::string>;

// Optional members take their default only when left out: a null is a value of the wrong type
// (`field_or` and `present_or` read a present null as T).

Read<Bloco> read_bloco(const json& v) {
    // All the readers here work alike: the members are read without a check in between, and finish
    // gives either the value or the error. The count given to open and the position given with
    // each member have to match the record, so a new member changes both.
    auto r = RecordReader::open(v, "Bloco", 2);
    Bloco out;
    out.rotulo = r.required<std::string>("rotulo", 0);
    out.texto = r.required<std::string>("texto", 1);
    return r.finish(std::move(out));
}

Read<Ferramenta> read_ferramenta(const json& v) {
    auto r = RecordReader::open(v, "Ferramenta", 3);
    Ferramenta out;
    out.nome = r.required<std::string>("nome", 0);
    out.descricao = r.required<std::string>("descricao", 1);
    // pedido_dentro_dos_limites later refuses anything but an object.
    out.parametros = r.required<json>("parametros", 2);  // any value, null included
    return r.finish(std::move(out));
}

Read<Chamada> read_chamada(const json& v) {
    auto r = RecordReader::open(v, "Chamada", 3);
    Chamada out;
    out.id = r.required<std::string>("id", 0);
    out.nome = r.required<std::string>("nome", 1);
    // Kept as the text it came in; it is not parsed as JSON here.
    out.argumentos = r.required<std::string>("argumentos", 2);
    return r.finish(std::move(out));
}

// Each row gives the papel, then how many members are required and how many there are in all
// besides it. The row's position is the number the switch in read_mensagem tests, so the rows
// cannot be reordered alone.
constexpr RecordReader::Variant kPapeis[] = {{"pessoa", 1, 2}, {"agente", 1, 2}, {"resultado", 2, 2}};

Read<Mensagem> read_mensagem(const json& v) {
    auto r = RecordReader::tagged(v, "Mensagem", "papel", kPapeis);
    // Without a recognised papel there is no variant to switch on; the empty Mensagem only fills
    // the argument, and the error is what comes back.
    if (!r.ok()) return r.finish(Mensagem{});
    switch (r.variant()) {
        case 0: {
            Pessoa p;
            p.texto = r.required<std::string>("texto", 0);
            p.imagens = r.field_or<std::vector<std::string>>("imagens", {}, 1);
            return r.finish(Mensagem(std::move(p)));
        }
        case 1: {
            Agente a;
            a.texto = r.required<std::string>("texto", 0);
            // Nested records need a reader for their items, hence present_or with list_of, where
            // plain strings can use field_or.
            a.chamadas = r.present_or<std::vector<Chamada>>("chamadas", {}, list_of(read_chamada), 1);
            return r.finish(Mensagem(std::move(a)));
        }
        // Row 2, resultado. Being the default, it also gives every path through the function a
        // return.
        default: {
            Resultado out;
            out.chamada = r.required<std::string>("chamada", 0);
            out.texto = r.required<std::string>("texto", 1);
            return r.finish(Mensagem(std::move(out)));
        }
    }
}

// Moves the strings out, so the Chamada is left without its contents; write_bloco does the same to
// its Bloco.
json write_chamada(Chamada& c) {
    return json{{"argumentos", std::move(c.argumentos)}, {"id", std::move(c.id)}, {"nome", std::move(c.nome)}};
}

json write_bloco(Bloco& b) {
    return json{{"rotulo", std::move(b.rotulo)}, {"texto", std::move(b.texto)}};
}

}  // namespace

std::expected<Pedido, std::string> ler_pedido(const json& value) {
    // One member is required out of six: {"agente":"a"} alone is read as a Pedido with an empty
    // message and four empty lists.
    auto r = RecordReader::open(value, "Pedido", 1, 6);
    Pedido out;
    out.agente = r.required<std::string>("agente", 0);
    out.mensagem = r.field_or<std::string>("mensagem", "", 1);
    out.blocos = r.present_or<std::vector<Bloco>>("blocos", {}, list_of(read_bloco), 2);
    out.contexto = r.present_or<std::vector<Bloco>>("contexto", {}, list_of(read_bloco), 3);
    out.historico = r.present_or<std::vector<Mensagem>>("historico", {}, list_of(read_mensagem), 4);
    out.ferramentas = r.present_or<std::vector<Ferramenta>>("ferramentas", {}, list_of(read_ferramenta), 5);
    return r.finish(std::move(out));
}

// Takes the Pedido by value so that large texts and images can be moved into the JSON instead of
// copied. Callers that no longer need theirs should move it in.
json corpo_do_pedido(Pedido p) {
    // Started as arrays because a default json is null: an empty list must go out as [].
    json blocos = json::array(), contexto = json::array(), historico = json::array(), ferramentas = json::array();
    for (auto& b : p.blocos) blocos.push_back(write_bloco(b));
    for (auto& b : p.contexto) contexto.push_back(write_bloco(b));
    for (auto& m : p.historico) {
        json out = json::object();
        if (auto* pessoa = std::get_if<Pessoa>(&m)) {
            out["papel"] = "pessoa";
            out["texto"] = std::move(pessoa->texto);
            // Left out when empty, as are an agente's chamadas below, whereas the four outer lists
            // are always written.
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
    // All six members are present whatever the page left out.
    return json{{"agente", std::move(p.agente)},     {"blocos", std::move(blocos)},
                {"contexto", std::move(contexto)},   {"ferramentas", std::move(ferramentas)},
                {"historico", std::move(historico)}, {"mensagem", std::move(p.mensagem)}};
}

// Gives the byte length of the list as compact JSON without building the whole array. No tools
// give 2. One tool with nome "a", an empty descricao and {} as parametros gives 2 + 36 for the
// fixed text + 3 + 2 + 2 = 45.
std::size_t medida_das_ferramentas(const std::vector<Ferramenta>& ferramentas) {
    std::size_t bytes = 2;  // "[" and "]"
    for (std::size_t i = 0; i < ferramentas.size(); ++i) {
        const auto& t = ferramentas[i];
        // The comma between two items.
        if (i > 0) bytes += 1;
        // {"nome":…,"descricao":…,"parametros":…}
        bytes += std::string_view(R"({"nome":,"descricao":,"parametros":})").size();
        // The dumped text is measured, not the string, so the quotes and escapes count too: a line
        // break inside a description takes two bytes.
        bytes += json(t.nome).dump().size() + json(t.descricao).dump().size() + t.parametros.dump().size();
    }
    return bytes;
}

}  // namespace zub::plugins::ia

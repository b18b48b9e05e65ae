/*
 * Accepts a plugin page's AI request, runs it as a task under a new canal and lets the page or the
 * App stop it. abrir_ia_do_plugin checks the limits, turns the Pedido into the route's JSON body,
 * enters the canal in the table and then starts the task. The table entry decides who ends a
 * request: whoever removes it, the task through retirar_da_tabela or one of the stops, is the one
 * to act on its end. The stops take entries out under the lock and call their cancel functions
 * after releasing it.
 */
#include "plugins/ia/ia.hpp"

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <variant>
#include <vector>

#include "context/app.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "lib/uuid.hpp"
#include "plugins/ia/tarefa.hpp"
#include "plugins/plugin_id.hpp"

namespace zub::plugins::ia {
namespace {

using nlohmann::json;

// One running request: its page and how to stop its task.
struct Vivo {
    // Compared on a stop, so one page cannot stop the request of another.
    std::string dono;
    // Posts the stop to the task's strand and returns without waiting for the task to end.
    std::function<void()> cancel;
};

// The App's plugin AI table. The lock is held only for table operations.
struct TabelaDeIa {
    std::mutex mutex;
    // An entry means the request has been neither finished nor stopped. The transparent comparison
    // lets a string_view be looked up without building a string.
    std::map<std::string, Vivo, std::less<>> vivos;
};

// The hyphen is refused in first place only: "a-1" passes, "-a" does not.
bool agente_valido(std::string_view agente) {
    if (agente.empty() || agente.size() > 60) return false;
    for (std::size_t i = 0; i < agente.size(); ++i) {
        char c = agente[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (i > 0 && c == '-');
        if (!ok) return false;
    }
    return true;
}

bool nome_de_ferramenta_valido(std::string_view nome) {
    if (nome.empty() || nome.size() > 64) return false;
    for (char c : nome)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    return true;
}

// A label must hold something other than blanks; a text may be empty and counts only towards the
// total, so one block may use up the whole allowance. Lengths are in characters, not bytes.
bool blocos_validos(const std::vector<Bloco>& blocos, std::size_t most_blocks, std::size_t most_chars) {
    if (blocos.size() > most_blocks) return false;
    for (const auto& b : blocos)
        if (is_blank(b.rotulo) || count_chars(b.rotulo) > 300) return false;
    std::size_t total = 0;
    for (const auto& b : blocos) total += count_chars(b.texto);
    return total <= most_chars;
}

bool imagem_valida(std::string_view imagem) {
    // 22 is the length of the shortest accepted prefix, the PNG one. The upper bound is in bytes
    // and includes the prefix; the base64 data itself is not decoded here.
    if (imagem.size() < 22 || imagem.size() > 2'000'000) return false;
    return imagem.starts_with("data:image/png;base64,") || imagem.starts_with("data:image/jpeg;base64,") ||
           imagem.starts_with("data:image/webp;base64,");
}

// A value that is not an object, a missing key and a member that is not a string all give "", so
// callers can build their records without checks of their own.
json text_or_empty(const json& object, std::string_view key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? *it : json("");
}

}  // namespace

void emitir_evento_da_ia(App& app, std::string_view dono, std::string_view evento, json dados) {
    app.events().emit(kPluginIaEvent, json{{"dono", dono}, {"evento", evento}, {"dados", std::move(dados)}});
}

// True for one caller per canal, since the search and the removal share one hold of the lock. A
// task that gets false was stopped and has no final event to send.
bool retirar_da_tabela(App& app, std::string_view canal) {
    auto& tabela = app.ensure<TabelaDeIa>();
    std::lock_guard lock(tabela.mutex);
    auto it = tabela.vivos.find(canal);
    if (it == tabela.vivos.end()) return false;
    tabela.vivos.erase(it);
    return true;
}

bool pedido_dentro_dos_limites(const Pedido& p) {
    if (!agente_valido(p.agente) || count_chars(p.mensagem) > 200'000) return false;
    // The message may be blank only when the history ends with a person's message or a tool
    // result, which already leaves something to answer. A history of pessoa, agente, resultado
    // passes without a message; pessoa, agente does not.
    bool needs_message = p.historico.empty() || std::holds_alternative<Agente>(p.historico.back());
    if (needs_message && is_blank(p.mensagem)) return false;
    if (!blocos_validos(p.blocos, 20, 400'000) || !blocos_validos(p.contexto, 10, 100'000)) return false;
    // Checked before the walk below, which therefore covers at most 400 messages.
    if (p.historico.size() > 400) return false;
    // Totals over the whole history, on top of the limits of each item: four images of 2,000,000
    // bytes pass one by one but add up to 8,000,000 and fail the 6,000,000 limit.
    std::size_t image_bytes = 0, history_chars = 0;
    for (const auto& m : p.historico) {
        if (const auto* pessoa = std::get_if<Pessoa>(&m)) {
            if (pessoa->imagens.size() > 4) return false;
            for (const auto& imagem : pessoa->imagens) {
                if (!imagem_valida(imagem)) return false;
                image_bytes += imagem.size();
            }
            history_chars += count_chars(pessoa->texto);
        } else if (const auto* agente = std::get_if<Agente>(&m)) {
            if (agente->chamadas.size() > 64) return false;
            for (const auto& c : agente->chamadas) {
                if (c.id.empty() || count_chars(c.id) > 200 || !nome_de_ferramenta_valido(c.nome)) return false;
                // Only arguments and texts count towards the history's size; ids and names have
                // their own limits.
                history_chars += count_chars(c.argumentos);
            }
            history_chars += count_chars(agente->texto);
        } else {
            const auto& r = std::get<Resultado>(m);
            if (r.chamada.empty() || count_chars(r.chamada) > 200) return false;
            history_chars += count_chars(r.texto);
        }
    }
    if (image_bytes > 6'000'000 || history_chars > 1'500'000) return false;
    if (p.ferramentas.size() > 64) return false;
    // The views point into p.ferramentas, which outlives the set. A failed insert is how a
    // repeated tool name shows.
    std::set<std::string_view> nomes;
    for (const auto& t : p.ferramentas) {
        if (!nome_de_ferramenta_valido(t.nome) || !nomes.insert(t.nome).second || !t.parametros.is_object())
            return false;
    }
    // Last because it serializes every tool, by now at most 64. This limit is in bytes of JSON,
    // unlike the character limits above.
    return medida_das_ferramentas(p.ferramentas) <= 200'000;
}

// Translates the route's English keys into the page's Portuguese ones and always gives the same
// shape. {"calls":[{"id":"c1"}]} becomes an empty texto, one chamada with id "c1" and empty nome
// and argumentos, and an empty resolvidas.
json juntar_chamadas(const json& object) {
    json chamadas = json::array(), resolvidas = json::array();
    // A missing list, or a member that is not an array, is walked as an empty one.
    auto list = [&](std::string_view key) {
        if (!object.is_object()) return json::array();
        auto it = object.find(key);
        return it != object.end() && it->is_array() ? *it : json::array();
    };
    for (const auto& call : list("calls"))
        chamadas.push_back({{"id", text_or_empty(call, "id")},
                            {"nome", text_or_empty(call, "name")},
                            {"argumentos", text_or_empty(call, "arguments")}});
    for (const auto& done : list("resolved"))
        resolvidas.push_back(
            {{"chamada", text_or_empty(done, "toolCallId")}, {"texto", text_or_empty(done, "content")}});
    return json{{"texto", text_or_empty(object, "text")},
                {"chamadas", std::move(chamadas)},
                {"resolvidas", std::move(resolvidas)}};
}

Result<std::string> abrir_ia_do_plugin(App& app, std::string_view id, std::string dono, Pedido pedido) {
    if (!valid_plugin_id(id) || !pedido_dentro_dos_limites(pedido)) return fail(kParametroInvalido);
    std::string canal = new_uuid_v4();
    std::string route = "/plugins/" + std::string(id) + "/ia";
    // Empties pedido, so the limits have to be checked before this.
    json body = corpo_do_pedido(std::move(pedido));
    // dono and canal are copied here because the table entry and the answer still need them.
    auto tarefa = preparar_tarefa_de_ia(app, dono, canal, std::move(route), std::move(body));
    // The entry is in the table before the task exists, so the task's own removal at its end
    // always finds it. The task is started after the lock is released: asio may run it inline
    // up to its first real wait, and when the answer is already there it can reach its end (and
    // the table lock) without ever waiting.
    auto& tabela = app.ensure<TabelaDeIa>();
    {
        std::lock_guard lock(tabela.mutex);
        tabela.vivos.emplace(canal, Vivo{std::move(dono), std::move(tarefa.parar)});
    }
    // A stop may come in between the entry and this call. It is recorded in the Control that the
    // task shares, so it is not lost.
    tarefa.iniciar();
    return canal;
}

void parar_ia_do_plugin(App& app, std::string_view dono, std::string_view canal) {
    auto& tabela = app.ensure<TabelaDeIa>();
    std::function<void()> cancel;
    {
        std::lock_guard lock(tabela.mutex);
        auto it = tabela.vivos.find(canal);
        // A canal of another dono is treated like an unknown one: no stop and no event.
        if (it == tabela.vivos.end() || it->second.dono != dono) return;
        // Moved out before the erase destroys the entry, so that it can be called without the
        // lock.
        cancel = std::move(it->second.cancel);
        tabela.vivos.erase(it);
    }
    cancel();
    // The stop sends this final event itself, because the task, its entry gone, sends none.
    emitir_evento_da_ia(app, dono, "ia.erro", json{{"canal", canal}, {"codigo", "parada"}});
}

void parar_ias_do_dono(App& app, std::string_view dono) {
    auto& tabela = app.ensure<TabelaDeIa>();
    std::vector<std::function<void()>> cancels;
    {
        std::lock_guard lock(tabela.mutex);
        for (auto it = tabela.vivos.begin(); it != tabela.vivos.end();) {
            if (it->second.dono != dono) {
                ++it;
                continue;
            }
            cancels.push_back(std::move(it->second.cancel));
            // erase gives the next valid iterator; the removed one must not be advanced.
            it = tabela.vivos.erase(it);
        }
    }
    for (auto& cancel : cancels) cancel();
}

void parar_todas_as_ias(App& app) {
    auto& tabela = app.ensure<TabelaDeIa>();
    std::map<std::string, Vivo, std::less<>> taken;
    {
        std::lock_guard lock(tabela.mutex);
        // The swap keeps the lock short whatever the number of requests. One opened afterwards
        // lands in the emptied table and is not cancelled.
        taken.swap(tabela.vivos);
    }
    for (auto& [canal, vivo] : taken) vivo.cancel();
}

std::size_t pedidos_vivos(App& app) {
    auto& tabela = app.ensure<TabelaDeIa>();
    std::lock_guard lock(tabela.mutex);
    return tabela.vivos.size();
}

}  // namespace zub::plugins::ia

/*
 * Keeps the table of running engines and decides who may open, use and stop them. Table access is
 * under its mutex, while kill signals and stop tasks are started after it is released. A normal
 * stop closes the engine's input and kills it after a grace period; the stop of all engines kills
 * at once. Both take the kill sender out of the table entry, so it fires at most once. The entry
 * itself stays until the watcher calls remover_motor.
 */
#include "plugins/execucao/motores.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/io_context.hpp>

#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "plugins/execucao/entrada.hpp"

namespace zub::plugins::execucao {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

std::unexpected<std::string> falha(std::string_view code) {
    return std::unexpected(std::string(code));
}

// Explicit ranges keep the test independent of the locale and refuse bytes outside ASCII.
bool letra_ascii(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digito(char c) {
    return c >= '0' && c <= '9';
}

bool sessao_valida(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (char c : s)
        if (!letra_ascii(c) && !digito(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// Arguments and environment values reach a process as C strings, so a zero byte would cut the text
// short.
bool texto_livre(std::string_view s) {
    return s.size() <= 32'768 && s.find('\0') == std::string_view::npos;
}

bool nome_de_variavel_valido(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    if (!letra_ascii(name[0]) && name[0] != '_') return false;
    for (char c : name.substr(1))
        if (!letra_ascii(c) && !digito(c) && c != '_') return false;
    // Refuses the prefix "zub_" in any letter case: "Zub_X" fails, while "ZUBX" passes because its
    // fourth character is not an underscore. Subtracting 32 turns an ASCII small letter into its
    // capital.
    if (name.size() >= 4) {
        auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (up(name[0]) == 'Z' && up(name[1]) == 'U' && up(name[2]) == 'B' && name[3] == '_') return false;
    }
    return true;
}

TabelaDeMotores& tabela(App& app) {
    return app.ensure<TabelaDeMotores>();
}

// The stop sequence's first half: the input closes once a line being written is finished.
asio::awaitable<void> fechar_entrada_do_motor(std::shared_ptr<Entrada> entrada) {
    auto guard = co_await entrada->mutex.lock();
    // Destroying the descriptor closes it, and a sender that gets the mutex later finds it empty.
    // A second close changes nothing.
    entrada->canal.reset();
}

// The second half: the kill, 2 s later, unless the watcher removed the engine or someone
// already fired it.
asio::awaitable<void> matar_motor_depois(App& app, std::string canal) {
    co_await async::sleep_for(app.clock(), app.ensure<MotorWaits>().kill_grace);
    std::optional<async::OneShot<bool>::Sender> matar;
    {
        auto& t = tabela(app);
        std::lock_guard lock(t.mutex);
        // Looked up again by name after the sleep, because the watcher may have erased the entry
        // meanwhile.
        auto it = t.motores.find(canal);
        if (it == t.motores.end() || !it->second.matar) co_return;
        matar.emplace(std::move(*it->second.matar));
        it->second.matar.reset();
    }
    matar->send(true);
}

// Returns without waiting for either task. Calling it twice for one engine is harmless: the later
// kill task finds the sender, or the whole entry, gone.
void encerrar_motor(App& app, const std::string& canal, std::shared_ptr<Entrada> entrada) {
    entrada->fechada = true;
    async::spawn_detached(app.runtime(), fechar_entrada_do_motor(std::move(entrada)));
    async::spawn_detached(app.runtime(), matar_motor_depois(app, canal));
}

}  // namespace

std::expected<std::shared_ptr<Entrada>, std::string> achar_motor(App& app, std::string_view dono,
                                                                 std::string_view canal) {
    auto& t = tabela(app);
    std::lock_guard lock(t.mutex);
    auto it = t.motores.find(canal);
    // Another owner's engine gets the same answer as one that does not exist.
    if (it == t.motores.end() || it->second.dono != dono) return falha(kCanalFechado);
    // The shared pointer keeps the input alive after the lock is released, even if the engine is
    // removed while a line is being sent.
    return it->second.entrada;
}

bool dono_valido(std::string_view dono) {
    if (dono.empty() || dono.size() > 64) return false;
    for (char c : dono)
        if (!letra_ascii(c) && !digito(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

// An absent part keeps its default, and an empty session counts as absent. One bad entry refuses
// the whole request; 64 arguments pass and 65 do not.
std::expected<PedidoDoMotor, std::string> validar_pedido_do_motor(
    std::optional<std::string> sessao, std::optional<std::vector<std::string>> args,
    std::optional<std::map<std::string, std::string>> env) {
    PedidoDoMotor pedido;
    if (sessao && !sessao->empty()) {
        if (!sessao_valida(*sessao)) return falha(kParametroInvalido);
        pedido.sessao = std::move(*sessao);
    }
    if (args) {
        if (args->size() > 64) return falha(kParametroInvalido);
        for (const auto& a : *args)
            if (!texto_livre(a)) return falha(kParametroInvalido);
        pedido.args = std::move(*args);
    }
    if (env) {
        if (env->size() > 64) return falha(kParametroInvalido);
        for (const auto& [name, value] : *env)
            if (!nome_de_variavel_valido(name) || !texto_livre(value)) return falha(kParametroInvalido);
        pedido.env = std::move(*env);
    }
    return pedido;
}

// Answers an error for a closed owner, the channel of its live engine for this session, or an
// empty optional when one has to be started. The closed check and the registration share one lock,
// so a close cannot fall between them.
std::expected<std::optional<std::string>, std::string> registrar_dono(App& app, std::string_view dono,
                                                                      std::string_view sessao) {
    auto& t = tabela(app);
    std::lock_guard lock(t.mutex);
    if (t.donos_encerrados.contains(dono)) return falha(kCanalFechado);
    t.donos_em_uso.emplace(dono);
    for (const auto& [canal, vivo] : t.motores)
        if (vivo.dono == dono && vivo.sessao == sessao) return std::optional<std::string>(canal);
    return std::optional<std::string>();
}

void emitir_evento_do_motor(App& app, std::string_view dono, std::string_view evento, const json& dados) {
    try {
        app.events().emit(kPluginMotorEvent, json{{"dono", dono}, {"evento", evento}, {"dados", dados}});
    } catch (const std::exception&) {
        // A failed emission is ignored.
    }
}

void emitir_evento_do_motor(App& app, std::string_view dono, std::string_view evento, const json& dados,
                            std::function<void()> entregue) {
    // Exactly once, whether the sink ran it or the emit failed part way.
    auto feito = std::make_shared<std::atomic<bool>>(false);
    // The exchange lets only the first call through. In the output reader a second run would
    // subtract the line twice from unsigned counts, and a missing one would leave it counted as
    // undelivered.
    auto uma_vez = [feito, entregue = std::move(entregue)] {
        if (!feito->exchange(true) && entregue) entregue();
    };
    try {
        app.events().emit_tracked(kPluginMotorEvent, json{{"dono", dono}, {"evento", evento}, {"dados", dados}},
                                  uma_vez);
    } catch (const std::exception&) {
        // A failed emission is ignored; it holds nothing back.
        uma_vez();
    }
}

// The emitter owns its copy of the owner but only refers to the App, which must outlive it.
motor::Emissor emissor_do_dono(App& app, std::string dono) {
    return [&app, dono = std::move(dono)](std::string_view evento, const json& dados) {
        emitir_evento_do_motor(app, dono, evento, dados);
    };
}

std::expected<void, std::string> fechar_motor(App& app, std::string_view dono, std::string_view canal) {
    auto entrada = achar_motor(app, dono, canal);
    if (!entrada) return falha(entrada.error());
    encerrar_motor(app, std::string(canal), std::move(*entrada));
    return {};
}

void fechar_motores_do_dono(App& app, std::string_view dono) {
    std::vector<std::pair<std::string, std::shared_ptr<Entrada>>> parar;
    {
        auto& t = tabela(app);
        std::lock_guard lock(t.mutex);
        if (auto it = t.donos_em_uso.find(dono); it != t.donos_em_uso.end()) t.donos_em_uso.erase(it);
        // Marked closed even when it has no engine, so that a later registrar_dono refuses it.
        t.donos_encerrados.emplace(dono);
        for (const auto& [canal, vivo] : t.motores)
            if (vivo.dono == dono) parar.emplace_back(canal, vivo.entrada);
    }
    // Done outside the lock, from the copies gathered above, so no task is spawned while the table
    // is held.
    for (auto& [canal, entrada] : parar) encerrar_motor(app, canal, std::move(entrada));
}

void matar_todos_os_motores(App& app) {
    std::vector<async::OneShot<bool>::Sender> disparar;
    {
        auto& t = tabela(app);
        std::lock_guard lock(t.mutex);
        t.donos_encerrados.merge(t.donos_em_uso);
        // The merge leaves behind owners that were already in the closed set, so the rest is
        // cleared.
        t.donos_em_uso.clear();
        for (auto& [canal, vivo] : t.motores) {
            // An empty sender means the kill was already taken by another stop.
            if (!vivo.matar) continue;
            disparar.push_back(std::move(*vivo.matar));
            vivo.matar.reset();
        }
    }
    for (auto& matar : disparar) matar.send(true);
}

// Engines being stopped still count until their watcher removes them.
std::size_t motores_vivos(App& app) {
    auto& t = tabela(app);
    std::lock_guard lock(t.mutex);
    return t.motores.size();
}

void remover_motor(App& app, const std::string& canal, const std::string& dono) {
    auto& t = tabela(app);
    std::lock_guard lock(t.mutex);
    // Erased before the scan, or the engine would find itself and keep its owner in use. With two
    // engines, the first removal returns in the loop and the second releases the owner.
    t.motores.erase(canal);
    for (const auto& [c, vivo] : t.motores)
        if (vivo.dono == dono) return;
    // The owner may already be gone from this set, because closing it takes it out before its
    // engines end.
    if (auto it = t.donos_em_uso.find(dono); it != t.donos_em_uso.end()) t.donos_em_uso.erase(it);
}

}  // namespace zub::plugins::execucao

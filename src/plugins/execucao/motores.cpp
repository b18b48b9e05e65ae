#include "plugins/execucao/motores.hpp"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "context/app.hpp"
#include "lib/async/mutex.hpp"
#include "lib/async/sleep.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "lib/sha256.hpp"
#include "lib/text.hpp"
#include "lib/uuid.hpp"
#include "platform/folder_beneath.hpp"
#include "platform/private_files.hpp"
#include "platform/subprocess.hpp"
#include "plugins/execucao/linhas.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_id.hpp"

namespace zub::plugins::execucao {

namespace asio = boost::asio;
using nlohmann::json;
using Descriptor = asio::posix::stream_descriptor;

// The engine's standard input: the socket while open, nothing once closed. Only touched under
// `mutex`, so a line is written whole before the next line or the close.
struct Entrada {
    async::AsyncMutex mutex;
    std::optional<Descriptor> canal;
};

namespace {

std::unexpected<std::string> falha(std::string_view code) {
    return std::unexpected(std::string(code));
}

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

bool texto_livre(std::string_view s) {
    return s.size() <= 32'768 && s.find('\0') == std::string_view::npos;
}

bool nome_de_variavel_valido(std::string_view name) {
    if (name.empty() || name.size() > 128) return false;
    if (!letra_ascii(name[0]) && name[0] != '_') return false;
    for (char c : name.substr(1))
        if (!letra_ascii(c) && !digito(c) && c != '_') return false;
    if (name.size() >= 4) {
        auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
        if (up(name[0]) == 'Z' && up(name[1]) == 'U' && up(name[2]) == 'B' && name[3] == '_') return false;
    }
    return true;
}

TabelaDeMotores& tabela(App& app) {
    return app.ensure<TabelaDeMotores>();
}

// The 27 names an engine inherits from this process when they are set.
constexpr std::string_view kHerdadas[] = {
    "SystemRoot",
    "SystemDrive",
    "windir",
    "ComSpec",
    "PATHEXT",
    "USERPROFILE",
    "APPDATA",
    "LOCALAPPDATA",
    "ProgramData",
    "ProgramFiles",
    "ProgramFiles(x86)",
    "NUMBER_OF_PROCESSORS",
    "PROCESSOR_ARCHITECTURE",
    "PATH",
    "TEMP",
    "TMP",
    "TMPDIR",
    "HOME",
    "USER",
    "LANG",
    "LC_ALL",
    "HTTP_PROXY",
    "HTTPS_PROXY",
    "NO_PROXY",
    "http_proxy",
    "https_proxy",
    "no_proxy",
};
static_assert(std::size(kHerdadas) == 27);

void definir(std::vector<std::pair<std::string, std::string>>& env, std::string name, std::string value) {
    for (auto& [n, v] : env) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    env.emplace_back(std::move(name), std::move(value));
}

// The stop sequence's first half: the input closes once a line being written is finished.
asio::awaitable<void> fechar_entrada_do_motor(std::shared_ptr<Entrada> entrada) {
    auto guard = co_await entrada->mutex.lock();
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
        auto it = t.motores.find(canal);
        if (it == t.motores.end() || !it->second.matar) co_return;
        matar.emplace(std::move(*it->second.matar));
        it->second.matar.reset();
    }
    matar->send(true);
}

void encerrar_motor(App& app, const std::string& canal, std::shared_ptr<Entrada> entrada) {
    async::spawn_detached(app.runtime(), fechar_entrada_do_motor(std::move(entrada)));
    async::spawn_detached(app.runtime(), matar_motor_depois(app, canal));
}

std::expected<std::shared_ptr<Entrada>, std::string> achar_motor(App& app, std::string_view dono,
                                                                 std::string_view canal) {
    auto& t = tabela(app);
    std::lock_guard lock(t.mutex);
    auto it = t.motores.find(canal);
    if (it == t.motores.end() || it->second.dono != dono) return falha(kCanalFechado);
    return it->second.entrada;
}

}  // namespace

bool dono_valido(std::string_view dono) {
    if (dono.empty() || dono.size() > 64) return false;
    for (char c : dono)
        if (!letra_ascii(c) && !digito(c) && c != '-' && c != '.' && c != '_') return false;
    return true;
}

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

motor::Emissor emissor_do_dono(App& app, std::string dono) {
    return [&app, dono = std::move(dono)](std::string_view evento, const json& dados) {
        emitir_evento_do_motor(app, dono, evento, dados);
    };
}

std::string chave_do_usuario(std::string_view email) {
    auto lower = to_lower_unicode(email);
    return sha256_hex(lower ? *lower : std::string(email)).substr(0, 16);
}

std::expected<std::filesystem::path, std::string> pasta_de_dados_do_plugin(App& app, std::string_view plugin) {
    auto user = auth::session_user(app);
    if (!user || !*user) return falha(kSemPermissao);
    auto local = local_data_folder(app.settings());
    if (!local) return falha(kInterno);
    auto folder = *local / "plugins" / std::string(plugin) / "dados" / chave_do_usuario((*user)->email);
    if (auto made = platform::ensure_private_folder(folder); !made) {
        log::warn(kExecucaoTarget, "não deu para criar a pasta de dados do plugin",
                  {{"error", made.error().code}, {"plugin", std::string(plugin)}});
        return falha(kInterno);
    }
    return folder;
}

std::vector<std::string> ambiente_do_motor(std::string_view plugin, const PedidoDoMotor& pedido,
                                           const std::filesystem::path& dados) {
    std::vector<std::pair<std::string, std::string>> env;
    for (auto name : kHerdadas) {
        std::string n(name);
        if (const char* value = std::getenv(n.c_str())) definir(env, n, value);
    }
    for (const auto& [name, value] : pedido.env) definir(env, name, value);
    definir(env, "ZUB_PLUGIN_ID", std::string(plugin));
    definir(env, "ZUB_PLUGIN_DADOS", dados.string());
    definir(env, "ZUB_PONTE", "1");
    std::vector<std::string> out;
    out.reserve(env.size());
    for (auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

std::expected<std::string, std::string> iniciar_motor(App& app, std::string_view plugin, std::string_view dono,
                                                      const PedidoDoMotor& pedido,
                                                      const std::filesystem::path& executavel,
                                                      const std::filesystem::path& dados, motor::Emissor emissor) {
    auto& t = tabela(app);
    std::unique_lock lock(t.mutex);
    if (t.donos_encerrados.contains(dono)) return falha(kCanalFechado);
    std::size_t do_dono = 0;
    for (const auto& [canal, vivo] : t.motores) {
        if (vivo.dono != dono) continue;
        if (vivo.sessao == pedido.sessao) return canal;
        ++do_dono;
    }
    if (do_dono >= kMotoresPorDono) {
        log::warn(kExecucaoTarget, "o plugin pediu motores demais de uma vez", {{"plugin", std::string(plugin)}});
        return falha(kMotorIndisponivel);
    }

    // Run from a descriptor of the very file checked: a regular file, not a link, executable.
    auto folder = platform::FolderBeneath::open(executavel.parent_path());
    auto program = folder ? folder->open_program(executavel.filename().string()) : std::unexpected(folder.error());
    if (!program) {
        log::warn(kExecucaoTarget, "o motor não subiu",
                  {{"error", program.error().code}, {"plugin", std::string(plugin)}});
        return falha(kMotorIndisponivel);
    }
    platform::SpawnOptions options;
    options.program = executavel;
    options.program_fd = program->fd();
    options.args = pedido.args;
    options.env = ambiente_do_motor(plugin, pedido, dados);
    options.working_folder = dados;
    options.error_output = platform::ErrorOutput::piped;
    options.containment = platform::Containment::job;
    auto started = platform::Subprocess::start(options);
    if (!started) {
        log::warn(kExecucaoTarget, "o motor não subiu",
                  {{"error", started.error().code}, {"plugin", std::string(plugin)}});
        return falha(kMotorIndisponivel);
    }
    auto child = std::make_shared<platform::Subprocess>(std::move(*started));
    if (!child->contained())
        log::warn(kTrabalhoTarget, "o motor ficou fora do Job Object: se o ZUB cair, ele pode sobrar");
    int in = child->release_input(), out = child->release_output(), err = child->release_error_output();
    if (in < 0 || out < 0 || err < 0) {
        for (int fd : {in, out, err})
            if (fd >= 0) ::close(fd);
        child->kill();
        return falha(kInterno);
    }

    std::string canal;
    do {
        canal = pedido.sessao + "-" + new_uuid_v4().substr(0, 8);
    } while (t.motores.contains(canal));
    auto [matar, matar_rx] = async::OneShot<bool>::make();
    auto entrada = std::make_shared<Entrada>();
    entrada->canal.emplace(app.runtime(), in);
    MotorVivo vivo{std::nullopt, std::string(dono), pedido.sessao, entrada};
    vivo.matar.emplace(std::move(matar));
    t.motores.emplace(canal, std::move(vivo));
    lock.unlock();

    log::info(kExecucaoTarget, "motor no ar", {{"plugin", std::string(plugin)}, {"canal", canal}});
    auto strand = asio::make_strand(app.runtime());
    async::spawn_detached_on(strand, vigiar_motor(app, Vigia{child, canal, std::string(plugin), std::string(dono), out,
                                                             err, std::move(matar_rx), std::move(emissor)}));
    return canal;
}

boost::asio::awaitable<std::expected<std::string, std::string>> abrir_motor(App& app, std::string id, std::string url,
                                                                            std::string dono, PedidoDoMotor pedido) {
    if (!valid_plugin_id(id) || !dono_valido(dono)) co_return falha(kParametroInvalido);
    auto registrado = registrar_dono(app, dono, pedido.sessao);
    if (!registrado) co_return falha(registrado.error());
    if (*registrado) co_return std::move(**registrado);
    auto emissor = emissor_do_dono(app, dono);

    auto plain_http = app.settings().allow_loopback_http ? PlainHttp::loopback : PlainHttp::refused;
    auto base = normalizar_url_do_plugin(url, plain_http);
    if (!base) co_return falha(kPluginUrlInvalida);
    auto manifest_address = url::resolve(*base, "zub-plugin.json");
    if (!manifest_address) co_return falha(kPluginUrlInvalida);
    auto client = cliente_http_dos_plugins(app, app.ensure<PluginLimits>().request);
    auto body = co_await pedir_ao_plugin(client, manifest_address->href);
    if (!body) co_return falha(body.error());
    auto manifest = ler_manifesto(*body, id);
    if (!manifest) co_return falha(manifest.error());
    if (!manifest->motor) co_return falha(kMotorIndisponivel);
    auto motor = ler_motor_do_manifesto(*manifest->motor, plain_http);
    if (!motor) co_return falha(motor.error());

    auto executavel = co_await motor::instalar_motor(app, id, std::move(*motor), emissor);
    if (!executavel) co_return falha(executavel.error());
    auto dados = pasta_de_dados_do_plugin(app, id);
    if (!dados) co_return falha(dados.error());
    co_return iniciar_motor(app, id, dono, pedido, *executavel, *dados, std::move(emissor));
}

boost::asio::awaitable<std::expected<void, std::string>> enviar_linha(App& app, std::string dono, std::string canal,
                                                                      std::string linha) {
    if (linha.size() > kMaxLinhaEnviada || linha.find_first_of("\r\n") != std::string::npos)
        co_return falha(kParametroInvalido);
    auto entrada = achar_motor(app, dono, canal);
    if (!entrada) co_return falha(entrada.error());
    auto guard = co_await (*entrada)->mutex.lock();
    auto& pipe = (*entrada)->canal;
    if (!pipe) co_return falha(kCanalFechado);
    linha.push_back('\n');  // the one copy: the line and its line feed in one buffer
    std::size_t sent = 0;
    while (sent < linha.size()) {
        auto outcome = platform::send_some(pipe->native_handle(), linha.data() + sent, linha.size() - sent);
        if (outcome.kind == platform::SendOutcome::Kind::sent) {
            sent += outcome.bytes;
            continue;
        }
        if (outcome.kind == platform::SendOutcome::Kind::broken) co_return falha(kCanalFechado);
        auto [ec] = co_await pipe->async_wait(Descriptor::wait_write, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return falha(kCanalFechado);
    }
    co_return std::expected<void, std::string>{};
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
        t.donos_encerrados.emplace(dono);
        for (const auto& [canal, vivo] : t.motores)
            if (vivo.dono == dono) parar.emplace_back(canal, vivo.entrada);
    }
    for (auto& [canal, entrada] : parar) encerrar_motor(app, canal, std::move(entrada));
}

void matar_todos_os_motores(App& app) {
    std::vector<async::OneShot<bool>::Sender> disparar;
    {
        auto& t = tabela(app);
        std::lock_guard lock(t.mutex);
        t.donos_encerrados.merge(t.donos_em_uso);
        t.donos_em_uso.clear();
        for (auto& [canal, vivo] : t.motores) {
            if (!vivo.matar) continue;
            disparar.push_back(std::move(*vivo.matar));
            vivo.matar.reset();
        }
    }
    for (auto& matar : disparar) matar.send(true);
}

std::size_t motores_vivos(App& app) {
    auto& t = tabela(app);
    std::lock_guard lock(t.mutex);
    return t.motores.size();
}

void remover_motor(App& app, const std::string& canal, const std::string& dono) {
    auto& t = tabela(app);
    std::lock_guard lock(t.mutex);
    t.motores.erase(canal);
    for (const auto& [c, vivo] : t.motores)
        if (vivo.dono == dono) return;
    if (auto it = t.donos_em_uso.find(dono); it != t.donos_em_uso.end()) t.donos_em_uso.erase(it);
}

}  // namespace zub::plugins::execucao

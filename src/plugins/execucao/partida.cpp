/*
 * Starts a plugin's engine as a child process and enters it in the App's engine table. The caller
 * gets the signed-in user's data folder from pasta_de_dados_do_plugin first and passes it to
 * iniciar_motor, which builds the environment, starts the process and wires its three pipes. The
 * checks, the start and the table entry all happen under one hold of the table lock, so a session
 * of a dono gets one engine even when two requests arrive together. After that the watcher
 * coroutine owns the output pipes and the kill receiver, while the table entry keeps the input and
 * the kill sender.
 */
#include "plugins/execucao/motores.hpp"

#include <unistd.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "auth/session.hpp"
#include "config/settings.hpp"
#include "context/app.hpp"
#include "lib/async/spawn.hpp"
#include "lib/log.hpp"
#include "lib/sha256.hpp"
#include "lib/text.hpp"
#include "lib/uuid.hpp"
#include "platform/folder_beneath.hpp"
#include "platform/private_files.hpp"
#include "platform/subprocess.hpp"
#include "plugins/execucao/entrada.hpp"
#include "plugins/execucao/linhas.hpp"

namespace zub::plugins::execucao {
namespace {

namespace asio = boost::asio;

std::unexpected<std::string> falha(std::string_view code) {
    return std::unexpected(std::string(code));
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
// The header's description of the environment gives this count too, so a change to the list means
// changing both.
static_assert(std::size(kHerdadas) == 27);

// Replaces the value in place when the name is already there, otherwise appends, so the list never
// holds a name twice. Names are compared by exact case: HTTP_PROXY and http_proxy stay two
// entries.
void definir(std::vector<std::pair<std::string, std::string>>& env, std::string name, std::string value) {
    for (auto& [n, v] : env) {
        if (n == name) {
            v = std::move(value);
            return;
        }
    }
    env.emplace_back(std::move(name), std::move(value));
}

}  // namespace

// Lower-casing first gives "ABC" and "abc" the same key; when it fails, the bytes are hashed as
// they came. The key names a folder on disk, so another way of computing it would leave users'
// existing data behind under the old name.
std::string chave_do_usuario(std::string_view email) {
    auto lower = to_lower_unicode(email);
    return sha256_hex(lower ? *lower : std::string(email)).substr(0, 16);
}

std::expected<std::filesystem::path, std::string> pasta_de_dados_do_plugin(App& app, std::string_view plugin) {
    auto user = auth::session_user(app);
    // A failed session read and a session without a user get the same answer, before any folder is
    // created.
    if (!user || !*user) return falha(kSemPermissao);
    auto local = local_data_folder(app.settings());
    if (!local) return falha(kInterno);
    // The user key is the last part of the path, so two accounts on one machine keep separate data
    // for the same plugin.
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
        // An unset name is left out, while one set to nothing goes in as "NAME=".
        if (const char* value = std::getenv(n.c_str())) definir(env, n, value);
    }
    for (const auto& [name, value] : pedido.env) definir(env, name, value);
    // These come last so that neither an inherited value nor one from the request can replace
    // them.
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
    // Held until the entry is in the table: otherwise two openings of one session could both find
    // nothing and start two engines.
    std::unique_lock lock(t.mutex);
    if (t.donos_encerrados.contains(dono)) return falha(kCanalFechado);
    std::size_t do_dono = 0;
    for (const auto& [canal, vivo] : t.motores) {
        if (vivo.dono != dono) continue;
        // A running engine of the same session is reused as it is; the args and env of this
        // request are not applied to it.
        if (vivo.sessao == pedido.sessao) return canal;
        ++do_dono;
    }
    // With eight engines s1 to s8, a request for s3 has already returned from the loop, while s9
    // arrives here with a count of 8 and is refused.
    if (do_dono >= kMotoresPorDono) {
        log::warn(kExecucaoTarget, "o plugin pediu motores demais de uma vez", {{"plugin", std::string(plugin)}});
        return falha(kMotorIndisponivel);
    }

    // Run from a descriptor of the very file checked: a regular file, not a link, executable.
    auto folder = platform::FolderBeneath::open(executavel.parent_path());
    // A folder that could not be opened passes its error on here, so the one check below covers
    // both failures.
    auto program = folder ? folder->open_program(executavel.filename().string()) : std::unexpected(folder.error());
    if (!program) {
        log::warn(kExecucaoTarget, "o motor não subiu",
                  {{"error", program.error().code}, {"plugin", std::string(plugin)}});
        return falha(kMotorIndisponivel);
    }
    platform::SpawnOptions options;
    options.program = executavel;
    // The descriptor belongs to program, which has to stay in scope until the start is over.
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
    // Shared because the watcher keeps the process after this function has returned.
    auto child = std::make_shared<platform::Subprocess>(std::move(*started));
    if (!child->contained())
        log::warn(kTrabalhoTarget, "o motor ficou fora do Job Object: se o ZUB cair, ele pode sobrar");
    // From here the three descriptors are this function's to close, until Entrada takes the input
    // and the watcher takes the other two.
    int in = child->release_input(), out = child->release_output(), err = child->release_error_output();
    // Nothing is in the table yet, so closing the descriptors that did come and killing the child
    // undoes the start.
    if (in < 0 || out < 0 || err < 0) {
        for (int fd : {in, out, err})
            if (fd >= 0) ::close(fd);
        child->kill();
        return falha(kInterno);
    }

    // A canal looks like "padrao-1a2b3c4d". Eight hex digits can repeat, so it is drawn again
    // while the table has it; the lock keeps the answer true until the entry is made.
    std::string canal;
    do {
        canal = pedido.sessao + "-" + new_uuid_v4().substr(0, 8);
    } while (t.motores.contains(canal));
    // The sender goes into the table for the stops, the receiver to the watcher.
    auto [matar, matar_rx] = async::OneShot<bool>::make();
    auto entrada = std::make_shared<Entrada>();
    entrada->canal.emplace(app.runtime(), in);
    MotorVivo vivo{std::nullopt, std::string(dono), pedido.sessao, entrada};
    vivo.matar.emplace(std::move(matar));
    t.motores.emplace(canal, std::move(vivo));
    // The entry is in and the lock is free before the watcher starts, so the watcher can take the
    // lock and find its engine from its first step, however early the process ends.
    lock.unlock();

    log::info(kExecucaoTarget, "motor no ar", {{"plugin", std::string(plugin)}, {"canal", canal}});
    auto strand = asio::make_strand(app.runtime());
    async::spawn_detached_on(strand, vigiar_motor(app, Vigia{child, canal, std::string(plugin), std::string(dono), out,
                                                             err, std::move(matar_rx), std::move(emissor)}));
    return canal;
}

}  // namespace zub::plugins::execucao

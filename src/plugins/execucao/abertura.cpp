/*
 * Opens a plugin's engine from end to end: it registers the owner, fetches and reads the manifest,
 * installs the executable and starts the process. Each step needs the result of the one before,
 * and the first failure ends the coroutine with its code. When the owner already has an engine for
 * the same session, that channel is the answer and nothing is fetched.
 */
#include "plugins/execucao/motores.hpp"

#include "config/settings.hpp"
#include "context/app.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_id.hpp"

namespace zub::plugins::execucao {
namespace {

std::unexpected<std::string> falha(std::string_view code) {
    return std::unexpected(std::string(code));
}

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> abrir_motor(App& app, std::string id, std::string url,
                                                                            std::string dono, PedidoDoMotor pedido) {
    if (!valid_plugin_id(id) || !dono_valido(dono)) co_return falha(kParametroInvalido);
    // Registering before the first co_await puts the owner among those in use while the download
    // is pending, so matar_todos_os_motores marks it closed too.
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
    // The engine's own entry is read under the same plain HTTP setting as the plugin's address.
    auto motor = ler_motor_do_manifesto(*manifest->motor, plain_http);
    if (!motor) co_return falha(motor.error());

    // The emitter is moved only into the last call, because both the installation and the start
    // need it.
    auto executavel = co_await motor::instalar_motor(app, id, std::move(*motor), emissor);
    if (!executavel) co_return falha(executavel.error());
    auto dados = pasta_de_dados_do_plugin(app, id);
    if (!dados) co_return falha(dados.error());
    co_return iniciar_motor(app, id, dono, pedido, *executavel, *dados, std::move(emissor));
}

}  // namespace zub::plugins::execucao

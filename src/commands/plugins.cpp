/*
 * Runs the commands by which the interface lists plugins, calls their servers and drives their AI
 * requests and engines. Listing, relayed calls and agents go through the boards request to the
 * backend, while the manifest and icon are fetched from the plugin's own address. AI requests and
 * engines are opened for a "dono" and answer a "canal"; the later stop, send and close commands
 * name them by these two values. Failures leave as short codes, and answers of an unexpected shape
 * are also logged.
 */
#include "commands/plugins.hpp"

#include "auth/backend_request.hpp"
#include "commands/plugin_id_arg.hpp"
#include "context/app.hpp"
#include "lib/log.hpp"
#include "lib/url/web_address.hpp"
#include "platform/launcher.hpp"
#include "plugins/execucao/motores.hpp"
#include "plugins/ia/ia.hpp"
#include "plugins/ia/pedido.hpp"
#include "plugins/lista.hpp"
#include "plugins/manifest.hpp"
#include "plugins/plugin_id.hpp"
#include "quadros/pedido_aos_boards.hpp"

namespace zub::commands {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::plugins";

std::unexpected<Error> refuse(std::string_view code) {
    return fail(code);
}

// Plain http is accepted for loopback addresses only, and only when the app's settings allow it.
plugins::PlainHttp plain_http_of(const Args& args) {
    return args.app().settings().allow_loopback_http ? plugins::PlainHttp::loopback : plugins::PlainHttp::refused;
}

}  // namespace

boost::asio::awaitable<Result<nlohmann::ordered_json>> plugins_list(Args args) {
    auto answer = co_await quadros::pedido_aos_boards(args.app(), "GET", "/plugins", std::nullopt);
    // The boards request has its own error type, so only its code is carried over.
    if (!answer) co_return fail(answer.error().code());
    auto lista = plugins::ler_lista(*answer);
    if (!lista) {
        log::warn(kTarget, "a lista de plugins veio num formato inesperado", {{"error", lista.error()}});
        co_return fail("resposta_invalida");
    }
    // There are two levels to unwrap: the outer one says whether the answer could be read, the
    // inner one whether there is a list at all. No list answers null, while a list with no
    // acceptable entry answers an empty array.
    if (!*lista) co_return nlohmann::ordered_json(nullptr);
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto& plugin : **lista) {
        // The normalised address only tests the entry; the entry keeps its own text.
        if (!plugins::valid_plugin_id(plugin.id) || !plugins::normalizar_url_do_plugin(plugin.url, plain_http_of(args)))
            continue;
        // An icon that cannot become a data URL is cleared; the plugin itself stays in the list.
        if (plugin.icon) plugin.icon = plugins::icone_em_data_url(*plugin.icon);
        out.push_back(plugins::to_json(plugin));
    }
    co_return out;
}

boost::asio::awaitable<Result<nlohmann::ordered_json>> plugin_api(Args args) {
    auto id = ZUB_CO_TRY(plugin_id(args));
    auto method = ZUB_CO_TRY(args.required<std::string>("method"));
    auto path = ZUB_CO_TRY(args.required<std::string>("path"));
    auto body = ZUB_CO_TRY(args.optional<nlohmann::json>("body"));
    // The id becomes one segment of the path: "agenda" gives /plugins/agenda/call. An id that
    // yields no route gets the same code as an invalid one.
    auto route = backend::route_with_id("/plugins/", id, "/call");
    if (!route) co_return refuse(plugins::kParametroInvalido);
    nlohmann::json request = {{"method", method}, {"path", path}};
    // The key is added only when a body was given, so the relay can tell a call without a body
    // from one with it.
    if (body) request["body"] = std::move(*body);
    auto answer = co_await quadros::pedido_aos_boards(args.app(), "POST", *route, std::move(request));
    if (!answer) co_return fail(answer.error().code());
    auto resposta = plugins::ler_resposta_da_api(*answer);
    if (!resposta) {
        log::warn(kTarget, "a resposta do repasse veio num formato inesperado",
                  {{"error", resposta.error()}, {"plugin", id}});
        co_return fail("resposta_invalida");
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["status"] = resposta->status;
    out["body"] = std::move(resposta->body);
    co_return out;
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_agentes(Args args) {
    auto id = ZUB_CO_TRY(plugin_id(args));
    auto categoria = ZUB_CO_TRY(args.required<std::string>("categoria"));
    auto route = backend::route_with_id("/plugins/", id, "/ia/agents");
    // Both tests come before the request, since the category is joined to the query as it stands
    // and the route is dereferenced there.
    if (!plugins::categoria_valida(categoria) || !route) co_return refuse(plugins::kParametroInvalido);
    // The category's rule leaves nothing to encode in the query.
    auto answer =
        co_await quadros::pedido_aos_boards(args.app(), "GET", *route + "?category=" + categoria, std::nullopt);
    if (!answer) co_return fail(answer.error().code());
    co_return std::move(*answer);
}

// Makes two fetches with different weight: without a valid manifest the command fails, while a
// missing or unusable icon only leaves "icone" null.
boost::asio::awaitable<Result<nlohmann::ordered_json>> plugin_manifest(Args args) {
    auto id = ZUB_CO_TRY(plugin_id(args));
    auto address = ZUB_CO_TRY(args.required<std::string>("url"));
    auto plain_http =
        args.app().settings().allow_loopback_http ? plugins::PlainHttp::loopback : plugins::PlainHttp::refused;
    auto base = plugins::normalizar_url_do_plugin(address, plain_http);
    if (!base) co_return refuse(plugins::kPluginUrlInvalida);
    // One client serves both the manifest and the icon, so the same request limit applies to each.
    auto client = plugins::cliente_http_dos_plugins(args.app(), args.app().ensure<plugins::PluginLimits>().request);
    // By the usual URL rules the base's last slash matters: a path /app/ gives
    // /app/zub-plugin.json, but /app would give /zub-plugin.json.
    auto manifest_address = url::resolve(*base, "zub-plugin.json");
    if (!manifest_address) co_return refuse(plugins::kPluginUrlInvalida);
    auto body = co_await plugins::pedir_ao_plugin(client, manifest_address->href);
    if (!body) co_return refuse(body.error());
    // The requested id goes in too, so that another plugin's manifest is told apart from a
    // malformed one.
    auto manifest = plugins::ler_manifesto(*body, id);
    if (!manifest) co_return refuse(manifest.error());

    nlohmann::ordered_json icon(nullptr);
    if (manifest->icone) {
        // An icon address that is not accepted is skipped without a log line; a failed fetch or
        // conversion is logged below.
        if (auto icon_address = plugins::url_do_icone(*base, *manifest->icone)) {
            auto text = co_await plugins::pedir_ao_plugin(client, *icon_address);
            auto data = text ? plugins::icone_em_data_url(*text) : std::nullopt;
            if (data) {
                icon = *data;
            } else {
                log::info(kTarget, "o ícone do plugin não veio como SVG", {{"plugin", id}});
            }
        }
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = manifest->id;
    out["ponte"] = manifest->ponte;
    out["icone"] = std::move(icon);
    // The key is present even without an engine, with null as its value.
    out["motor"] = manifest->motor ? nlohmann::ordered_json(*manifest->motor) : nlohmann::ordered_json(nullptr);
    co_return out;
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_open_link(Args args) {
    auto text = ZUB_CO_TRY(args.required<std::string>("url"));
    auto address = url::parse_absolute(text);
    // The order matters: the address must exist before its parts are read, and the host before it
    // is tested for being empty.
    if (!address || address->scheme != "https" || !address->has_host() || address->host->empty())
        co_return refuse(plugins::kParametroInvalido);
    // Opens the parsed form and not the text received, so what was checked is what the system
    // gets.
    if (auto opened = args.app().launcher().open(address->href); !opened) {
        log::warn(kTarget, "não deu para abrir o link do plugin", {{"error", opened.error().code}});
        co_return refuse(plugins::kInterno);
    }
    co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_ia_abrir(Args args) {
    auto id = ZUB_CO_TRY(args.required<std::string>("id"));
    auto dono = ZUB_CO_TRY(args.required<std::string>("dono"));
    auto value = ZUB_CO_TRY(args.required<nlohmann::json>("pedido"));
    // "pedido" is taken as raw JSON and read here; a fault inside it is reported in the same form
    // as an argument of the wrong type.
    auto pedido = plugins::ia::ler_pedido(value);
    if (!pedido) co_return fail(invalid_args_text("pedido", args.command(), pedido.error()));
    auto canal = ZUB_CO_TRY(plugins::ia::abrir_ia_do_plugin(args.app(), id, std::move(dono), std::move(*pedido)));
    co_return nlohmann::json(std::move(canal));
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_ia_parar(Args args) {
    auto dono = ZUB_CO_TRY(args.required<std::string>("dono"));
    auto canal = ZUB_CO_TRY(args.required<std::string>("canal"));
    // Nothing comes back from this call, so the null answer does not tell whether such a request
    // was running.
    plugins::ia::parar_ia_do_plugin(args.app(), dono, canal);
    co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_ia_parar_todas(Args args) {
    auto dono = ZUB_CO_TRY(args.required<std::string>("dono"));
    plugins::ia::parar_ias_do_dono(args.app(), dono);
    co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_motor_abrir(Args args) {
    auto id = ZUB_CO_TRY(plugin_id(args));
    auto url = ZUB_CO_TRY(args.required<std::string>("url"));
    auto dono = ZUB_CO_TRY(args.required<std::string>("dono"));
    auto sessao = ZUB_CO_TRY(args.optional<std::string>("sessao"));
    auto argumentos = ZUB_CO_TRY(args.optional<std::vector<std::string>>("args"));
    auto env_value = ZUB_CO_TRY(args.optional<nlohmann::json>("env"));
    // An absent "env" stays empty here, whereas {} becomes a map with no entries; the validation
    // below receives that difference.
    std::optional<std::map<std::string, std::string>> env;
    if (env_value) {
        if (!env_value->is_object())
            co_return fail(invalid_args_text("env", args.command(), "invalid type: expected a map"));
        env.emplace();
        for (const auto& [name, value] : env_value->items()) {
            // One bad value refuses the whole map: {"A":"1","B":2} fails at B and nothing is
            // started.
            if (!value.is_string())
                co_return fail(invalid_args_text("env", args.command(), "invalid type: expected a string"));
            env->emplace(name, value.get<std::string>());
        }
    }
    // The owner and then the request are checked before abrir_motor, so a refused command neither
    // installs nor starts an engine.
    if (!plugins::execucao::dono_valido(dono)) co_return refuse(plugins::kParametroInvalido);
    auto pedido = plugins::execucao::validar_pedido_do_motor(std::move(sessao), std::move(argumentos), std::move(env));
    if (!pedido) co_return refuse(pedido.error());
    auto canal = co_await plugins::execucao::abrir_motor(args.app(), std::move(id), std::move(url), std::move(dono),
                                                         std::move(*pedido));
    if (!canal) co_return refuse(canal.error());
    co_return nlohmann::json(std::move(*canal));
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_motor_enviar(Args args) {
    auto dono = ZUB_CO_TRY(args.required<std::string>("dono"));
    auto canal = ZUB_CO_TRY(args.required<std::string>("canal"));
    auto linha = ZUB_CO_TRY(args.required<std::string>("linha"));
    auto sent =
        co_await plugins::execucao::enviar_linha(args.app(), std::move(dono), std::move(canal), std::move(linha));
    // The engine functions fail with the code itself, so it is passed on without translation.
    if (!sent) co_return refuse(sent.error());
    co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_motor_fechar(Args args) {
    auto dono = ZUB_CO_TRY(args.required<std::string>("dono"));
    auto canal = ZUB_CO_TRY(args.required<std::string>("canal"));
    // Closing one engine can fail and says so; closing all of an owner's engines, below, has no
    // result to check.
    if (auto closed = plugins::execucao::fechar_motor(args.app(), dono, canal); !closed)
        co_return refuse(closed.error());
    co_return nlohmann::json(nullptr);
}

boost::asio::awaitable<Result<nlohmann::json>> plugin_motor_fechar_todos(Args args) {
    auto dono = ZUB_CO_TRY(args.required<std::string>("dono"));
    plugins::execucao::fechar_motores_do_dono(args.app(), dono);
    co_return nlohmann::json(nullptr);
}

}  // namespace zub::commands

#pragma once
// The plugins' commands that reach the plugin's own server or the system's link handler.
#include <boost/asio/awaitable.hpp>

#include "commands/args.hpp"
#include "lib/json/instances.hpp"

namespace zub::commands {

/// `plugins_list`: the backend's plugins with an acceptable id and address, icons as data URLs;
/// null when the backend has no list; the boards request's code; "resposta_invalida".
boost::asio::awaitable<Result<nlohmann::ordered_json>> plugins_list(Args args);

/// `plugin_api {id, method, path, body?}`: relays a call through POST /plugins/{id}/call.
/// {status, body}; "parametro_invalido"; the boards request's code; "resposta_invalida".
boost::asio::awaitable<Result<nlohmann::ordered_json>> plugin_api(Args args);

/// `plugin_agentes {id, categoria}`: GET /plugins/{id}/ia/agents?category=…, answered unchanged.
boost::asio::awaitable<Result<nlohmann::json>> plugin_agentes(Args args);

/// `plugin_manifest {id, url}`: fetches and checks "zub-plugin.json" under the plugin's address,
/// then its icon from the same origin. {id, ponte, icone, motor}; "parametro_invalido",
/// "plugin_url_invalida", "plugin_fora_do_ar", "manifesto_invalido", "manifesto_de_outro".
boost::asio::awaitable<Result<nlohmann::ordered_json>> plugin_manifest(Args args);

/// `plugin_open_link {url}`: an https address with a host, handed to the system's link handler.
/// Null; "parametro_invalido"; "interno" when the handler fails.
boost::asio::awaitable<Result<nlohmann::json>> plugin_open_link(Args args);

/// `plugin_ia_abrir {id, dono, pedido}`: checks the request, starts it and answers its canal
/// (events "plugin-ia" follow); "parametro_invalido"; the argument error for a bad "pedido".
boost::asio::awaitable<Result<nlohmann::json>> plugin_ia_abrir(Args args);

/// `plugin_ia_parar {dono, canal}`: stops that request ("ia.erro" "parada"). Null, always.
boost::asio::awaitable<Result<nlohmann::json>> plugin_ia_parar(Args args);

/// `plugin_ia_parar_todas {dono}`: stops every request of the page, silently. Null, always.
boost::asio::awaitable<Result<nlohmann::json>> plugin_ia_parar_todas(Args args);

/// `plugin_motor_abrir {id, url, dono, sessao?, args?, env?}`: installs the plugin's engine when
/// needed and starts it (or answers the canal of the dono's engine of that sessao). The canal;
/// "parametro_invalido", "canal_fechado", the manifest's and the install's codes, "sem_permissao",
/// "motor_indisponivel", "interno"; the argument error for a value of the wrong type.
boost::asio::awaitable<Result<nlohmann::json>> plugin_motor_abrir(Args args);

/// `plugin_motor_enviar {dono, canal, linha}`: writes the line and a line feed to the engine.
/// Null; "parametro_invalido", "canal_fechado".
boost::asio::awaitable<Result<nlohmann::json>> plugin_motor_enviar(Args args);

/// `plugin_motor_fechar {dono, canal}`: closes the engine's input, kills it 2 s later. Null;
/// "canal_fechado".
boost::asio::awaitable<Result<nlohmann::json>> plugin_motor_fechar(Args args);

/// `plugin_motor_fechar_todos {dono}`: closes the dono for good and stops its engines. Null.
boost::asio::awaitable<Result<nlohmann::json>> plugin_motor_fechar_todos(Args args);

}  // namespace zub::commands

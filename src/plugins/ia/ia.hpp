#pragma once
// A plugin page's AI requests: the limits of a `Pedido`, the App's table of running requests
// (canal → dono and a way to cancel its task), the request task that relays the AI route's
// stream as "plugin-ia" events ("ia.texto", "ia.rascunho", then one "ia.fim" or "ia.erro"), and
// the stops. Log lines: the AI route client's own (zub_desktop_lib::agents).
#include <string>
#include <string_view>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"
#include "plugins/ia/pedido.hpp"

namespace zub {
class App;
}

namespace zub::plugins::ia {

inline constexpr std::string_view kPluginIaEvent = "plugin-ia";

/// True when the `Pedido` keeps every limit (counts, characters, images, tools).
bool pedido_dentro_dos_limites(const Pedido& pedido);

/// The dados of a final "ia.fim" from a client_tools event: {"texto", "chamadas", "resolvidas"}.
nlohmann::json juntar_chamadas(const nlohmann::json& client_tools);

/// Checks and registers the request, starts its task (under the table lock) and answers its
/// canal; "parametro_invalido" for an id or `Pedido` outside its rules.
Result<std::string> abrir_ia_do_plugin(App& app, std::string_view id, std::string dono, Pedido pedido);

/// Stops the request `canal` of `dono`: its entry goes, its task is cancelled and "ia.erro"
/// {canal, codigo "parada"} is emitted. Nothing when there is no such entry. Never blocks.
void parar_ia_do_plugin(App& app, std::string_view dono, std::string_view canal);

/// Stops every request of `dono`, silently. Never blocks.
void parar_ias_do_dono(App& app, std::string_view dono);

/// Empties the table and cancels every task, silently (a reload of "main", the exit). Never blocks.
void parar_todas_as_ias(App& app);

/// How many requests the table holds (tests).
std::size_t pedidos_vivos(App& app);

}  // namespace zub::plugins::ia

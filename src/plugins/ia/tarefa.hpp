#pragma once
// What the limits, the table and the stops (ia.cpp) see of a plugin page's AI request task, which
// starts on a strand of its own in partida.cpp. Inside the plugin AI only.
#include <functional>
#include <string>
#include <string_view>

#include "lib/json/instances.hpp"

namespace zub {
class App;
}

namespace zub::plugins::ia {

/// A request task on a strand of its own, not started yet. `parar` posts its stop to that strand
/// (any thread, never blocks); `iniciar` starts it, once.
struct TarefaDeIa {
    std::function<void()> parar;
    std::function<void()> iniciar;
};

/// The task that relays the AI route's stream of `route` as events of `dono`, then one final
/// event unless the request was stopped (its entry gone from the table).
TarefaDeIa preparar_tarefa_de_ia(App& app, std::string dono, std::string canal, std::string route, nlohmann::json body);

/// Removes `canal`'s entry from the App's table; true when it was still there.
bool retirar_da_tabela(App& app, std::string_view canal);

/// Emits one "plugin-ia" event {dono, evento, dados}.
void emitir_evento_da_ia(App& app, std::string_view dono, std::string_view evento, nlohmann::json dados);

}  // namespace zub::plugins::ia

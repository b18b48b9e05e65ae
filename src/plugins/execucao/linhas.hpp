#pragma once
// The engine's side of the line protocol: the readers of its standard output ("motor.linha"
// events, read no faster than the page takes them in) and standard error (INFO "motor: …"), and
// the watcher that waits for the end (or the kill signal), drains the output while the page keeps
// taking lines in (WARN with the count of the lines it gives up), removes the engine and emits
// "motor.fechou".
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/async/oneshot.hpp"
#include "plugins/motor/instalar_motor.hpp"

namespace zub {
class App;
}
namespace zub::platform {
class Subprocess;
}

namespace zub::plugins::execucao {

/// What the watcher of one engine owns.
struct Vigia {
    std::shared_ptr<platform::Subprocess> processo;
    std::string canal;
    std::string plugin;
    std::string dono;
    int saida = -1;  ///< standard output (owned from here on)
    int erros = -1;  ///< standard error (owned from here on)
    async::OneShot<bool>::Receiver matar;
    motor::Emissor emissor;
};

/// The watcher task; run it on a strand of its own (its readers share it). Ends after
/// "motor.fechou".
boost::asio::awaitable<void> vigiar_motor(App& app, Vigia vigia);

/// Removes `canal` from the table, and `dono` from the donos in use when it was its last engine.
void remover_motor(App& app, const std::string& canal, const std::string& dono);

}  // namespace zub::plugins::execucao

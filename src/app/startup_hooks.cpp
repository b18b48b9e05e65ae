#include "app/startup_hooks.hpp"

#include "context/app.hpp"
#include "context/states.hpp"
#include "notificacoes/notificacoes.hpp"
#include "sync/worker.hpp"

namespace zub::startup {

void buddy_enabled_setting(App& app) {
    // Until stored settings can be read, the setting counts as missing: the buddy window is on.
    auto watcher = app.state<Watcher>();
    if (!watcher) return;
    auto flags = watcher->flags.lock();
    flags->buddy_enabled = true;
}

void remember_app_config(App& app) { notificacoes::remember_app_config(app); }

void start_sync_worker(App& app) { sync::start_sync_worker(app); }

// FIXME: the following hooks do nothing until their areas are built (README, "not yet").
void open_invite_window(App&) {}
void start_call_watcher(App&) {}
void fechar_sessoes_orfas(App&) {}
void install_main_window_handler(App&) {}
void stop_all_plugin_engines(App&) {}

}  // namespace zub::startup

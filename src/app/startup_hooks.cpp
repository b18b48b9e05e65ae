#include "app/startup_hooks.hpp"

#include "call/comeco.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "notificacoes/notificacoes.hpp"

namespace zub::startup {

void buddy_enabled_setting(App& app) {
    // Until stored settings can be read, the setting counts as missing: the buddy window is on.
    auto watcher = app.state<Watcher>();
    if (!watcher) return;
    auto flags = watcher->flags.lock();
    flags->buddy_enabled = true;
}

void remember_app_config(App& app) { notificacoes::remember_app_config(app); }

void start_call_watcher(App& app) {
    if (app.background_work()) call::start_vigiar_calls(app);
}

// FIXME: the following hooks do nothing until their areas are built (README, "not yet").
void open_invite_window(App&) {}
void fechar_sessoes_orfas(App&) {}
void start_sync_worker(App&) {}
void install_main_window_handler(App&) {}
void stop_all_plugin_engines(App&) {}

}  // namespace zub::startup

#include "app/startup_hooks.hpp"

#include "call/call_start.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "notificacoes/notificacoes.hpp"
#include "overlay/floating_windows.hpp"
#include "plugins/ia/ia.hpp"
#include "sessions/stt_session.hpp"
#include "sync/worker.hpp"

namespace zub::startup {

void buddy_enabled_setting(App& app) {
    overlay::buddy_enabled_setting(app);
}

void remember_app_config(App& app) {
    notificacoes::remember_app_config(app);
}

void start_call_watcher(App& app) {
    if (app.background_work()) call::start_vigiar_calls(app);
}
void start_sync_worker(App& app) {
    sync::start_sync_worker(app);
}

void open_invite_window(App& app) {
    overlay::open_invite_window(app);
}
// Closes and reports the transcription sessions that a previous run left open.
void fechar_sessoes_orfas(App& app) {
    if (app.background_work()) sessions::fechar_sessoes_orfas(app);
}
void install_main_window_handler(App& app) {
    overlay::install_main_window_handler(app);
}
// FIXME: the plugin engines are not built yet; the plugin AI requests are all cancelled here.
void stop_all_plugin_engines(App& app) {
    plugins::ia::parar_todas_as_ias(app);
}

}  // namespace zub::startup

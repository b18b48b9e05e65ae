#include "app/startup_hooks.hpp"

#include "call/call_start.hpp"
#include "context/app.hpp"
#include "context/exit_holds.hpp"
#include "context/open_room.hpp"
#include "context/states.hpp"
#include "lib/log.hpp"
#include "notificacoes/notificacoes.hpp"
#include "overlay/floating_windows.hpp"
#include "plugins/execucao/motores.hpp"
#include "plugins/ia/ia.hpp"
#include "sessions/stt_session.hpp"
#include "sync/worker.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/start.hpp"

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
// Engines first, then the AI requests: the two tables' locks are never held together.
void stop_all_plugin_engines(App& app) {
    plugins::execucao::matar_todos_os_motores(app);
    plugins::ia::parar_todas_as_ias(app);
}

void end_live_work_before_exit(App& app) {
    // First the starts under way: each undoes what it built, or has stored its recording in
    // `Live` by now, where the end below finds it.
    const bool starting = transcription::cancel_starts_under_way(app);
    if (starting) log::info(log::kRoot, "o app vai sair durante o início de uma transcrição: cancelando-o");
    if (!starting && !live_snapshot(app)) return;
    if (live_snapshot(app)) log::info(log::kRoot, "o app vai sair durante uma transcrição: encerrando-a antes");
    transcription::end_live_transcription(app);
    if (!wait_for_exit_holds(app, kExitWait))
        log::warn(log::kRoot, "o fim da transcrição não completou a tempo de sair",
                  {{"pendentes", std::to_string(exit_holds_held(app))}});
}

}  // namespace zub::startup

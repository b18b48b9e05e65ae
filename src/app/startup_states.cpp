// The states that follow `Store` at start-up, in their fixed order, with the steps between them.
#include "app/startup.hpp"

#include <memory>

#include "app/search_index_upkeep.hpp"
#include "app/startup_hooks.hpp"
#include "call/recording_link.hpp"
#include "context/app.hpp"
#include "context/states.hpp"
#include "live/entrada.hpp"
#include "sync/sala.hpp"
#include "sync/upload.hpp"
#include "transcription/end_live_transcription.hpp"
#include "transcription/run_loop.hpp"

namespace zub {
namespace {

// Default-constructs one S and hands it to the App as a shared_ptr, so S needs a constructor
// without arguments. Store is built from a folder instead, and setup registers it directly.
template <class S>
void manage_new(App& app) {
    app.manage(std::make_shared<S>());
}

// The upload that links a meeting to the live room it just joined: none when it went up.
boost::asio::awaitable<std::optional<std::string>> religar_pela_subida(App& app, std::string meeting_id) {
    // The optional carries a failure text, so an empty one means success. Every kind other than
    // `subiu` is turned into text for the caller.
    auto outcome = co_await sync::subir_reuniao(app, std::move(meeting_id));
    if (outcome.kind == sync::ResultadoDoEnvio::Kind::subiu) co_return std::nullopt;
    co_return sync::upload_result_text(outcome);
}

}  // namespace

void register_states_after_store(App& app) {
    manage_new<AudioMonitor>(app);
    manage_new<Live>(app);
    transcription::attach_loop_hooks(app, transcription::LoopHooks{.reread_room = &sync::agendar_releitura_da_sala});
    manage_new<Ditado>(app);
    manage_new<Watcher>(app);
    // Writes into the Watcher registered just above, so it cannot move before that line.
    startup::buddy_enabled_setting(app);
    startup::open_invite_window(app);
    manage_new<Fila>(app);
    startup::remember_app_config(app);
    manage_new<Copilot>(app);
    manage_new<FimDaCall>(app);
    manage_new<CallsSoltas>(app);
    // Attached before the watcher task starts, so the task cannot run without a way to end a
    // transcription.
    call::attach_transcription_end(app, &transcription::end_live_transcription);
    if (app.background_work()) startup::start_call_watcher(app);
    manage_new<Salas>(app);
    manage_new<Entrando>(app);
    live::attach_room_hooks(app, live::RoomHooks{&religar_pela_subida, &transcription::end_live_transcription});
    manage_new<ComAudio>(app);
    manage_new<NotaAoVivo>(app);
    manage_new<TelaAberta>(app);
    manage_new<AtaAoVivo>(app);
    manage_new<QuadrosAoVivo>(app);
    manage_new<Visualizador>(app);
    // start_sync_worker does not test background_work itself, so this test is what keeps it off.
    // The block stays last so that its tasks find the states above registered, and the orphaned
    // sessions are closed before the sync worker starts.
    if (app.background_work()) {
        startup::fechar_sessoes_orfas(app);
        startup::start_sync_worker(app);
        startup::start_search_index_upkeep(app);
    }
}

}  // namespace zub

#pragma once
// The services that start-up calls into. Each area fills its hook's body when it is built; until
// then a hook does nothing (listed in the README's "not yet" section).
#include <chrono>

namespace zub {
class App;
}

namespace zub::startup {

/// Sets the buddy-window flag of `Watcher` from the setting "buddy.enabled" (off only for "0").
void buddy_enabled_setting(App& app);
/// Creates the invitation window "invite" unless it exists.
void open_invite_window(App& app);
/// Fills the desktop-notification slots (identifier, handle).
void remember_app_config(App& app);
/// Starts the call watcher task (detached).
void start_call_watcher(App& app);
/// Closes the transcription sessions the previous run left open (synchronous).
void fechar_sessoes_orfas(App& app);
/// Starts the synchronisation worker task (detached).
void start_sync_worker(App& app);
/// Installs the "main" window's event handler (only called when "main" exists).
void install_main_window_handler(App& app);
/// Stops every plugin engine and cancels every plugin AI request.
void stop_all_plugin_engines(App& app);
/// Before the process exits or restarts (the main window closed, SIGTERM or SIGINT at logout or
/// shutdown, `restart_app`, the end of zubctl's input): a live transcription ends in its order, a
/// start under way is cancelled and undoes what it built (it and every later start:
/// `cancel_starts_under_way`), and the exit waits for what those send (the last session point,
/// the room's leave message, the room socket's close) at most kExitWait. Main thread; blocks up
/// to that bound; never fails.
void end_live_work_before_exit(App& app);
/// How long an exit waits for a live transcription's end.
inline constexpr std::chrono::seconds kExitWait{3};

}  // namespace zub::startup

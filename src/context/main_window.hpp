#pragma once
// Bringing the "main" window up from any thread (a toast's activation, a second start of the
// program). The shell attaches how it shows the window; until one is attached nothing happens.
#include <functional>

namespace zub {

class App;

/// Shows, un-minimises and focuses "main" when it exists; any thread; never fails.
void show_main_window(App& app);
/// Attaches the shell's way of showing "main" (start-up, or a test's recorder).
void set_main_window_shower(App& app, std::function<void()> shower);

/// Asks the shell to restart the program: its loop ends, the exit hooks run, then the process
/// starts anew. Any thread; false when no restarter is attached (nothing happens).
bool restart_application(App& app);
/// Attaches the shell's restart request (start-up, or a test's recorder).
void set_app_restarter(App& app, std::function<void()> restarter);

}  // namespace zub

#pragma once
// The floating windows: the invitation prompt ("invite"), the copilot tips column
// ("copilot-toasts") and the recording widget ("buddy"), small frameless windows above all others
// that show by the recording state and the main window's state; the main window's close rule and
// the window-event handlers of the main window and of the viewer panes.
//
// Every operation takes the App; window work goes through `App::windows()` (carried to the main
// thread there). None of them fails: window operations that fail are ignored.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "overlay/rules.hpp"
#include "platform/windows.hpp"

namespace zub {
class App;
}

namespace zub::overlay {

inline constexpr std::string_view kInvite = "invite";
inline constexpr std::string_view kCopilotToasts = "copilot-toasts";
inline constexpr std::string_view kBuddy = "buddy";
inline constexpr std::string_view kMain = "main";
inline constexpr std::string_view kBuddySetting = "buddy.enabled";
inline constexpr std::string_view kBuddyRecording = "buddy:recording";
inline constexpr std::string_view kLiveOpen = "live:open";
inline constexpr std::string_view kViewerClosed = "visualizador:fechou";

/// The watcher's period while a live transcription runs, and the delay of the delayed refresh.
inline constexpr std::chrono::milliseconds kPeriodoDoVigia{700};
inline constexpr std::chrono::milliseconds kAtrasoDoRefresh{250};

/// Loads "buddy.enabled" into `ligado` (start-up).
void buddy_enabled_setting(App& app);
/// Builds the hidden invitation window unless it exists (start-up).
void open_invite_window(App& app);
/// Installs the main window's event handler and makes `show_main_window` refresh (start-up).
void install_main_window_handler(App& app);

/// Applies the rule: the widget and the tips column show or hide by the recording state and the
/// main window's state. Any thread; one applies it at a time. A call returns once the rule was
/// applied on the state read after it; on the window thread, while another thread applies it, it
/// returns at once and leaves that to the other thread.
void refresh_floating_windows(App& app);
/// The widget rule with the inputs `refresh_floating_windows` computed.
void open_buddy_window(App& app, const FloatingWindowState& estado);
/// Refreshes, then (with `start`) sets the 700 ms watcher going unless it runs. The watcher is
/// background work: it only starts when the App's background work is on.
void start_overlay_watcher(App& app, bool start);
/// Un-minimises, shows and focuses "main", then refreshes.
void show_main_window(App& app);

/// Where floating window `label` is placed: the main window's monitor, else the primary one.
std::optional<platform::MonitorArea> place_on_main_monitor(App& app, std::string_view label);
/// The widget's outer rectangle while it is visible.
std::optional<Retangulo> buddy_rect(App& app);
/// Whether a viewer pane window has the focus.
bool viewer_has_focus(App& app);

/// `invite_size` / `copilot_toasts_size`: sizes, places and shows the window, or hides it below 8.
void invite_size(App& app, double altura);
void copilot_toasts_size(App& app, double altura);
/// `invite_accept`: hides the invitation and brings "main" forward with "live:open".
void invite_accept(App& app, const std::string& meeting_id);
/// `overlay_restore`: brings "main" back and hides the widget.
void overlay_restore(App& app);

/// The main window's events (main thread).
void on_main_window_event(App& app, platform::WindowEvent evento);
/// Closing "main": ends the application with 0, or during a recording closes the viewer panes,
/// hides "main" and refreshes.
void on_main_close_requested(App& app);
/// A viewer pane's events; `id` is the pane's identifier (main thread).
void on_viewer_window_event(App& app, std::uint64_t id, platform::WindowEvent evento);

}  // namespace zub::overlay

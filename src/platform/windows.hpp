#pragma once
// The application's own windows as the floating windows and the viewer panes need them: create a
// labelled window (the interface's page or an outside address), show, hide, place and query it,
// and hear its events. Positions are physical pixels, sizes given as `logical` are logical pixels.
// The desktop body (src/shell) carries every call to the main thread and waits for it;
// calls from the main thread run at once. Failures are the framework's error text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"

namespace zub::platform {

struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const Point&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

/// A monitor's work area (physical pixels) and its scale factor.
struct MonitorArea {
    std::int32_t left = 0;
    std::int32_t top = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double scale = 1.0;
    bool operator==(const MonitorArea&) const = default;
};

enum class WindowEvent { resized, moved, close_requested, focus_gained, focus_lost, destroyed, other };
enum class Navigation { allow, refuse };

/// What a new window is. Everything not set here is the framework's default.
struct WindowDescription {
    std::string label;
    std::string title = "ZUB";
    /// The interface page to load (a path of the embedded table, e.g. "index.html"); empty when
    /// `outside_url` is given.
    std::string interface_page;
    /// An outside address to load instead (viewer panes: no bridge, no events).
    std::string outside_url;
    double width = 0;   ///< logical
    double height = 0;  ///< logical
    bool transparent = false;
    bool decorations = false;
    bool resizable = false;
    bool always_on_top = false;
    bool skip_taskbar = true;
    bool focus_on_map = false;    ///< whether the window takes the focus when first shown
    bool all_workspaces = false;  ///< visible on all workspaces after the build
    /// Painted by the CPU, without a GPU compositor of its own: for small overlays, where each
    /// accelerated view would keep a compositor and painting threads with their GL contexts.
    bool cpu_painted = false;
    std::optional<std::string> owner;  ///< label of the owning window (above it, dies with it)
    std::string script_at_start;       ///< added to every top-frame page before its scripts
    /// Asked before each navigation of the page (main thread); unset allows everything.
    std::function<Navigation(const std::string& address)> on_navigation;
    /// The page asked for a new window (main thread); the window is never opened.
    std::function<void(const std::string& address)> on_new_window;
    /// A page finished loading (main thread).
    std::function<void()> on_page_loaded;
    /// The window's events (main thread).
    std::function<void(WindowEvent)> on_event;
};

class Windows {
public:
    virtual ~Windows() = default;
    /// Builds a hidden window; fails when the label is taken or the framework refuses.
    virtual Result<void> create(WindowDescription description) = 0;
    virtual bool exists(std::string_view label) = 0;
    /// Labels of the existing windows.
    virtual std::vector<std::string> labels() = 0;
    /// Replaces the event handler of an existing window ("main", built by the shell).
    virtual Result<void> set_event_handler(std::string_view label, std::function<void(WindowEvent)> handler) = 0;

    virtual Result<void> show(std::string_view label) = 0;
    virtual Result<void> hide(std::string_view label) = 0;
    virtual Result<void> unminimize(std::string_view label) = 0;
    virtual Result<void> focus(std::string_view label) = 0;
    /// Destroys the window (its handler hears `destroyed`).
    virtual Result<void> close(std::string_view label) = 0;
    virtual Result<void> set_always_on_top(std::string_view label, bool on) = 0;
    virtual Result<void> set_position(std::string_view label, Point physical) = 0;
    virtual Result<void> set_logical_size(std::string_view label, double width, double height) = 0;
    virtual Result<void> set_physical_size(std::string_view label, PhysicalSize size) = 0;

    virtual Result<bool> is_visible(std::string_view label) = 0;
    virtual Result<bool> is_minimized(std::string_view label) = 0;
    virtual Result<bool> is_focused(std::string_view label) = 0;
    virtual Result<Point> outer_position(std::string_view label) = 0;
    virtual Result<PhysicalSize> outer_size(std::string_view label) = 0;
    /// Top-left corner of the client area on the screen.
    virtual Result<Point> inner_position(std::string_view label) = 0;
    virtual Result<double> scale_factor(std::string_view label) = 0;
    virtual Result<std::string> url(std::string_view label) = 0;
    /// The monitor the window stands on; none when unknown.
    virtual std::optional<MonitorArea> current_monitor(std::string_view label) = 0;
    /// The primary monitor, as seen through the window; none when unknown.
    virtual std::optional<MonitorArea> primary_monitor(std::string_view label) = 0;
    /// The mouse cursor on the screen (physical pixels).
    virtual Result<std::pair<double, double>> cursor_position() = 0;

    /// Ends the application with `status` (the framework's exit; nothing is flushed). Any thread.
    virtual void exit_application(int status) = 0;
    /// Whether the calling thread is the one the windows live on: work there must never wait for
    /// another thread that may be waiting for it.
    virtual bool on_window_thread() const { return false; }
};

/// Windows of a program without a display: nothing exists, every creation fails.
std::shared_ptr<Windows> make_no_windows();

}  // namespace zub::platform

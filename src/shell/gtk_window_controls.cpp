// The GTK shell's window controls: the framework's window and monitor commands the permissions
// grant, and the Windows interface through which the core drives its own windows (each call
// carried to the GTK thread).
#include "shell/gtk_shell_class.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

namespace zub::shell {
namespace {

// A monitor as the framework's window commands describe it: physical pixels.
json monitor_json(GdkMonitor* monitor) {
    // A null monitor becomes JSON null, so a caller can pass the result of a GDK lookup straight
    // in and "no such monitor" reaches the page as null.
    if (monitor == nullptr) return json(nullptr);
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    // GDK measures in application pixels, so position and size are both multiplied by the
    // monitor's integer scale: a 1920x1080 rectangle at x 1920 with scale 2 comes out as 3840x2160
    // at x 3840.
    auto rect = [scale](const GdkRectangle& r) {
        return json{{"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
                    {"size", {{"width", r.width * scale}, {"height", r.height * scale}}}};
    };
    json out = rect(area);
    // GDK may have no model name for a monitor, and a JSON string cannot be built from a null
    // pointer, hence the explicit null.
    out["name"] = model != nullptr ? json(model) : json(nullptr);
    out["scaleFactor"] = scale;
    out["workArea"] = rect(work);
    return out;
}

// The desktop's light or dark preference, as far as GTK knows it; none when it does not say.
json theme_json() {
    GtkSettings* settings = gtk_settings_get_default();
    // GTK has no default settings object when there is no default screen; that is the one case
    // answered with null.
    if (settings == nullptr) return json(nullptr);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    std::string name = theme != nullptr ? theme : "";
    // g_object_get hands out a newly allocated string, so it is freed once it has been copied into
    // name; g_free accepts null.
    g_free(theme);
    // Lower-casing lets "Adwaita-dark" and "Something-Dark" match the same search. The unsigned
    // char parameter matters because tolower is undefined for negative values.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // Either sign is enough: the application's dark preference, or a theme name containing "dark".
    // Everything else counts as light.
    return json(prefer_dark || name.find("dark") != std::string::npos ? "dark" : "light");
}

}  // namespace

// Window controls and restart, for the framework commands the permissions granted.
std::optional<Result<json>> GtkShell::run(std::string_view window, std::string_view command, const json& args) {
    // The return value has three outcomes: nullopt means the command is not handled here, a failed
    // Result means it was recognised but could not be done, and JSON null is success without a
    // value. This function touches windows_ and GTK directly, without on_gtk, so it must be
    // entered on the GTK thread.
    if (auto handled = resources().run(window, command, args)) return handled;
    if (command == "plugin:process|restart") {
        request_restart();
        return json(nullptr);
    }
    if (command == "plugin:app|framework_version")
        return json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                webkit_get_micro_version()));
    GdkDisplay* display = gdk_display_get_default();
    if (command == "plugin:window|available_monitors") {
        json all = json::array();
        // Without a display the count is zero, so the page gets an empty array and not an error.
        int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < count; ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
        return all;
    }
    if (command == "plugin:window|primary_monitor")
        return monitor_json(display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr);
    if (command == "plugin:window|monitor_from_point") {
        // A missing coordinate counts as 0. The point is in physical pixels, which is why each
        // monitor's rectangle is scaled before the comparison.
        double x = args.value("x", 0.0), y = args.value("y", 0.0);
        int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
        for (int i = 0; i < count; ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            GdkRectangle r{};
            gdk_monitor_get_geometry(m, &r);
            int scale = gdk_monitor_get_scale_factor(m);
            // The left and top edges belong to the monitor, the right and bottom do not. With two
            // 1920-wide monitors side by side at scale 1, x 1919 falls on the first and x 1920 on
            // the second, so no point on the seam matches both.
            if (x >= r.x * scale && x < (r.x + r.width) * scale && y >= r.y * scale && y < (r.y + r.height) * scale)
                return monitor_json(m);
        }
        return json(nullptr);
    }
    if (command == "plugin:window|cursor_position") {
        GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return Result<json>(fail("no pointer"));
        GdkScreen* screen = nullptr;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, &screen, &x, &y);
        // The position is in application pixels, so the scale comes from the monitor under the
        // pointer: (100, 50) on a monitor of scale 2 is reported as (200, 100). With no monitor
        // found the scale is 1.
        GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
        int scale = m != nullptr ? gdk_monitor_get_scale_factor(m) : 1;
        return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (command == "plugin:window|get_all_windows" || command == "plugin:webview|get_all_webviews") {
        json all = json::array();
        // A window and its webview share one label, so both listings walk the same map and differ
        // just in shape: plain strings for windows, label pairs for webviews.
        for (const auto& [label, record] : windows_) {
            if (command == "plugin:window|get_all_windows") {
                all.push_back(label);
            } else {
                all.push_back({{"label", label}, {"windowLabel", label}});
            }
        }
        return all;
    }
    if (command == "plugin:window|theme") return theme_json();

    constexpr std::string_view kWindow = "plugin:window|";
    constexpr std::string_view kWebview = "plugin:webview|";
    bool webview_command = command.starts_with(kWebview);
    // Commands outside both prefixes are left unhandled before any window is looked up. For the
    // rest, op is what follows the prefix: "plugin:window|minimize" gives "minimize".
    if (!command.starts_with(kWindow) && !webview_command) return std::nullopt;
    std::string_view op = command.substr(webview_command ? kWebview.size() : kWindow.size());
    std::string label(window);
    // A label in the arguments overrides the window passed in, so one page can address another
    // window. A label that is not a string is ignored.
    if (args.contains("label") && args["label"].is_string()) label = args["label"].get<std::string>();
    auto it = windows_.find(label);
    // The lookup comes before op is examined, so an unknown label fails here even when the
    // operation is unknown too.
    if (it == windows_.end()) return Result<json>(fail("window not found"));
    GtkWindow* w = it->second->window;
    if (webview_command) return run_webview(*it->second, op, args);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
    // A window that is not realised has no GdkWindow yet. Its state is then taken as no flags,
    // which makes the always-on-top, minimised and fullscreen queries below answer false.
    GdkWindowState state = gdk != nullptr ? gdk_window_get_state(gdk) : GdkWindowState(0);
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));

    if (op == "minimize") {
        gtk_window_iconify(w);
        return json(nullptr);
    }
    if (op == "toggle_maximize" || op == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(w)) {
            gtk_window_unmaximize(w);
        } else {
            gtk_window_maximize(w);
        }
        return json(nullptr);
    }
    if (op == "close") {
        gtk_window_close(w);  // the same path as the system's close request
        return json(nullptr);
    }
    if (op == "start_dragging") {
        GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(w)));
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        int x = 0, y = 0;
        // The drag needs the pointer's position in root coordinates as its starting point. The
        // request arrives as a command and not as a GTK event, so button 1 and GDK_CURRENT_TIME
        // stand in for the event's own button and time.
        if (pointer != nullptr) gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
        return json(nullptr);
    }
    if (op == "current_monitor")
        return monitor_json(gdk != nullptr ? gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk)
                                           : nullptr);
    if (op == "is_always_on_top") return json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (op == "is_enabled") return json(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(w))));
    if (op == "is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(w)));
    if (op == "is_minimized") return json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (op == "is_fullscreen") return json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (op == "is_focused") return json(static_cast<bool>(gtk_window_is_active(w)));
    if (op == "is_visible") return json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))));
    if (op == "is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(w)));
    if (op == "is_resizable") return json(static_cast<bool>(gtk_window_get_resizable(w)));
    if (op == "is_closable" || op == "is_minimizable" || op == "is_maximizable") return json(true);
    if (op == "title") {
        const char* title = gtk_window_get_title(w);
        // A window without a title gives an empty string, so the page gets a string in either
        // case.
        return json(title != nullptr ? title : "");
    }
    if (op == "scale_factor") return json(scale);
    if (op == "inner_size" || op == "outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(w, &width, &height);
        // GTK's size is in application pixels: 800x600 at scale 2 is reported as 1600x1200.
        return json{{"width", width * scale}, {"height", height * scale}};
    }
    if (op == "inner_position" || op == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(w, &x, &y);
        return json{{"x", x * scale}, {"y", y * scale}};
    }
    // The window exists but the operation is not one of those above, so the command is reported as
    // unhandled and not as failed.
    return std::nullopt;
}

// Images, menus and tray icons the pages made (created on first use).
FrameworkResources& GtkShell::resources() {
    if (!resources_)
        resources_ = std::make_unique<FrameworkResources>(
            [bus = bus_](std::string_view event, const json& payload) { bus->emit(event, payload); },
            [this](std::string_view label) -> GtkWindow* {
                // The window is looked up by label at each call, so no GtkWindow pointer is kept
                // that could outlive its window; an unknown label gives null.
                auto it = windows_.find(label);
                return it == windows_.end() ? nullptr : it->second->window;
            });
    return *resources_;
}

Result<void> GtkShell::create(WindowDescription description) {
    // The description is moved into the closure and out again into build_window; the lambda has to
    // be mutable, since a const capture could not be moved from.
    return on_gtk<Result<void>>(
        [this, description = std::move(description)]() mutable { return build_window(std::move(description)); });
}

bool GtkShell::exists(std::string_view label) {
    // The closure takes its own copy of the label, so it does not depend on the caller's view. A
    // call that could not be carried out counts as "no such window".
    return on_gtk<Result<bool>>([this, l = std::string(label)]() -> Result<bool> { return window_exists(l); })
        .value_or(false);
}

std::vector<std::string> GtkShell::labels() {
    // The labels are copied out on the GTK thread, so the caller can go through the list while
    // windows_ changes. A failed call gives an empty list.
    auto all = on_gtk<Result<std::vector<std::string>>>([this]() -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        for (const auto& [label, _] : windows_) out.push_back(label);
        return out;
    });
    return all.value_or(std::vector<std::string>{});
}

Result<void> GtkShell::set_event_handler(std::string_view label, std::function<void(WindowEvent)> handler) {
    // Calling this again replaces the handler; the signals are not connected twice, because the
    // callbacks read on_event from the record each time they fire.
    return with_window<void>(label, [handler = std::move(handler)](WindowRecord& r) mutable -> Result<void> {
        r.on_event = std::move(handler);
        connect_window_signals(&r);
        return {};
    });
}

Result<void> GtkShell::show(std::string_view label) {
    return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
        gtk_widget_show(GTK_WIDGET(r.window));
        return {};
    });
}

Result<void> GtkShell::hide(std::string_view label) {
    return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
        gtk_widget_hide(GTK_WIDGET(r.window));
        return {};
    });
}

Result<void> GtkShell::unminimize(std::string_view label) {
    return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
        gtk_window_deiconify(r.window);
        return {};
    });
}

Result<void> GtkShell::focus(std::string_view label) {
    return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
        // Presenting does more than focus: GTK also shows a hidden window, restores a minimised
        // one and raises it.
        gtk_window_present(r.window);
        return {};
    });
}

Result<void> GtkShell::close(std::string_view label) {
    // Destroyed from the loop, never inside a signal of the window's own page.
    return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
        // The label is copied because the record may be gone by the time the idle callback runs.
        // The callback looks the window up afresh, so if two closes are queued for one window, the
        // second finds nothing and does no harm.
        auto* label_copy = new std::string(r.label);
        GtkShell* self = r.shell;
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                auto* pair = static_cast<std::pair<GtkShell*, std::string*>*>(data);
                auto it = pair->first->windows_.find(*pair->second);
                // gtk_widget_destroy sends no delete-event, so on_delete is not asked and cannot
                // keep the window open.
                if (it != pair->first->windows_.end()) gtk_widget_destroy(GTK_WIDGET(it->second->window));
                return G_SOURCE_REMOVE;
            },
            new std::pair<GtkShell*, std::string*>(self, label_copy),
            [](gpointer data) {
                auto* pair = static_cast<std::pair<GtkShell*, std::string*>*>(data);
                delete pair->second;
                delete pair;
            });
        // Success means that the destruction is queued; the window still exists when this returns.
        return {};
    });
}

Result<void> GtkShell::set_always_on_top(std::string_view label, bool on) {
    return with_window<void>(label, [on](WindowRecord& r) -> Result<void> {
        // This is a request to the window manager, which may ignore it.
        gtk_window_set_keep_above(r.window, on ? TRUE : FALSE);
        return {};
    });
}

Result<void> GtkShell::set_position(std::string_view label, Point p) {
    return with_window<void>(label, [p](WindowRecord& r) -> Result<void> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
        // Physical pixels are turned back into GTK's units by integer division, which cuts towards
        // zero: x 101 at scale 2 moves the window to 50.
        gtk_window_move(r.window, p.x / scale, p.y / scale);
        return {};
    });
}

Result<void> GtkShell::set_logical_size(std::string_view label, double width, double height) {
    return with_window<void>(label, [width, height](WindowRecord& r) -> Result<void> {
        // Fractions are cut off, so 800.9 becomes 800; resize then raises anything below 1 to 1.
        resize(r, static_cast<int>(width), static_cast<int>(height));
        return {};
    });
}

Result<void> GtkShell::set_physical_size(std::string_view label, PhysicalSize size) {
    return with_window<void>(label, [size](WindowRecord& r) -> Result<void> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
        // The scale is cast so that the division stays unsigned like the size. 1601 physical
        // pixels at scale 2 become 800.
        resize(r, static_cast<int>(size.width / static_cast<unsigned>(scale)),
               static_cast<int>(size.height / static_cast<unsigned>(scale)));
        return {};
    });
}

Result<bool> GtkShell::is_visible(std::string_view label) {
    return with_window<bool>(label, [](WindowRecord& r) -> Result<bool> {
        return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(r.window)));
    });
}

Result<bool> GtkShell::is_minimized(std::string_view label) {
    return with_window<bool>(label, [](WindowRecord& r) -> Result<bool> {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
        // A window that is not realised has no state to read and counts as not minimised.
        if (gdk == nullptr) return false;
        return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
    });
}

Result<bool> GtkShell::is_focused(std::string_view label) {
    return with_window<bool>(
        label, [](WindowRecord& r) -> Result<bool> { return static_cast<bool>(gtk_window_is_active(r.window)); });
}

Result<Point> GtkShell::outer_position(std::string_view label) {
    return with_window<Point>(label, [](WindowRecord& r) -> Result<Point> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
        int x = 0, y = 0;
        gtk_window_get_position(r.window, &x, &y);
        return Point{x * scale, y * scale};
    });
}

Result<PhysicalSize> GtkShell::outer_size(std::string_view label) {
    return with_window<PhysicalSize>(label, [](WindowRecord& r) -> Result<PhysicalSize> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
        int w = 0, h = 0;
        gtk_window_get_size(r.window, &w, &h);
        return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
    });
}

Result<Point> GtkShell::inner_position(std::string_view label) {
    return with_window<Point>(label, [](WindowRecord& r) -> Result<Point> {
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
        int x = 0, y = 0;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
        if (gdk != nullptr) {
            // The GdkWindow's origin in root coordinates is where the content starts, whereas
            // gtk_window_get_position, used for the outer position, allows for the frame. Before
            // the window is realised there is no origin to ask for, so that call is the fallback.
            gdk_window_get_origin(gdk, &x, &y);
        } else {
            gtk_window_get_position(r.window, &x, &y);
        }
        return Point{x * scale, y * scale};
    });
}

Result<double> GtkShell::scale_factor(std::string_view label) {
    return with_window<double>(label, [](WindowRecord& r) -> Result<double> {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(r.window)));
    });
}

Result<std::string> GtkShell::url(std::string_view label) {
    return with_window<std::string>(label, [](WindowRecord& r) -> Result<std::string> { return view_uri(r.view); });
}

std::optional<MonitorArea> GtkShell::current_monitor(std::string_view label) {
    auto m = with_window<MonitorArea>(label, [](WindowRecord& r) -> Result<MonitorArea> {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
        // The failures inside tell the cases apart, but callers see them all as nullopt, the same
        // as for an unknown window.
        if (gdk == nullptr) return fail("window not realised");
        GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
        if (monitor == nullptr) return fail("no monitor");
        return area_of(monitor);
    });
    if (!m) return std::nullopt;
    return *m;
}

std::optional<MonitorArea> GtkShell::primary_monitor(std::string_view) {
    auto m = on_gtk<Result<MonitorArea>>([]() -> Result<MonitorArea> {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) return fail("no display");
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // A display may have no monitor marked as primary; the first one then takes its place. The
        // label parameter is unnamed because the answer does not depend on a window.
        if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return fail("no monitor");
        return area_of(monitor);
    });
    if (!m) return std::nullopt;
    return *m;
}

Result<std::pair<double, double>> GtkShell::cursor_position() {
    return on_gtk<Result<std::pair<double, double>>>([]() -> Result<std::pair<double, double>> {
        GdkDisplay* display = gdk_display_get_default();
        GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        if (pointer == nullptr) return fail("no pointer");
        double x = 0, y = 0;
        gdk_device_get_position_double(pointer, nullptr, &x, &y);
        // The whole-number coordinates serve just to find the monitor; the result keeps the
        // fraction, so 100.5 at scale 2 gives 201.
        GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
        double scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
        return std::pair{x * scale, y * scale};
    });
}

void GtkShell::resize(WindowRecord& r, int width, int height) {
    // GTK requires a window size above zero, so 0 or a negative value becomes 1. Both sizes are in
    // application pixels.
    width = std::max(width, 1);
    height = std::max(height, 1);
    // A size request is a minimum, and the window cannot shrink below what its content asks for.
    // It is therefore set before the resize: going from 800x600 to 400x300 would otherwise be held
    // up by the view's old request.
    gtk_widget_set_size_request(GTK_WIDGET(r.view), width, height);
    gtk_window_resize(r.window, width, height);
}

MonitorArea GtkShell::area_of(GdkMonitor* monitor) {
    GdkRectangle work{};
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    // Width and height are raised to at least 0 before the cast, since a negative value would wrap
    // to a huge unsigned one: -1 would become 4294967295. Left and top stay signed, as a monitor
    // may have negative coordinates.
    return MonitorArea{.left = work.x * scale,
                       .top = work.y * scale,
                       .width = static_cast<std::uint32_t>(std::max(work.width, 0) * scale),
                       .height = static_cast<std::uint32_t>(std::max(work.height, 0) * scale),
                       .scale = static_cast<double>(scale)};
}

// The window-level events a handler hears (connected once per window).
void GtkShell::connect_window_signals(WindowRecord* rec) {
    // The data stored on the window marks it as connected. Without this check a second
    // set_event_handler would connect the callbacks again and each event would be told twice.
    if (g_object_get_data(G_OBJECT(rec->window), "zub-events") != nullptr) return;
    g_object_set_data(G_OBJECT(rec->window), "zub-events", rec);
    // Each signal carries the bare record pointer, so the record must outlive these connections;
    // on_destroy cuts them before it erases the record.
    g_signal_connect(rec->window, "configure-event", G_CALLBACK(&GtkShell::on_configure), rec);
    g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), rec);
    g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), rec);
}

void GtkShell::tell(WindowRecord* rec, WindowEvent event) {
    if (!rec->on_event) return;
    // The handler is copied before the call because it may replace on_event or bring down the
    // window's record while it is still running.
    auto handler = rec->on_event;
    handler(event);
}

gboolean GtkShell::on_configure(GtkWidget*, GdkEventConfigure* e, WindowRecord* rec) {
    std::pair<int, int> position{e->x, e->y};
    std::pair<int, int> size{e->width, e->height};
    // One configure event carries both position and size, so each is compared with the last known
    // value. The first event has nothing to compare with and just records the baseline. Going from
    // (0,0) 800x600 to (10,0) 800x600 reports a move and no resize.
    bool moved = rec->last_position && *rec->last_position != position;
    bool resized = rec->last_size && *rec->last_size != size;
    // The new values are stored before any handler runs, so a configure event caused by a handler
    // is compared with the current state and not the previous one.
    rec->last_position = position;
    rec->last_size = size;
    if (resized) tell(rec, WindowEvent::resized);
    if (moved) tell(rec, WindowEvent::moved);
    // FALSE lets the event go on to GTK's own handling, which the window needs to follow its new
    // size; the focus callbacks below return it for the same reason.
    return FALSE;
}

gboolean GtkShell::on_focus_in(GtkWidget*, GdkEvent*, WindowRecord* rec) {
    tell(rec, WindowEvent::focus_gained);
    return FALSE;
}

gboolean GtkShell::on_focus_out(GtkWidget*, GdkEvent*, WindowRecord* rec) {
    tell(rec, WindowEvent::focus_lost);
    return FALSE;
}

gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, WindowRecord* rec) {
    if (rec->on_event) {
        // "main" asks its handler, which exits or hides it; other windows close.
        auto handler = rec->on_event;
        // The label is compared before the call, as the record may no longer be there when the
        // handler returns.
        bool is_main = rec->label == kMainLabel;
        handler(WindowEvent::close_requested);
        // TRUE stops GTK's default answer to a close request, which is to destroy the window, so
        // "main" stays until its handler acts. FALSE lets the other windows be destroyed after
        // their handler has been told.
        return is_main ? TRUE : FALSE;
    }
    if (rec->label != kMainLabel) return FALSE;
    // Closing "main" ends the program.
    rec->shell->request_exit(0);
    // The window is kept here, and ending the program is left to the exit request.
    return TRUE;
}

void GtkShell::on_destroy(GtkWidget*, WindowRecord* rec) {
    // The shell and the handler are copied out first, because the record must not be touched once
    // its entry has been erased from windows_.
    GtkShell* self = rec->shell;
    auto handler = rec->on_event;
    // Disconnecting by data removes every handler on the window and the view that carries this
    // record, wherever it was connected, so no late signal can arrive with a stale pointer.
    g_signal_handlers_disconnect_by_data(rec->window, rec);
    g_signal_handlers_disconnect_by_data(rec->view, rec);
    // The bus is detached while the label can still be read from the record, before the erase.
    self->bus_->detach(rec->label);
    auto it = self->windows_.find(rec->label);
    if (it != self->windows_.end()) self->windows_.erase(it);
    // The handler is told last, when the label is already out of windows_. A handler that lists
    // the windows or looks for the last one sees the state without this window.
    if (handler) handler(WindowEvent::destroyed);
}

}  // namespace zub::shell

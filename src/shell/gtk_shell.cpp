// The desktop shell on GTK3 + WebKitGTK 4.1. Everything here runs on the GTK (main) thread,
// except `request_exit`, `request_restart`, `show_main_window` and the posters, which hop onto
// it through the default main context.
#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/bridge.hpp"
#include "config/app_config.hpp"
#include "config/embedded_files.hpp"
#include "context/app.hpp"
#include "lib/json/instances.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/url/web_address.hpp"
#include "platform/display_backend.hpp"
#include "platform/instance_guard.hpp"
#include "platform/launcher.hpp"
#include "platform/process_restart.hpp"
#include "platform/window_events.hpp"
#include "platform/windows.hpp"
#include "shell/bridge_script.hpp"
#include "shell/file_dialog_gtk.hpp"
#include "shell/framework_resources.hpp"

namespace zub::shell {

// The shell is the body of the platform's Shell and Windows interfaces.
using namespace zub::platform;

namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::platform::gtk";
constexpr std::string_view kMainLabel = "main";

using nlohmann::json;

// Runs `fn` on the GTK thread (at once when called there while the loop owns the context).
void post_to_gtk(std::function<void()> fn) {
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The address of the interface origin that the pages post their calls to; no file of the bundle
// has this name. A call arrives as a request of the interface scheme, so this process answers it
// without a JavaScript engine of its own (a script message would start one here and keep several
// MiB of it resident for the rest of the run).
const std::string& bridge_address() {
    static const std::string address = fmt::format("{}/.zub-bridge", kInterfaceOrigin);
    return address;
}

std::string random_token() {
    return fmt::format("{:016x}{:016x}", config::secure_random_u64(), config::secure_random_u64());
}

// "scheme://host[:port]" of a page address, or "null" when it has none.
std::string origin_of(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return "null";
    auto host_end = url.find_first_of("/?#", scheme_end + 3);
    return std::string(url.substr(0, host_end));
}

std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr ? uri : "";
}

// A monitor as the framework's window commands describe it: physical pixels.
json monitor_json(GdkMonitor* monitor) {
    if (monitor == nullptr) return json(nullptr);
    GdkRectangle area{}, work{};
    gdk_monitor_get_geometry(monitor, &area);
    gdk_monitor_get_workarea(monitor, &work);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    auto rect = [scale](const GdkRectangle& r) {
        return json{{"position", {{"x", r.x * scale}, {"y", r.y * scale}}},
                    {"size", {{"width", r.width * scale}, {"height", r.height * scale}}}};
    };
    json out = rect(area);
    out["name"] = model != nullptr ? json(model) : json(nullptr);
    out["scaleFactor"] = scale;
    out["workArea"] = rect(work);
    return out;
}

// The desktop's light or dark preference, as far as GTK knows it; none when it does not say.
json theme_json() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return json(nullptr);
    gboolean prefer_dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
    std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return json(prefer_dark || name.find("dark") != std::string::npos ? "dark" : "light");
}

struct WindowRecord {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* content = nullptr;
    std::string token;
    bool outside = false;  ///< shows a page from elsewhere, not the interface
    class GtkShell* shell = nullptr;
    // Built through `Windows::create` (floating windows, viewer panes); "main" has none of these
    // but may get an event handler.
    std::function<void(WindowEvent)> on_event;
    std::function<Navigation(const std::string&)> on_navigation;
    std::function<void(const std::string&)> on_new_window;
    std::function<void()> on_page_loaded;
    std::optional<std::pair<int, int>> last_position;
    std::optional<std::pair<int, int>> last_size;
};

// How long a thread other than the main one waits for the main thread to do a window operation.
constexpr auto kMainThreadWait = std::chrono::seconds(5);

class GtkShell final : public Shell, public NativeCommands, public Windows {
public:
    ~GtkShell() override = default;

    std::shared_ptr<EventSink> event_sink() override { return bus_; }

    Result<void> build(App& app, std::shared_ptr<const config::AppContext> context, ShellHooks hooks) override {
        app_ = &app;
        gtk_thread_ = std::this_thread::get_id();
        context_ = std::move(context);
        hooks_ = std::move(hooks);
        data_folder_ = resolve_data_folder(app.settings());

        hand_over_if_second_start();

        // On a Wayland session the floating windows need XWayland to stay where they are put
        // and on top; a backend the user chose (GDK_BACKEND) is left alone.
        if (auto backends = preferred_display_backends(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"),
                                                       std::getenv("DISPLAY"), std::getenv("GDK_BACKEND"))) {
            gdk_set_allowed_backends(backends->c_str());
            log::info(kTarget, "sessão Wayland: janelas pelo XWayland", {{"backends", *backends}});
        }
        if (!gtk_init_check(nullptr, nullptr)) return fail("não foi possível abrir a tela (DISPLAY)");
        app.set_main_poster(post_to_gtk);
        // The shell outlives the loop and every window operation: the App borrows it.
        app.set_windows(std::shared_ptr<Windows>(static_cast<Windows*>(this), [](Windows*) {}));
        app.set_file_dialog(make_gtk_file_dialog(post_to_gtk, [this](std::string_view label) -> GtkWindow* {
            auto it = windows_.find(label);
            return it == windows_.end() ? nullptr : it->second->window;
        }));
        bus_->set_poster(post_to_gtk);
        bridge_ = std::make_unique<Bridge>(app, context_, bus_, *this);

        web_context_ = make_web_context();
        if (guard_ && guard_->primary()) {
            auto listening = guard_->listen([this](SecondStart) {
                // Arguments and working folder of the second start are dropped unread.
                post_to_gtk([this] {
                    log::debug(kTarget, "segunda instância: a janela principal vem à frente");
                    if (hooks_.on_second_instance) hooks_.on_second_instance(*app_);
                });
            });
            if (!listening) log::warn(kTarget, "instância única sem soquete", {{"error", listening.error().code}});
        }
        g_unix_signal_add(SIGINT, &GtkShell::on_signal, this);
        g_unix_signal_add(SIGTERM, &GtkShell::on_signal, this);
        return {};
    }

    int run_loop() override {
        if (hooks_.on_run_event) hooks_.on_run_event(*app_, RunEvent::ready);
        for (const auto& w : context_->config.windows)
            if (w.create) create_window(w);
        if (hooks_.setup) {
            auto ok = hooks_.setup(*app_);
            if (!ok) {
                std::fprintf(stderr, "%s\n", ok.error().code.c_str());
                return 1;
            }
        }
        if (!exit_status_) {
            looping_ = true;
            gtk_main();
            looping_ = false;
        }
        if (hooks_.on_run_event) hooks_.on_run_event(*app_, RunEvent::exit);
        if (restart_) {
            std::fflush(stdout);
            restart_current_process();
        }
        return exit_status_.value_or(0);
    }

    void request_exit(int status) override {
        post_to_gtk([this, status] {
            if (!exit_status_) exit_status_ = status;
            if (looping_ && gtk_main_level() > 0) gtk_main_quit();
        });
    }

    void request_restart() override {
        restart_ = true;
        request_exit(0);
    }

    bool window_exists(std::string_view label) override { return windows_.find(label) != windows_.end(); }

    void show_main_window() override {
        post_to_gtk([this] {
            auto it = windows_.find(kMainLabel);
            if (it == windows_.end()) return;
            GtkWindow* w = it->second->window;
            gtk_widget_show(GTK_WIDGET(w));
            gtk_window_deiconify(w);
            gtk_window_present(w);
        });
    }

    // Window controls and restart, for the framework commands the permissions granted.
    std::optional<Result<json>> run(std::string_view window, std::string_view command, const json& args) override {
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
            int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
            for (int i = 0; i < count; ++i) all.push_back(monitor_json(gdk_display_get_monitor(display, i)));
            return all;
        }
        if (command == "plugin:window|primary_monitor")
            return monitor_json(display != nullptr ? gdk_display_get_primary_monitor(display) : nullptr);
        if (command == "plugin:window|monitor_from_point") {
            double x = args.value("x", 0.0), y = args.value("y", 0.0);
            int count = display != nullptr ? gdk_display_get_n_monitors(display) : 0;
            for (int i = 0; i < count; ++i) {
                GdkMonitor* m = gdk_display_get_monitor(display, i);
                GdkRectangle r{};
                gdk_monitor_get_geometry(m, &r);
                int scale = gdk_monitor_get_scale_factor(m);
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
            GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
            int scale = m != nullptr ? gdk_monitor_get_scale_factor(m) : 1;
            return json{{"x", x * scale}, {"y", y * scale}};
        }
        if (command == "plugin:window|get_all_windows" || command == "plugin:webview|get_all_webviews") {
            json all = json::array();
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
        if (!command.starts_with(kWindow) && !webview_command) return std::nullopt;
        std::string_view op = command.substr(webview_command ? kWebview.size() : kWindow.size());
        std::string label(window);
        if (args.contains("label") && args["label"].is_string()) label = args["label"].get<std::string>();
        auto it = windows_.find(label);
        if (it == windows_.end()) return Result<json>(fail("window not found"));
        GtkWindow* w = it->second->window;
        if (webview_command) return run_webview(*it->second, op, args);
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w));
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
            return json(title != nullptr ? title : "");
        }
        if (op == "scale_factor") return json(scale);
        if (op == "inner_size" || op == "outer_size") {
            int width = 0, height = 0;
            gtk_window_get_size(w, &width, &height);
            return json{{"width", width * scale}, {"height", height * scale}};
        }
        if (op == "inner_position" || op == "outer_position") {
            int x = 0, y = 0;
            gtk_window_get_position(w, &x, &y);
            return json{{"x", x * scale}, {"y", y * scale}};
        }
        return std::nullopt;
    }

    // Images, menus and tray icons the pages made (created on first use).
    FrameworkResources& resources() {
        if (!resources_)
            resources_ = std::make_unique<FrameworkResources>(
                [bus = bus_](std::string_view event, const json& payload) { bus->emit(event, payload); },
                [this](std::string_view label) -> GtkWindow* {
                    auto it = windows_.find(label);
                    return it == windows_.end() ? nullptr : it->second->window;
                });
        return *resources_;
    }

    // The webview of a window (each window has one, filling it).
    Result<json> run_webview(WindowRecord& record, std::string_view op, const json& args) {
        GtkWidget* view = GTK_WIDGET(record.view);
        int scale = gtk_widget_get_scale_factor(view);
        if (op == "set_webview_zoom") {
            const json* value = args.contains("value") ? &args["value"] : nullptr;
            if (value == nullptr || !value->is_number())
                return fail("invalid args `value` for command `set_webview_zoom`");
            double zoom = value->get<double>();
            if (!(zoom > 0.0 && zoom <= 10.0)) return fail("zoom must be above 0 and at most 10");
            webkit_web_view_set_zoom_level(record.view, zoom);
            return json(nullptr);
        }
        if (op == "webview_position") return json{{"x", 0}, {"y", 0}};
        if (op == "webview_size")
            return json{{"width", gtk_widget_get_allocated_width(view) * scale},
                        {"height", gtk_widget_get_allocated_height(view) * scale}};
        if (op == "internal_toggle_devtools") {
#ifdef ZUB_DEV_BUILD
            WebKitWebInspector* inspector = webkit_web_view_get_inspector(record.view);
            if (webkit_web_inspector_get_web_view(inspector) != nullptr) {
                webkit_web_inspector_close(inspector);
            } else {
                webkit_web_inspector_show(inspector);
            }
            return json(nullptr);
#else
            return fail("the developer tools exist in development builds only");
#endif
        }
        return fail("Command plugin:webview|" + std::string(op) + " not found");
    }

    // ---- Windows: the application's own windows, every call carried to the GTK thread ----

    Result<void> create(WindowDescription description) override {
        return on_gtk<Result<void>>(
            [this, description = std::move(description)]() mutable { return build_window(std::move(description)); });
    }

    bool exists(std::string_view label) override {
        return on_gtk<Result<bool>>([this, l = std::string(label)]() -> Result<bool> { return window_exists(l); })
            .value_or(false);
    }

    std::vector<std::string> labels() override {
        auto all = on_gtk<Result<std::vector<std::string>>>([this]() -> Result<std::vector<std::string>> {
            std::vector<std::string> out;
            for (const auto& [label, _] : windows_) out.push_back(label);
            return out;
        });
        return all.value_or(std::vector<std::string>{});
    }

    Result<void> set_event_handler(std::string_view label, std::function<void(WindowEvent)> handler) override {
        return with_window<void>(label, [handler = std::move(handler)](WindowRecord& r) mutable -> Result<void> {
            r.on_event = std::move(handler);
            connect_window_signals(&r);
            return {};
        });
    }

    Result<void> show(std::string_view label) override {
        return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
            gtk_widget_show(GTK_WIDGET(r.window));
            return {};
        });
    }
    Result<void> hide(std::string_view label) override {
        return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
            gtk_widget_hide(GTK_WIDGET(r.window));
            return {};
        });
    }
    Result<void> unminimize(std::string_view label) override {
        return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
            gtk_window_deiconify(r.window);
            return {};
        });
    }
    Result<void> focus(std::string_view label) override {
        return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
            gtk_window_present(r.window);
            return {};
        });
    }
    Result<void> close(std::string_view label) override {
        // Destroyed from the loop, never inside a signal of the window's own page.
        return with_window<void>(label, [](WindowRecord& r) -> Result<void> {
            auto* label_copy = new std::string(r.label);
            GtkShell* self = r.shell;
            g_idle_add_full(
                G_PRIORITY_DEFAULT,
                [](gpointer data) -> gboolean {
                    auto* pair = static_cast<std::pair<GtkShell*, std::string*>*>(data);
                    auto it = pair->first->windows_.find(*pair->second);
                    if (it != pair->first->windows_.end()) gtk_widget_destroy(GTK_WIDGET(it->second->window));
                    return G_SOURCE_REMOVE;
                },
                new std::pair<GtkShell*, std::string*>(self, label_copy),
                [](gpointer data) {
                    auto* pair = static_cast<std::pair<GtkShell*, std::string*>*>(data);
                    delete pair->second;
                    delete pair;
                });
            return {};
        });
    }
    Result<void> set_always_on_top(std::string_view label, bool on) override {
        return with_window<void>(label, [on](WindowRecord& r) -> Result<void> {
            gtk_window_set_keep_above(r.window, on ? TRUE : FALSE);
            return {};
        });
    }
    Result<void> set_position(std::string_view label, Point p) override {
        return with_window<void>(label, [p](WindowRecord& r) -> Result<void> {
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
            gtk_window_move(r.window, p.x / scale, p.y / scale);
            return {};
        });
    }
    Result<void> set_logical_size(std::string_view label, double width, double height) override {
        return with_window<void>(label, [width, height](WindowRecord& r) -> Result<void> {
            resize(r, static_cast<int>(width), static_cast<int>(height));
            return {};
        });
    }
    Result<void> set_physical_size(std::string_view label, PhysicalSize size) override {
        return with_window<void>(label, [size](WindowRecord& r) -> Result<void> {
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
            resize(r, static_cast<int>(size.width / static_cast<unsigned>(scale)),
                   static_cast<int>(size.height / static_cast<unsigned>(scale)));
            return {};
        });
    }

    Result<bool> is_visible(std::string_view label) override {
        return with_window<bool>(label, [](WindowRecord& r) -> Result<bool> {
            return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(r.window)));
        });
    }
    Result<bool> is_minimized(std::string_view label) override {
        return with_window<bool>(label, [](WindowRecord& r) -> Result<bool> {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
            if (gdk == nullptr) return false;
            return (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0;
        });
    }
    Result<bool> is_focused(std::string_view label) override {
        return with_window<bool>(
            label, [](WindowRecord& r) -> Result<bool> { return static_cast<bool>(gtk_window_is_active(r.window)); });
    }
    Result<Point> outer_position(std::string_view label) override {
        return with_window<Point>(label, [](WindowRecord& r) -> Result<Point> {
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
            int x = 0, y = 0;
            gtk_window_get_position(r.window, &x, &y);
            return Point{x * scale, y * scale};
        });
    }
    Result<PhysicalSize> outer_size(std::string_view label) override {
        return with_window<PhysicalSize>(label, [](WindowRecord& r) -> Result<PhysicalSize> {
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
            int w = 0, h = 0;
            gtk_window_get_size(r.window, &w, &h);
            return PhysicalSize{static_cast<std::uint32_t>(w * scale), static_cast<std::uint32_t>(h * scale)};
        });
    }
    Result<Point> inner_position(std::string_view label) override {
        return with_window<Point>(label, [](WindowRecord& r) -> Result<Point> {
            int scale = gtk_widget_get_scale_factor(GTK_WIDGET(r.window));
            int x = 0, y = 0;
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
            if (gdk != nullptr) {
                gdk_window_get_origin(gdk, &x, &y);
            } else {
                gtk_window_get_position(r.window, &x, &y);
            }
            return Point{x * scale, y * scale};
        });
    }
    Result<double> scale_factor(std::string_view label) override {
        return with_window<double>(label, [](WindowRecord& r) -> Result<double> {
            return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(r.window)));
        });
    }
    Result<std::string> url(std::string_view label) override {
        return with_window<std::string>(label, [](WindowRecord& r) -> Result<std::string> { return view_uri(r.view); });
    }
    std::optional<MonitorArea> current_monitor(std::string_view label) override {
        auto m = with_window<MonitorArea>(label, [](WindowRecord& r) -> Result<MonitorArea> {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(r.window));
            if (gdk == nullptr) return fail("window not realised");
            GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
            if (monitor == nullptr) return fail("no monitor");
            return area_of(monitor);
        });
        if (!m) return std::nullopt;
        return *m;
    }
    std::optional<MonitorArea> primary_monitor(std::string_view) override {
        auto m = on_gtk<Result<MonitorArea>>([]() -> Result<MonitorArea> {
            GdkDisplay* display = gdk_display_get_default();
            if (display == nullptr) return fail("no display");
            GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
            if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
            if (monitor == nullptr) return fail("no monitor");
            return area_of(monitor);
        });
        if (!m) return std::nullopt;
        return *m;
    }
    Result<std::pair<double, double>> cursor_position() override {
        return on_gtk<Result<std::pair<double, double>>>([]() -> Result<std::pair<double, double>> {
            GdkDisplay* display = gdk_display_get_default();
            GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
            GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
            if (pointer == nullptr) return fail("no pointer");
            double x = 0, y = 0;
            gdk_device_get_position_double(pointer, nullptr, &x, &y);
            GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, static_cast<int>(x), static_cast<int>(y));
            double scale = monitor != nullptr ? gdk_monitor_get_scale_factor(monitor) : 1;
            return std::pair{x * scale, y * scale};
        });
    }
    void exit_application(int status) override {
        request_exit(status);
    }

private:
    // Runs `fn` on the GTK thread and answers its result: at once on that thread, else posted and
    // waited for (a loop that no longer runs answers an error after a few seconds).
    template <class R>
    R on_gtk(std::function<R()> fn) {
        if (std::this_thread::get_id() == gtk_thread_) return fn();
        auto promise = std::make_shared<std::promise<R>>();
        auto future = promise->get_future();
        // Always queued on the loop: an idle source never runs on the calling thread, even while the
        // loop has not started (where g_main_context_invoke would run it right here).
        auto* job = new std::function<void()>([promise, fn = std::move(fn)] { promise->set_value(fn()); });
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()>*>(data))();
                return G_SOURCE_REMOVE;
            },
            job, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
        if (future.wait_for(kMainThreadWait) != std::future_status::ready)
            return R(fail("a janela principal não respondeu"));
        return future.get();
    }

    template <class T>
    Result<T> with_window(std::string_view label, std::function<Result<T>(WindowRecord&)> fn) {
        return on_gtk<Result<T>>([this, l = std::string(label), fn = std::move(fn)]() -> Result<T> {
            auto it = windows_.find(l);
            if (it == windows_.end()) return fail("window not found");
            return fn(*it->second);
        });
    }

    static void resize(WindowRecord& r, int width, int height) {
        width = std::max(width, 1);
        height = std::max(height, 1);
        gtk_widget_set_size_request(GTK_WIDGET(r.view), width, height);
        gtk_window_resize(r.window, width, height);
    }

    static MonitorArea area_of(GdkMonitor* monitor) {
        GdkRectangle work{};
        gdk_monitor_get_workarea(monitor, &work);
        int scale = gdk_monitor_get_scale_factor(monitor);
        return MonitorArea{.left = work.x * scale,
                           .top = work.y * scale,
                           .width = static_cast<std::uint32_t>(std::max(work.width, 0) * scale),
                           .height = static_cast<std::uint32_t>(std::max(work.height, 0) * scale),
                           .scale = static_cast<double>(scale)};
    }

    // The window-level events a handler hears (connected once per window).
    static void connect_window_signals(WindowRecord* rec) {
        if (g_object_get_data(G_OBJECT(rec->window), "zub-events") != nullptr) return;
        g_object_set_data(G_OBJECT(rec->window), "zub-events", rec);
        g_signal_connect(rec->window, "configure-event", G_CALLBACK(&GtkShell::on_configure), rec);
        g_signal_connect(rec->window, "focus-in-event", G_CALLBACK(&GtkShell::on_focus_in), rec);
        g_signal_connect(rec->window, "focus-out-event", G_CALLBACK(&GtkShell::on_focus_out), rec);
    }

    static void tell(WindowRecord* rec, WindowEvent event) {
        if (!rec->on_event) return;
        auto handler = rec->on_event;
        handler(event);
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, WindowRecord* rec) {
        std::pair<int, int> position{e->x, e->y};
        std::pair<int, int> size{e->width, e->height};
        bool moved = rec->last_position && *rec->last_position != position;
        bool resized = rec->last_size && *rec->last_size != size;
        rec->last_position = position;
        rec->last_size = size;
        if (resized) tell(rec, WindowEvent::resized);
        if (moved) tell(rec, WindowEvent::moved);
        return FALSE;
    }
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, WindowRecord* rec) {
        tell(rec, WindowEvent::focus_gained);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, WindowRecord* rec) {
        tell(rec, WindowEvent::focus_lost);
        return FALSE;
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     WindowRecord* rec) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* action_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(action_decision);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        std::string address = uri != nullptr ? uri : "";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            if (rec->on_new_window) {
                auto opener = rec->on_new_window;
                opener(address);
            }
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        if (!rec->on_navigation) return FALSE;
        auto rule = rec->on_navigation;
        if (rule(address) == Navigation::allow) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }

    Result<void> build_window(WindowDescription description) {
        if (windows_.contains(description.label)) return fail("a window with this label already exists");
        bool outside = !description.outside_url.empty();
        GtkWindow* owner = nullptr;
        if (description.owner) {
            auto it = windows_.find(*description.owner);
            if (it == windows_.end()) return fail("owner window not found");
            owner = it->second->window;
        }
        auto record = std::make_unique<WindowRecord>();
        WindowRecord* rec = record.get();
        rec->label = description.label;
        rec->shell = this;
        rec->token = random_token();
        rec->on_event = std::move(description.on_event);
        rec->on_navigation = std::move(description.on_navigation);
        rec->on_new_window = std::move(description.on_new_window);
        rec->on_page_loaded = std::move(description.on_page_loaded);

        rec->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(rec->window, description.title.c_str());
        gtk_window_set_default_size(rec->window, std::max(1, static_cast<int>(description.width)),
                                    std::max(1, static_cast<int>(description.height)));
        gtk_window_set_decorated(rec->window, description.decorations ? TRUE : FALSE);
        gtk_window_set_resizable(rec->window, description.resizable ? TRUE : FALSE);
        gtk_window_set_keep_above(rec->window, description.always_on_top ? TRUE : FALSE);
        gtk_window_set_skip_taskbar_hint(rec->window, description.skip_taskbar ? TRUE : FALSE);
        gtk_window_set_skip_pager_hint(rec->window, description.skip_taskbar ? TRUE : FALSE);
        gtk_window_set_focus_on_map(rec->window, description.focus_on_map ? TRUE : FALSE);
        if (owner != nullptr) {
            gtk_window_set_transient_for(rec->window, owner);
            gtk_window_set_destroy_with_parent(rec->window, TRUE);
        }
        if (description.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(rec->window));
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(GTK_WIDGET(rec->window), visual);
            gtk_widget_set_app_paintable(GTK_WIDGET(rec->window), TRUE);
        }

        rec->content = webkit_user_content_manager_new();
        std::string script = outside ? description.script_at_start : bridge_script(rec->token, bridge_address());
        if (!script.empty()) {
            WebKitUserScript* user_script =
                webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(rec->content, user_script);
            webkit_user_script_unref(user_script);
        }
        rec->outside = outside;
        // The interface's own windows (invitation, recording widget, tips column) are made as views
        // related to the main one: they share its web process instead of starting one each. A page
        // from elsewhere keeps a process of its own, away from the interface's bridge.
        WebKitWebView* related = outside ? nullptr : interface_view();
        // The painting mode is given as the view is made: changing it on a live view of a shared web
        // process brings that process down.
        WebKitSettings* settings = webkit_settings_new();
        if (description.cpu_painted)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        rec->view = related != nullptr
                        ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings",
                                                       settings, "user-content-manager", rec->content, nullptr))
                        : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings",
                                                       settings, "user-content-manager", rec->content, nullptr));
        g_object_unref(settings);
        if (description.transparent) {
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(rec->view, &clear);
        }
        g_signal_connect(rec->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), rec);
        g_signal_connect(rec->view, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), rec);
        gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
        gtk_widget_show(GTK_WIDGET(rec->view));
        g_signal_connect(rec->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), rec);
        g_signal_connect(rec->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), rec);
        connect_window_signals(rec);
        if (description.all_workspaces) gtk_window_stick(rec->window);

        if (!outside)
            bus_->attach(rec->label,
                         [rec](const std::string& event, const std::string& payload, WindowEventBus::Receipt receipt) {
                             deliver(rec, event, payload, std::move(receipt));
                         });
        windows_.emplace(rec->label, std::move(record));
        std::string url =
            outside ? description.outside_url : fmt::format("{}/{}", kInterfaceOrigin, description.interface_page);
        webkit_web_view_load_uri(rec->view, url.c_str());
        return {};
    }

    void hand_over_if_second_start() {
        std::filesystem::path fallback = data_folder_.value_or(std::filesystem::temp_directory_path());
        auto folder = ensure_instance_guard_folder(fallback);
        if (!folder) {
            log::warn(kTarget, "instância única indisponível", {{"error", folder.error().code}});
            return;
        }
        auto guard = InstanceGuard::create(*folder, context_->config.identifier);
        if (!guard) {
            log::warn(kTarget, "instância única indisponível", {{"error", guard.error().code}});
            return;
        }
        guard_ = std::move(*guard);
        if (guard_->primary()) return;

        SecondStart start;
        auto args = own_command_line();
        if (!args.empty()) start.args.assign(args.begin() + 1, args.end());
        std::error_code cwd_error;
        start.working_folder = std::filesystem::current_path(cwd_error).string();
        auto handed = guard_->hand_over(start);
        if (!handed)
            log::warn(kTarget, "não deu para avisar a instância que já roda", {{"error", handed.error().code}});
        std::fflush(stdout);
        std::_Exit(0);
    }

    // The view whose web process the interface's windows share: "main", else any interface
    // window still open; none before the first one exists.
    WebKitWebView* interface_view() {
        if (auto it = windows_.find(kMainLabel); it != windows_.end() && it->second->view != nullptr)
            return it->second->view;
        for (const auto& [label, record] : windows_)
            if (!record->outside && record->view != nullptr) return record->view;
        return nullptr;
    }

    WebKitWebContext* make_web_context() {
        WebKitWebsiteDataManager* data = nullptr;
        if (data_folder_) {
            std::string base = (*data_folder_ / "webview").string();
            std::string cache = (*data_folder_ / "webview" / "cache").string();
            data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                                   cache.c_str(), nullptr);
        } else {
            data = webkit_website_data_manager_new_ephemeral();
        }
        WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        std::string scheme(kInterfaceScheme);
        webkit_web_context_register_uri_scheme(context, scheme.c_str(), &GtkShell::on_scheme_request, this, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
        return context;
    }

    void create_window(const config::WindowConfig& config) {
        auto record = std::make_unique<WindowRecord>();
        WindowRecord* rec = record.get();
        rec->label = config.label;
        rec->shell = this;
        rec->token = random_token();

        rec->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(rec->window, config.title.c_str());
        gtk_window_set_default_size(rec->window, static_cast<int>(config.width), static_cast<int>(config.height));
        if (config.min_width || config.min_height || config.max_width || config.max_height) {
            GdkGeometry geometry{};
            int hints = 0;
            if (config.min_width || config.min_height) {
                geometry.min_width = static_cast<int>(config.min_width.value_or(0));
                geometry.min_height = static_cast<int>(config.min_height.value_or(0));
                hints |= GDK_HINT_MIN_SIZE;
            }
            if (config.max_width || config.max_height) {
                geometry.max_width = static_cast<int>(config.max_width.value_or(G_MAXINT));
                geometry.max_height = static_cast<int>(config.max_height.value_or(G_MAXINT));
                hints |= GDK_HINT_MAX_SIZE;
            }
            gtk_window_set_geometry_hints(rec->window, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
        }
        gtk_window_set_decorated(rec->window, config.decorations);
        gtk_window_set_resizable(rec->window, config.resizable);
        if (config.center) gtk_window_set_position(rec->window, GTK_WIN_POS_CENTER);
        if (config.always_on_top) gtk_window_set_keep_above(rec->window, TRUE);
        gtk_window_set_skip_taskbar_hint(rec->window, config.skip_taskbar);

        rec->content = webkit_user_content_manager_new();
        WebKitUserScript* script = webkit_user_script_new(
            bridge_script(rec->token, bridge_address()).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(rec->content, script);
        webkit_user_script_unref(script);

        WebKitWebView* related = interface_view();  // one web process for the interface's windows
        rec->view = related != nullptr ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                                                      "user-content-manager", rec->content, nullptr))
                                       : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                                                      "user-content-manager", rec->content, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(rec->view);
        // The page's console reaches standard output only when this module logs at debug level.
        webkit_settings_set_enable_write_console_messages_to_stdout(settings, log::enabled(kTarget, log::Level::debug));
#ifdef ZUB_DEV_BUILD
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
        g_signal_connect(rec->view, "load-changed", G_CALLBACK(&GtkShell::on_load_changed), rec);
        gtk_container_add(GTK_CONTAINER(rec->window), GTK_WIDGET(rec->view));
        g_signal_connect(rec->window, "delete-event", G_CALLBACK(&GtkShell::on_delete), rec);
        g_signal_connect(rec->window, "destroy", G_CALLBACK(&GtkShell::on_destroy), rec);

        bus_->attach(rec->label,
                     [rec](const std::string& event, const std::string& payload, WindowEventBus::Receipt receipt) {
                         deliver(rec, event, payload, std::move(receipt));
                     });
        windows_.emplace(rec->label, std::move(record));

        std::string url = fmt::format("{}/{}", kInterfaceOrigin, config.url);
        webkit_web_view_load_uri(rec->view, url.c_str());
        if (config.visible) {
            gtk_widget_show_all(GTK_WIDGET(rec->window));
            if (config.maximized) gtk_window_maximize(rec->window);
        }
    }

    // An event for the page: the name and the payload's JSON text are passed as arguments. The
    // receipt is kept until the page's listeners have run (the call's answer), so a producer
    // that follows its deliveries waits for the page rather than filling the main loop's queue
    // and the web process's.
    static void deliver(WindowRecord* rec, const std::string& event, const std::string& payload,
                        WindowEventBus::Receipt receipt) {
        if (!is_interface_page(view_uri(rec->view))) return;
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&builder, "{sv}", "event", g_variant_new_string(event.c_str()));
        g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
        static constexpr const char* kDeliver =
            "const bridge = window.__ZUB_INTERNALS__; if (bridge) bridge.deliver(event, payload);";
        GAsyncReadyCallback done = receipt ? &GtkShell::on_delivered : nullptr;
        gpointer kept = receipt ? new WindowEventBus::Receipt(std::move(receipt)) : nullptr;
        webkit_web_view_call_async_javascript_function(rec->view, kDeliver, -1, g_variant_builder_end(&builder),
                                                       nullptr, nullptr, nullptr, done, kept);
    }

    // The page ran the delivery (or the view went away first): its receipt goes.
    static void on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<WindowEventBus::Receipt> receipt(static_cast<WindowEventBus::Receipt*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value != nullptr) g_object_unref(value);
        if (error != nullptr) g_error_free(error);
    }

    static gboolean on_signal(gpointer data) {
        static_cast<GtkShell*>(data)->request_exit(0);
        return G_SOURCE_CONTINUE;
    }

    static gboolean on_delete(GtkWidget*, GdkEvent*, WindowRecord* rec) {
        if (rec->on_event) {
            // "main" asks its handler, which exits or hides it; other windows close.
            auto handler = rec->on_event;
            bool is_main = rec->label == kMainLabel;
            handler(WindowEvent::close_requested);
            return is_main ? TRUE : FALSE;
        }
        if (rec->label != kMainLabel) return FALSE;
        // Closing "main" ends the program.
        rec->shell->request_exit(0);
        return TRUE;
    }

    static void on_destroy(GtkWidget*, WindowRecord* rec) {
        GtkShell* self = rec->shell;
        auto handler = rec->on_event;
        g_signal_handlers_disconnect_by_data(rec->window, rec);
        g_signal_handlers_disconnect_by_data(rec->content, rec);
        g_signal_handlers_disconnect_by_data(rec->view, rec);
        self->bus_->detach(rec->label);
        auto it = self->windows_.find(rec->label);
        if (it != self->windows_.end()) self->windows_.erase(it);
        if (handler) handler(WindowEvent::destroyed);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WindowRecord* rec) {
        GtkShell* self = rec->shell;
        if (event == WEBKIT_LOAD_STARTED) {
            self->bus_->forget_listeners(rec->label);
            if (self->hooks_.on_page_load) self->hooks_.on_page_load(*self->app_, rec->label, LoadPhase::started);
        } else if (event == WEBKIT_LOAD_FINISHED) {
            log::debug(kTarget, "página carregada", {{"janela", rec->label}, {"endereco", view_uri(view)}});
            if (self->hooks_.on_page_load) self->hooks_.on_page_load(*self->app_, rec->label, LoadPhase::finished);
            if (rec->on_page_loaded) {
                auto loaded = rec->on_page_loaded;
                loaded();
            }
        }
    }

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
        const char* method = webkit_uri_scheme_request_get_http_method(request);
        if (uri == bridge_address() && method != nullptr && std::string_view(method) == "POST") {
            self->on_bridge_call(request, view);
            return;
        }
        std::string window_origin = view != nullptr ? origin_of(view_uri(view)) : std::string(kInterfaceOrigin);
        const auto& context = *self->context_;
        auto response = config::respond_to_request(
            context.files, uri, window_origin,
            config::ServeOptions{.origin = kInterfaceOrigin, .policy = context.config.security.csp});
        log::debug(kTarget, "arquivo da interface servido",
                   {{"endereco", uri}, {"status", std::to_string(response.status)}});

        gsize size = response.body.size();
        GBytes* bytes = g_bytes_new(response.body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (const auto& [name, value] : response.headers) {
            if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(answer, value.c_str());
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(answer, headers);
        webkit_uri_scheme_request_finish_with_response(request, answer);
        g_object_unref(answer);
        g_object_unref(stream);
    }

    // The record of the interface window that shows `view`; none for a page from elsewhere.
    WindowRecord* interface_record(WebKitWebView* view) {
        for (const auto& [label, record] : windows_)
            if (record->view == view && view != nullptr) return record->outside ? nullptr : record.get();
        return nullptr;
    }

    // The whole body of a posted call; empty when it has none.
    static std::string request_body(WebKitURISchemeRequest* request) {
        std::string body;
        GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
        if (stream == nullptr) return body;
        char chunk[16384];
        for (;;) {
            gssize n = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr);
            if (n <= 0) break;
            body.append(chunk, static_cast<std::size_t>(n));
        }
        g_object_unref(stream);
        return body;
    }

    // One call of a page: {"token","cmd","args"} (or {"token","open"} for the link opener) as
    // JSON text in the body; answered once with the envelope's JSON text.
    void on_bridge_call(WebKitURISchemeRequest* request, WebKitWebView* view) {
        WindowRecord* rec = interface_record(view);
        if (rec == nullptr) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "no bridge for this page");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        json message = json::parse(request_body(request), nullptr, false);
        auto text_of = [&](const char* key) -> std::optional<std::string> {
            if (!message.is_object() || !message.contains(key) || !message[key].is_string()) return std::nullopt;
            return message[key].get<std::string>();
        };
        auto token = text_of("token");
        bool from_top = token && *token == rec->token;
        std::string page = view_uri(rec->view);

        if (auto open = text_of("open")) {
            if (from_top && is_interface_page(page)) open_link(*open);
            finish_call(request, ::zub::json::compact(json{{"ok", true}, {"value", nullptr}}));
            return;
        }
        auto command = text_of("cmd");
        if (!command) {
            finish_call(request, ::zub::json::compact(json{{"ok", false}, {"error", "invalid bridge message"}}));
            return;
        }
        PageCall call{.window = rec->label,
                      .page_url = page,
                      .from_top_frame = from_top,
                      .command = *command,
                      .args_text = text_of("args").value_or("{}")};
        g_object_ref(request);
        bridge_->handle(std::move(call), [request](Result<Answer> result) {
            // The answer goes out as the command wrote it: taking it as a plain json would copy
            // the whole value once more and sort the keys of records written in their own order.
            Answer envelope = Answer::object();
            if (result) {
                envelope["ok"] = true;
                envelope["value"] = std::move(*result);
            } else {
                envelope["error"] = result.error().code;
                envelope["ok"] = false;
            }
            finish_call(request, ::zub::json::compact(envelope));
            g_object_unref(request);
        });
    }

    static void finish_call(WebKitURISchemeRequest* request, std::string text) {
        gsize size = text.size();
        GBytes* bytes = g_bytes_new_take(g_memdup2(text.data(), size), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_status(answer, 200, nullptr);
        webkit_uri_scheme_response_set_content_type(answer, "application/json");
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Cache-Control", "no-store");
        webkit_uri_scheme_response_set_http_headers(answer, headers);
        webkit_uri_scheme_request_finish_with_response(request, answer);
        g_object_unref(answer);
        g_object_unref(stream);
    }

    // The link opener: only http(s) with a host, mailto and tel reach the system's handler.
    void open_link(const std::string& address) {
        auto parsed = url::parse_absolute(address);
        if (!parsed) return;
        bool web = (parsed->scheme == "http" || parsed->scheme == "https") && parsed->has_host();
        if (!web && parsed->scheme != "mailto" && parsed->scheme != "tel") return;
        App* app = app_;
        boost::asio::post(app->blocking(), [app, href = parsed->href, scheme = parsed->scheme] {
            auto opened = app->launcher().open(href);
            if (!opened)
                log::warn(kTarget, "não deu para abrir o link fora do app",
                          {{"error", opened.error().code}, {"esquema", scheme}});
        });
    }

    App* app_ = nullptr;
    std::thread::id gtk_thread_;
    std::shared_ptr<const config::AppContext> context_;
    ShellHooks hooks_;
    std::optional<std::filesystem::path> data_folder_;
    std::shared_ptr<WindowEventBus> bus_ = std::make_shared<WindowEventBus>();
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<FrameworkResources> resources_;
    std::unique_ptr<InstanceGuard> guard_;
    WebKitWebContext* web_context_ = nullptr;
    std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows_;
    std::optional<int> exit_status_;
    bool looping_ = false;
    std::atomic<bool> restart_{false};
};

}  // namespace

std::unique_ptr<platform::Shell> make_gtk_shell() {
    return std::make_unique<GtkShell>();
}

}  // namespace zub::shell

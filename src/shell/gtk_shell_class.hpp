#pragma once
// The GTK shell's one class, shared by its sources: gtk_shell.cpp (build, run loop, exit and the
// second start), gtk_window_controls.cpp (the framework's window commands and the Windows
// interface) and gtk_webview.cpp (webviews, the interface scheme, the bridge calls and event
// delivery). Everything runs on the GTK (main) thread, except `request_exit`, `request_restart`,
// `show_main_window`, the Windows interface and the posters, which hop onto it. GTK and WebKit
// types appear here: include it from the shell's sources only.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/bridge.hpp"
#include "lib/error.hpp"
#include "lib/json/instances.hpp"
#include "platform/instance_guard.hpp"
#include "platform/shell.hpp"
#include "platform/window_events.hpp"
#include "platform/windows.hpp"
#include "shell/framework_resources.hpp"

namespace zub::config {
struct AppContext;
struct WindowConfig;
}  // namespace zub::config

namespace zub::shell {

// The shell is the body of the platform's Shell and Windows interfaces.
using namespace zub::platform;
using nlohmann::json;

inline constexpr std::string_view kTarget = "zub_desktop_lib::platform::gtk";
inline constexpr std::string_view kMainLabel = "main";

/// Runs `fn` on the GTK thread (at once when called there while the loop owns the context).
void post_to_gtk(std::function<void()> fn);
/// The address a view shows; empty before it has one.
std::string view_uri(WebKitWebView* view);

struct WindowRecord {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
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
inline constexpr auto kMainThreadWait = std::chrono::seconds(5);

class GtkShell final : public Shell, public NativeCommands, public Windows {
public:
    ~GtkShell() override = default;

    std::shared_ptr<EventSink> event_sink() override { return bus_; }
    bool window_exists(std::string_view label) override { return windows_.find(label) != windows_.end(); }

    // Run loop, exit and second start (gtk_shell.cpp).
    Result<void> build(App& app, std::shared_ptr<const config::AppContext> context, ShellHooks hooks) override;
    int run_loop() override;
    void request_exit(int status) override;
    void request_restart() override;
    void show_main_window() override;
    void exit_application(int status) override;
    bool on_window_thread() const override { return std::this_thread::get_id() == gtk_thread_; }

    // Window controls: the framework's window commands and the Windows interface (gtk_window_controls.cpp).
    std::optional<Result<json>> run(std::string_view window, std::string_view command, const json& args) override;
    FrameworkResources& resources();
    Result<void> create(WindowDescription description) override;
    bool exists(std::string_view label) override;
    std::vector<std::string> labels() override;
    Result<void> set_event_handler(std::string_view label, std::function<void(WindowEvent)> handler) override;
    Result<void> show(std::string_view label) override;
    Result<void> hide(std::string_view label) override;
    Result<void> unminimize(std::string_view label) override;
    Result<void> focus(std::string_view label) override;
    Result<void> close(std::string_view label) override;
    Result<void> set_always_on_top(std::string_view label, bool on) override;
    Result<void> set_position(std::string_view label, Point p) override;
    Result<void> set_logical_size(std::string_view label, double width, double height) override;
    Result<void> set_physical_size(std::string_view label, PhysicalSize size) override;
    Result<bool> is_visible(std::string_view label) override;
    Result<bool> is_minimized(std::string_view label) override;
    Result<bool> is_focused(std::string_view label) override;
    Result<Point> outer_position(std::string_view label) override;
    Result<PhysicalSize> outer_size(std::string_view label) override;
    Result<Point> inner_position(std::string_view label) override;
    Result<double> scale_factor(std::string_view label) override;
    Result<std::string> url(std::string_view label) override;
    std::optional<MonitorArea> current_monitor(std::string_view label) override;
    std::optional<MonitorArea> primary_monitor(std::string_view) override;
    Result<std::pair<double, double>> cursor_position() override;

    // Webviews, the interface scheme and the bridge calls (gtk_webview.cpp).
    Result<json> run_webview(WindowRecord& record, std::string_view op, const json& args);

private:
    // Run loop, exit and second start (gtk_shell.cpp).
    void hand_over_if_second_start();
    static gboolean on_signal(gpointer data);

    // Window controls: the framework's window commands and the Windows interface (gtk_window_controls.cpp).
    static void resize(WindowRecord& r, int width, int height);
    static MonitorArea area_of(GdkMonitor* monitor);
    static void connect_window_signals(WindowRecord* rec);
    static void tell(WindowRecord* rec, WindowEvent event);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, WindowRecord* rec);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, WindowRecord* rec);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, WindowRecord* rec);
    static gboolean on_delete(GtkWidget*, GdkEvent*, WindowRecord* rec);
    static void on_destroy(GtkWidget*, WindowRecord* rec);

    // Webviews, the interface scheme and the bridge calls (gtk_webview.cpp).
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     WindowRecord* rec);
    Result<void> build_window(WindowDescription description);
    WebKitWebView* make_view(WebKitWebView* related, WebKitSettings* settings, const std::string& script);
    WebKitWebView* interface_view();
    WebKitWebContext* make_web_context();
    void create_window(const config::WindowConfig& config);
    static void deliver(WindowRecord* rec, const std::string& event, const std::string& payload,
                        WindowEventBus::Receipt receipt);
    static void on_delivered(GObject* view, GAsyncResult* result, gpointer data);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WindowRecord* rec);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    WindowRecord* interface_record(WebKitWebView* view);
    static std::string request_body(WebKitURISchemeRequest* request);
    void on_bridge_call(WebKitURISchemeRequest* request, WebKitWebView* view);
    static void finish_call(WebKitURISchemeRequest* request, std::string text);
    void open_link(const std::string& address);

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

}  // namespace zub::shell

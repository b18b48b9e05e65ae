// The GTK shell's webviews: the windows' views and the web context they share, the interface
// scheme that serves the embedded files, the pages' bridge calls, event delivery to the pages,
// and the navigation rules and link opener.
#include "shell/gtk_shell_class.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/app_config.hpp"
#include "config/embedded_files.hpp"
#include "context/app.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/url/web_address.hpp"
#include "platform/launcher.hpp"
#include "shell/bridge_script.hpp"

namespace zub::shell {
namespace {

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

}  // namespace

std::string view_uri(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri != nullptr ? uri : "";
}

// The webview of a window (each window has one, filling it).
Result<json> GtkShell::run_webview(WindowRecord& record, std::string_view op, const json& args) {
    GtkWidget* view = GTK_WIDGET(record.view);
    int scale = gtk_widget_get_scale_factor(view);
    if (op == "set_webview_zoom") {
        const json* value = args.contains("value") ? &args["value"] : nullptr;
        if (value == nullptr || !value->is_number()) return fail("invalid args `value` for command `set_webview_zoom`");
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

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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

Result<void> GtkShell::build_window(WindowDescription description) {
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

    std::string script = outside ? description.script_at_start : bridge_script(rec->token, bridge_address());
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
    rec->view = make_view(related, settings, script);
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

// A view with a user content manager of its own that runs `script` (when there is one) at the
// start of each page: related to `related` (sharing its web process) or, without one, in the
// shell's web context. The view holds the only reference to its manager, so the manager goes
// when the view does, with its window.
WebKitWebView* GtkShell::make_view(WebKitWebView* related, WebKitSettings* settings, const std::string& script) {
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (!script.empty()) {
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
    }
    auto* view = related != nullptr
                     ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                    "user-content-manager", content, nullptr))
                     : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "settings",
                                                    settings, "user-content-manager", content, nullptr));
    g_object_unref(content);
    return view;
}

// The view whose web process the interface's windows share: "main", else any interface
// window still open; none before the first one exists.
WebKitWebView* GtkShell::interface_view() {
    if (auto it = windows_.find(kMainLabel); it != windows_.end() && it->second->view != nullptr)
        return it->second->view;
    for (const auto& [label, record] : windows_)
        if (!record->outside && record->view != nullptr) return record->view;
    return nullptr;
}

WebKitWebContext* GtkShell::make_web_context() {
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

void GtkShell::create_window(const config::WindowConfig& config) {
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

    WebKitSettings* settings = webkit_settings_new();
    // The page's console reaches standard output only when this module logs at debug level.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, log::enabled(kTarget, log::Level::debug));
#ifdef ZUB_DEV_BUILD
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    // One web process for the interface's windows.
    rec->view = make_view(interface_view(), settings, bridge_script(rec->token, bridge_address()));
    g_object_unref(settings);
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
void GtkShell::deliver(WindowRecord* rec, const std::string& event, const std::string& payload,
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
    // The arguments are held here for the call and let go after it: WebKitGTK only reads them
    // and never releases a floating reference it is handed, so a floating value (with the
    // payload's copy inside) would stay in memory for every event.
    GVariant* arguments = g_variant_ref_sink(g_variant_builder_end(&builder));
    webkit_web_view_call_async_javascript_function(rec->view, kDeliver, -1, arguments, nullptr, nullptr, nullptr, done,
                                                   kept);
    g_variant_unref(arguments);
}

// The page ran the delivery (or the view went away first): its receipt goes.
void GtkShell::on_delivered(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<WindowEventBus::Receipt> receipt(static_cast<WindowEventBus::Receipt*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value != nullptr) g_object_unref(value);
    if (error != nullptr) g_error_free(error);
}

void GtkShell::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, WindowRecord* rec) {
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

void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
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
WindowRecord* GtkShell::interface_record(WebKitWebView* view) {
    for (const auto& [label, record] : windows_)
        if (record->view == view && view != nullptr) return record->outside ? nullptr : record.get();
    return nullptr;
}

// The whole body of a posted call; empty when it has none.
std::string GtkShell::request_body(WebKitURISchemeRequest* request) {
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
void GtkShell::on_bridge_call(WebKitURISchemeRequest* request, WebKitWebView* view) {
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

void GtkShell::finish_call(WebKitURISchemeRequest* request, std::string text) {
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
void GtkShell::open_link(const std::string& address) {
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

}  // namespace zub::shell

// The desktop shell on GTK3 + WebKitGTK 4.1: its build, the run loop, exit and restart, and the
// hand-over of a second start. Everything here runs on the GTK (main) thread, except
// `request_exit`, `request_restart`, `show_main_window` and the posters, which hop onto it
// through the default main context. The class is in gtk_shell_class.hpp; its window controls
// and its webviews have files of their own.
#include "shell/gtk_shell.hpp"

#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/app_config.hpp"
#include "context/app.hpp"
#include "lib/log.hpp"
#include "platform/display_backend.hpp"
#include "platform/instance_guard.hpp"
#include "platform/process_restart.hpp"
#include "shell/file_dialog_gtk.hpp"
#include "shell/gtk_shell_class.hpp"

namespace zub::shell {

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

Result<void> GtkShell::build(App& app, std::shared_ptr<const config::AppContext> context, ShellHooks hooks) {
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

int GtkShell::run_loop() {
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

void GtkShell::request_exit(int status) {
    post_to_gtk([this, status] {
        if (!exit_status_) exit_status_ = status;
        if (looping_ && gtk_main_level() > 0) gtk_main_quit();
    });
}

void GtkShell::request_restart() {
    restart_ = true;
    request_exit(0);
}

void GtkShell::show_main_window() {
    post_to_gtk([this] {
        auto it = windows_.find(kMainLabel);
        if (it == windows_.end()) return;
        GtkWindow* w = it->second->window;
        gtk_widget_show(GTK_WIDGET(w));
        gtk_window_deiconify(w);
        gtk_window_present(w);
    });
}

void GtkShell::exit_application(int status) {
    request_exit(status);
}

void GtkShell::hand_over_if_second_start() {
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
    if (!handed) log::warn(kTarget, "não deu para avisar a instância que já roda", {{"error", handed.error().code}});
    std::fflush(stdout);
    std::_Exit(0);
}

gboolean GtkShell::on_signal(gpointer data) {
    static_cast<GtkShell*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
}

std::unique_ptr<platform::Shell> make_gtk_shell() {
    return std::make_unique<GtkShell>();
}

}  // namespace zub::shell

#include "app/startup.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "app/startup_hooks.hpp"
#include "config/app_config.hpp"
#include "config/identity.hpp"
#include "context/app.hpp"
#include "context/main_window.hpp"
#include "lib/log.hpp"
#include "lib/user_data_base.hpp"
#include "limpeza/limpeza.hpp"
#include "platform/private_files.hpp"
#include "platform/process_restart.hpp"
#include "platform/shell.hpp"
#include "storage/store.hpp"
#include "updater/updater.hpp"

namespace zub {
namespace {

constexpr std::size_t kConfigStack = 8 * 1024 * 1024;

// Runs `fn` on a thread with an 8 MiB stack and waits for it; false when the thread could not
// be started.
bool run_on_big_stack(std::function<void()> fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, kConfigStack);
    pthread_t thread;
    auto* task = new std::function<void()>(std::move(fn));
    int rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
            auto* f = static_cast<std::function<void()>*>(p);
            (*f)();
            delete f;
            return nullptr;
        },
        task);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete task;
        return false;
    }
    pthread_join(thread, nullptr);
    return true;
}

}  // namespace

std::optional<std::filesystem::path> start_private_logging(const log::InstallOptions& options) {
    // Every file of ours (database, journal, logs) is the user's alone: 0600 files, 0700 folders.
    platform::keep_new_files_private();
    auto log_folder = log::install(options);
    if (!log_folder) return std::nullopt;
    if (auto closed = platform::ensure_private_folder(*log_folder); !closed)
        log::warn(log::kRoot, "pasta de log aberta a outros usuários", {{"error", closed.error().code}});
    return log_folder;
}

StoreOpening open_private_store(const std::filesystem::path& folder) {
    // Meetings and transcripts are the user's alone; a folder made before this rule is tightened.
    if (auto closed = platform::ensure_private_folder(folder); !closed)
        log::warn(log::kRoot, "pasta de dados aberta a outros usuários", {{"error", closed.error().code}});
    return open_store_explained(folder);
}

Result<void> setup(App& app, platform::Shell& shell) {
    set_global_app_handle(&app);
    auto folder = resolve_data_folder(app.settings());
    // Without an absolute folder the database, the logs and the instance lock would follow the
    // directory the program was started from: two starts could use two databases.
    if (!folder) return fail(storage_error_code(StorageError::open));
    auto store = open_private_store(*folder);
    if (!store) {
        // The shell prints the code; what to fix (the file and SQLite's reason) goes before it.
        std::fprintf(stderr, "%s\n", store.error().text().c_str());
        return fail(storage_error_code(StorageError::open));
    }
    app.manage(std::move(*store));
    if (app.background_work()) {
        limpeza::spawn_cleanup_thread(*folder);
        // Updates a crash cut short left beside the executable.
        updater::start_leftover_sweep(app);
    }
    register_states_after_store(app);
    if (shell.window_exists("main")) startup::install_main_window_handler(app);
    return {};
}

int run(std::unique_ptr<platform::Shell> shell) {
    // The program's own path, read before an update can replace the file: a restart runs the
    // program now at that path.
    platform::remember_own_executable();
    log::InstallOptions options;
    options.identifier = std::string(kIdentifier);
    options.filter_env = std::getenv("ZUB_LOG");
    options.no_color = std::getenv("NO_COLOR");
    options.appdata = std::getenv("APPDATA");
    options.home = std::getenv("HOME");
    auto account_home = account_home_folder();
    if (account_home) options.account_home = account_home->c_str();
    (void)start_private_logging(options);

    // The compiled-in configuration is assembled on a thread with a large stack.
    Settings settings;
    std::shared_ptr<const config::AppContext> context;
    bool assembled = run_on_big_stack([&] {
        settings = Settings::from_build();
        context = std::make_shared<const config::AppContext>(
            config::build_context(settings, config::EmbeddedFiles::compiled_in()));
    });
    if (!assembled) {
        log::flush();
        return 1;
    }

    App::Parts parts;
    parts.settings = std::move(settings);
    parts.events = shell->event_sink();
    parts.background = BackgroundWork::on;
    App app(std::move(parts));
    platform::Shell* shell_ptr = shell.get();
    set_main_window_shower(app, [shell_ptr] { shell_ptr->show_main_window(); });
    set_app_restarter(app, [shell_ptr] { shell_ptr->request_restart(); });

    platform::ShellHooks hooks;
    hooks.setup = [shell_ptr](App& a) { return setup(a, *shell_ptr); };
    hooks.on_page_load = [](App& a, std::string_view label, platform::LoadPhase phase) {
        if (label == "main" && phase == platform::LoadPhase::started) startup::stop_all_plugin_engines(a);
    };
    hooks.on_run_event = [](App& a, platform::RunEvent event) {
        if (event != platform::RunEvent::exit) return;
        startup::end_live_work_before_exit(a);
        startup::stop_all_plugin_engines(a);
    };
    hooks.on_second_instance = [](App& a) { show_main_window(a); };

    auto built = shell->build(app, std::move(context), std::move(hooks));
    if (!built) {
        log::error(log::kRoot, "falha ao iniciar o app", {{"error", built.error().code}});
        log::flush();
        return 1;
    }
    int status = shell->run_loop();
    // The log is the one thing written out at exit; nothing is joined.
    log::flush();
    std::_Exit(status);
}

}  // namespace zub

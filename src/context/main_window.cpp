/*
 * Keeps two callbacks per App, one to show the window and one to restart, each in a service with
 * its own mutex. Callers copy the callback under the lock and run it afterwards, so it may replace
 * itself without deadlock.
 */
#include "context/main_window.hpp"

#include <mutex>

#include "context/app.hpp"

namespace zub {
namespace {

struct MainWindowShower {
    std::mutex mutex;
    std::function<void()> show;
};

struct AppRestarter {
    std::mutex mutex;
    std::function<void()> restart;
};

}  // namespace

void show_main_window(App& app) {
    std::function<void()> show;
    {
        auto& shower = app.ensure<MainWindowShower>();
        std::lock_guard lock(shower.mutex);
        show = shower.show;
    }
    if (show) show();
}

void set_main_window_shower(App& app, std::function<void()> shower) {
    auto& slot = app.ensure<MainWindowShower>();
    std::lock_guard lock(slot.mutex);
    // An empty function detaches the callback, and show_main_window then does nothing.
    slot.show = std::move(shower);
}

bool restart_application(App& app) {
    std::function<void()> restart;
    {
        auto& slot = app.ensure<AppRestarter>();
        std::lock_guard lock(slot.mutex);
        restart = slot.restart;
    }
    if (!restart) return false;
    restart();
    // True means the restarter was called, not that the restart has finished.
    return true;
}

void set_app_restarter(App& app, std::function<void()> restarter) {
    auto& slot = app.ensure<AppRestarter>();
    std::lock_guard lock(slot.mutex);
    slot.restart = std::move(restarter);
}

}  // namespace zub

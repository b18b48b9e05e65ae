#include "context/main_window.hpp"

#include <mutex>

#include "context/app.hpp"

namespace zub {
namespace {

struct MainWindowShower {
    std::mutex mutex;
    std::function<void()> show;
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
    slot.show = std::move(shower);
}

}  // namespace zub

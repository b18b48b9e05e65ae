#pragma once
// The framework's images, menus and tray icons on GTK: resources the page creates and refers to by
// a resource id ("rid") until it closes them. Images are GdkPixbufs (at most 4096 pixels a side);
// menus are kept as a model and become a GtkMenu when popped up or attached to the tray; the tray
// icon is a StatusNotifierItem (libayatana-appindicator) and needs a watcher on the session bus
// ("tray_unavailable" without one). A menu item chosen sends "menu:action" {id}.
// Main (GTK) thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"

typedef struct _GtkWindow GtkWindow;

namespace zub::shell {

inline constexpr std::string_view kMenuActionEvent = "menu:action";
inline constexpr std::string_view kTrayUnavailable = "tray_unavailable";

class FrameworkResources {
public:
    /// `emit` sends an event to the listening windows; `window_of` finds a window by label.
    FrameworkResources(std::function<void(std::string_view, const nlohmann::json&)> emit,
                       std::function<GtkWindow*(std::string_view)> window_of);
    ~FrameworkResources();
    FrameworkResources(const FrameworkResources&) = delete;
    FrameworkResources& operator=(const FrameworkResources&) = delete;

    /// Runs an image, menu, resources or tray command; none for other commands.
    std::optional<Result<nlohmann::json>> run(std::string_view window, std::string_view command,
                                              const nlohmann::json& args);

    /// Chooses the item with this id as if the user had (tests of a menu on screen).
    bool activate_item(std::string_view id);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zub::shell

#pragma once
// The command bridge between a window's page and the core: the access decision of the window
// permissions, the application's own commands through the dispatcher, and the framework commands
// that the shell carries (event bus, application queries, window controls, restart).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "lib/error.hpp"
#include "lib/json/instances.hpp"

namespace zub {
class App;
namespace config {
struct AppContext;
}
}  // namespace zub

namespace zub::platform {

class WindowEventBus;

/// The scheme and origin under which the windows load the application's own pages.
inline constexpr std::string_view kInterfaceScheme = "zub";
inline constexpr std::string_view kInterfaceOrigin = "zub://localhost";

/// True when `url` is a page of the interface origin.
bool is_interface_page(std::string_view url);

/// One call from a page, as the webview delivered it.
struct PageCall {
    std::string window;           ///< label of the calling window (and webview)
    std::string page_url;         ///< the webview's address when the call arrived
    bool from_top_frame = false;  ///< the call carried the top frame's bridge token
    std::string command;
    std::string args_text = "{}";  ///< the arguments as JSON text (read strictly)
};

/// Framework commands that only the desktop shell can carry out (window controls, restart).
class NativeCommands {
public:
    virtual ~NativeCommands() = default;
    /// Runs a granted command on the main thread; none when this shell does not carry it.
    virtual std::optional<Result<nlohmann::json>> run(std::string_view window, std::string_view command,
                                                      const nlohmann::json& args) = 0;
};

class Bridge {
public:
    Bridge(App& app, std::shared_ptr<const config::AppContext> context, std::shared_ptr<WindowEventBus> bus,
           NativeCommands& native);

    /// Handles one call; main thread. `reply` runs exactly once, on the main thread (through
    /// App::post_to_main for answers that come from other threads). Refusals: "Command {} not
    /// allowed by ACL" (frames, outside pages, windows without the grant); "Command {} not found"
    /// (unknown names, framework commands this shell does not carry).
    void handle(PageCall call, Reply reply);

private:
    // A granted framework command: a body of the framework table, run on the main thread or as
    // a task; `answer` runs once.
    void run_framework(const PageCall& call, nlohmann::json args, Reply answer);

    App& app_;
    std::shared_ptr<const config::AppContext> context_;
    std::shared_ptr<WindowEventBus> bus_;
    NativeCommands& native_;
};

}  // namespace zub::platform

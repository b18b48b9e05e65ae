#pragma once
// The framework commands the bridge answers itself (beside the window controls the desktop shell
// carries): the event bus, application queries, paths, the updater and the framework's own
// desktop notifications. One table, looked up by the full command key ("plugin:path|join").
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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
class NativeCommands;

/// One framework call as a handler sees it.
struct FrameworkCall {
    App& app;
    const config::AppContext& context;
    WindowEventBus& bus;
    NativeCommands& native;
    std::string window;  ///< label of the calling window
    std::string name;    ///< the full key
    nlohmann::json args = nlohmann::json::object();
};

struct FrameworkCommand {
    std::string_view name;
    /// Runs on the main thread before the bridge answers.
    Result<nlohmann::json> (*sync)(FrameworkCall&) = nullptr;
    /// Runs as a task of the runtime; the bridge answers when it ends.
    boost::asio::awaitable<Result<Answer>> (*task)(App&) = nullptr;
};

/// Every command of the table, sorted by name.
std::span<const FrameworkCommand> framework_commands();
/// The command of that key; none when the table does not hold it.
const FrameworkCommand* find_framework_command(std::string_view name);

/// The fixed refusal of a command that only other systems carry:
/// "Command {name} is not supported on Linux".
std::string unsupported_on_linux_text(std::string_view name);

/// The event the framework's notifications send when the user acts on one: {id, action}
/// ("open" for a click on the body, else the action's id).
inline constexpr std::string_view kNotificationActionEvent = "notification:action";

}  // namespace zub::platform

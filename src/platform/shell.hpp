#pragma once
// The windowing and webview framework as the core sees it. The desktop implementation (GTK +
// WebKitGTK) lives in src/shell; the headless one serves tests, the driver and machines
// without a display.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace zub {
class App;
class EventSink;
namespace config {
struct AppContext;
}
}  // namespace zub

namespace zub::platform {

enum class LoadPhase { started, finished };
enum class RunEvent { ready, exit_requested, exit };

struct ShellHooks {
    /// Called once on the main thread when the loop is ready and "main" exists; an error ends
    /// the process (non-zero status, the error's text on standard error).
    std::function<Result<void>(App&)> setup;
    /// A webview starts or finishes loading a page.
    std::function<void(App&, std::string_view label, LoadPhase)> on_page_load;
    /// Every event of the loop.
    std::function<void(App&, RunEvent)> on_run_event;
    /// The program was started a second time.
    std::function<void(App&)> on_second_instance;
};

class Shell {
public:
    virtual ~Shell() = default;
    /// The event bus of this shell's windows (available before `build`).
    virtual std::shared_ptr<EventSink> event_sink() = 0;
    /// Builds the application from the compiled-in configuration (single-instance guard, the
    /// windows' scheme, permissions and bridge). A second start of the program hands over to the
    /// running one here and ends the process with status 0. Fails with the framework's error text.
    virtual Result<void> build(App& app, std::shared_ptr<const config::AppContext> context, ShellHooks hooks) = 0;
    /// Runs the event loop on the calling (main) thread; answers the exit status.
    virtual int run_loop() = 0;
    /// Asks the loop to end with `status`; any thread.
    virtual void request_exit(int status) = 0;
    /// Asks the loop to end and the program to start anew; any thread.
    virtual void request_restart() = 0;
    /// True when a window with this label exists; main thread.
    virtual bool window_exists(std::string_view label) = 0;
    /// Shows, un-minimises and focuses "main" when it exists; any thread; failures ignored.
    virtual void show_main_window() = 0;
};

/// A shell without windows: runs the setup hook and a task loop until exit is requested or the
/// process gets SIGINT/SIGTERM.
std::unique_ptr<Shell> make_headless_shell();

}  // namespace zub::platform

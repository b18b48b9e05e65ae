#pragma once
// The desktop shell in this process showing a page made of given files, for the tests and
// benchmarks that drive a real webview (under a private X server: open_private_display). Header
// only: the support library does not link GTK, and only programs linked with the shell include it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/app_config.hpp"
#include "context/app.hpp"
#include "lib/event_sink.hpp"
#include "platform/shell.hpp"
#include "shell/gtk_shell.hpp"
#include "support/embedded_table_builder.hpp"

namespace zub::test {

/// An empty page that loads the module script at `script` ("/assets/page.js"): the page's
/// content security policy may then refuse inline scripts.
inline std::string page_loading(const std::string& script) {
    return "<!doctype html><html><head><script type=\"module\" src=\"" + script +
           "\"></script></head><body></body></html>";
}

struct ShellPageOptions {
    std::vector<TableFile> files{};             ///< the page: "/index.html" and what it loads
    std::filesystem::path data_dir{};           ///< the App's data folder
    std::string csp{};                          ///< the pages' content security policy; empty: the build's
    bool allow_loopback_http = false;           ///< pages served on 127.0.0.1 over plain HTTP (viewer panes)
    std::shared_ptr<EventSink> events{};        ///< the App's events; none: the shell's bus, to the pages
    std::function<Result<void>(App&)> setup{};  ///< the shell's setup hook; none: nothing to set up
};

// The embedded table of the files, the shell and an App built on it. `built()` is the build's
// answer; the loop runs on the caller's thread (`shell().run_loop()`). They go in reverse order:
// the App first, then the shell, then the table.
class ShellPage {
public:
    explicit ShellPage(ShellPageOptions options)
        : table_(BuiltTable::build(std::move(options.files))),
          settings_(settings_of(options)),
          context_(context_of(settings_, *table_, options.csp)),
          shell_(zub::shell::make_gtk_shell()),
          app_(parts_of(settings_, options.events ? options.events : shell_->event_sink())),
          built_(build(std::move(options.setup))) {}
    ShellPage(const ShellPage&) = delete;
    ShellPage& operator=(const ShellPage&) = delete;

    platform::Shell& shell() { return *shell_; }
    App& app() { return app_; }
    const Result<void>& built() const { return built_; }

private:
    static Settings settings_of(const ShellPageOptions& options) {
        Settings settings = Settings::from_build();
        settings.data_dir = options.data_dir;
        settings.allow_loopback_http = options.allow_loopback_http;
        return settings;
    }
    static std::shared_ptr<const config::AppContext> context_of(const Settings& settings, const BuiltTable& table,
                                                                const std::string& csp) {
        auto context = config::build_context(settings, table.files());
        if (!csp.empty()) context.config.security.csp = csp;
        return std::make_shared<const config::AppContext>(std::move(context));
    }
    static App::Parts parts_of(const Settings& settings, std::shared_ptr<EventSink> events) {
        App::Parts parts;
        parts.settings = settings;
        parts.events = std::move(events);
        return parts;
    }
    Result<void> build(std::function<Result<void>(App&)> setup) {
        platform::ShellHooks hooks;
        hooks.setup = setup ? std::move(setup) : [](App&) -> Result<void> { return {}; };
        return shell_->build(app_, context_, std::move(hooks));
    }

    std::unique_ptr<BuiltTable> table_;
    Settings settings_;
    std::shared_ptr<const config::AppContext> context_;
    std::unique_ptr<platform::Shell> shell_;
    App app_;
    Result<void> built_;
};

}  // namespace zub::test

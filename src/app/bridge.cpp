/*
 * Takes a page's call, decides from its origin, window and command whether it may run, and routes
 * it to the application's dispatcher or to the framework table. Each outcome, refusals included,
 * leaves through one wrapped reply that hops to the main thread, so the code that produces a
 * result need not care which thread it is on.
 */
#include "app/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "app/framework_commands.hpp"
#include "commands/args.hpp"
#include "config/app_config.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/log.hpp"
#include "platform/window_events.hpp"

namespace zub::platform {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::platform::bridge";

}  // namespace

bool is_interface_page(std::string_view url) {
    if (!url.starts_with(kInterfaceOrigin)) return false;
    std::string_view rest = url.substr(kInterfaceOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Bridge::Bridge(App& app, std::shared_ptr<const config::AppContext> context, std::shared_ptr<WindowEventBus> bus,
               NativeCommands& native)
    : app_(app), context_(std::move(context)), bus_(std::move(bus)), native_(native) {}

void Bridge::handle(PageCall call, Reply reply) {
    App* app = &app_;
    // Captures the App pointer rather than the bridge, so a late answer does not touch this
    // object; the App itself must still be alive then.
    auto answer = [app, reply = std::move(reply)](Result<Answer> result) {
        app->post_to_main([reply, result = std::move(result)]() mutable { reply(std::move(result)); });
    };
    // A frame inside the page never holds the top frame's token: it is not the application's page.
    bool own_page = call.from_top_frame && is_interface_page(call.page_url);
    config::Access access = config::decide_access(
        context_->permissions,
        {.command = call.command, .window = call.window, .webview = call.window, .own_page = own_page});

    switch (access) {
        case config::Access::refused:
            answer(fail(config::not_allowed_text(call.command)));
            return;
        case config::Access::framework_command: {
            // Framework arguments are parsed before the command is looked up, so malformed text
            // gets the parse error even when the name has no body. Application commands receive
            // the raw text instead.
            auto args = read_call_args(call.command, call.args_text);
            if (!args) {
                answer(std::unexpected(std::move(args).error()));
                return;
            }
            run_framework(call, std::move(*args), std::move(answer));
            return;
        }
        case config::Access::app_command: {
            std::string name = call.command;
            log::debug(kTarget, "comando da página", {{"comando", name}, {"janela", call.window}});
            // `answer` is passed without a move because the false branch still needs it to report
            // the unknown name.
            if (!dispatch_command_text(app_, name, call.args_text, call.window, answer))
                answer(fail(command_not_found_text(name)));
            return;
        }
    }
}

void Bridge::run_framework(const PageCall& call, nlohmann::json args, Reply answer) {
    const FrameworkCommand* command = find_framework_command(call.command);
    if (command == nullptr) {
        // Granted, but no body in this program.
        answer(fail(command_not_found_text(call.command)));
        return;
    }
    // Arguments that are valid JSON but not an object, such as null or [1], become an empty
    // object, so a synchronous body can look up keys without checking the type first.
    FrameworkCall framework{app_,
                            *context_,
                            *bus_,
                            native_,
                            call.window,
                            call.command,
                            args.is_object() ? std::move(args) : nlohmann::json::object()};
    if (command->sync != nullptr) {
        auto result = command->sync(framework);
        answer(result ? Result<Answer>(Answer(std::move(*result))) : std::unexpected(std::move(result).error()));
        return;
    }
    // An exception that escapes the task arrives here as `error` and is turned into a plain
    // failure, so the page still gets its reply. `error` is tested first because `result` holds
    // nothing meaningful when it is set.
    boost::asio::co_spawn(app_.runtime(), command->task(app_),
                          [answer = std::move(answer)](std::exception_ptr error, Result<Answer> result) {
                              if (error) {
                                  answer(fail("interno"));
                                  return;
                              }
                              answer(std::move(result));
                          });
}

}  // namespace zub::platform

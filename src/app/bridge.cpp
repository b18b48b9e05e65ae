#include "app/bridge.hpp"

#include "commands/args.hpp"
#include "config/app_config.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/log.hpp"
#include "platform/window_events.hpp"

namespace zub::platform {
namespace {

constexpr std::string_view kTarget = "zub_desktop_lib::platform::bridge";

Result<std::string> event_name(const Args& args, std::string_view key) {
    auto name = args.required<std::string>(key);
    if (!name) return fail(name.error().code);
    if (!valid_event_name(*name))
        return fail(invalid_args_text(key, args.command(),
                                      "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    return *name;
}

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
    auto answer = [app, reply = std::move(reply)](Result<nlohmann::json> result) {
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
            auto args = read_call_args(call.command, call.args_text);
            answer(args ? run_framework(call, *args) : std::move(args));
            return;
        }
        case config::Access::app_command: {
            std::string name = call.command;
            log::debug(kTarget, "comando da página", {{"comando", name}, {"janela", call.window}});
            if (!dispatch_command_text(app_, name, call.args_text, call.window, answer))
                answer(fail(command_not_found_text(name)));
            return;
        }
    }
}

Result<nlohmann::json> Bridge::run_framework(const PageCall& call, const nlohmann::json& raw) {
    const std::string& name = call.command;
    const nlohmann::json object = raw.is_object() ? raw : nlohmann::json::object();
    Args args(app_, name, object, call.window);

    if (name == "plugin:event|listen") {
        auto event = ZUB_TRY(event_name(args, "event"));
        bus_->listen(call.window, event);
        return nlohmann::json(nullptr);
    }
    if (name == "plugin:event|unlisten") {
        auto event = ZUB_TRY(event_name(args, "event"));
        bus_->unlisten(call.window, event);
        return nlohmann::json(nullptr);
    }
    if (name == "plugin:event|emit") {
        auto event = ZUB_TRY(event_name(args, "event"));
        bus_->emit(event, object.value("payload", nlohmann::json(nullptr)));
        return nlohmann::json(nullptr);
    }
    if (name == "plugin:event|emit_to") {
        auto target = ZUB_TRY(args.required<std::string>("target"));
        auto event = ZUB_TRY(event_name(args, "event"));
        bus_->emit_to(target, event, object.value("payload", nlohmann::json(nullptr)));
        return nlohmann::json(nullptr);
    }
    if (name == "plugin:app|version") return nlohmann::json(context_->config.version);
    if (name == "plugin:app|name") return nlohmann::json(context_->package.name);
    if (name == "plugin:app|identifier") return nlohmann::json(context_->config.identifier);

    if (auto result = native_.run(call.window, name, object)) return std::move(*result);
    return fail(command_not_found_text(name));
}

}  // namespace zub::platform

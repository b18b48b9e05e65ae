/*
 * Answers the framework commands a page sends: events, application facts, paths, notifications,
 * updates and window controls. A binary search in one sorted table picks the handler; plain
 * handlers take a FrameworkCall and return JSON, while the updater entries are coroutines that
 * take only the App. Handlers read their arguments and pass the work on to the event bus, the path
 * helpers, the toast service or the native shell. Only notifications keep state here, one
 * FrameworkNotifications behind a mutex. The toast callbacks lock it too, so no toast is shown or
 * removed while it is held.
 */
#include "app/framework_commands.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "app/bridge.hpp"
#include "app/framework_path.hpp"
#include "commands/args.hpp"
#include "config/app_config.hpp"
#include "context/app.hpp"
#include "lib/json/record_reader.hpp"
#include "lib/log.hpp"
#include "notificacoes/toasts.hpp"
#include "platform/toasts.hpp"
#include "platform/window_events.hpp"
#include "updater/updater.hpp"

namespace zub::platform {
namespace {

using nlohmann::json;

constexpr std::string_view kNotificationTarget = "zub_desktop_lib::notificacoes::framework";
// The framework's notifications keep to a group of their own: never the core's toasts, never
// the core's answer queue.
constexpr std::string_view kNotificationGroup = "zub-framework";

// Passes the call's members without moving them, so a handler can still read call.args afterwards,
// as the emit handlers do for the payload.
Args args_of(FrameworkCall& call) {
    return Args(call.app, call.name, call.args, call.window);
}

// Checks the name before it can reach the bus, and names the faulty argument in the error. The
// text is returned by value, so it outlives the temporary Args that callers pass in.
Result<std::string> event_name(const Args& args, std::string_view key) {
    auto name = ZUB_TRY(args.required<std::string>(key));
    if (!valid_event_name(name))
        return fail(invalid_args_text(key, args.command(),
                                      "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    return name;
}

// ---- event ----

Result<json> event_listen(FrameworkCall& call) {
    auto event = ZUB_TRY(event_name(args_of(call), "event"));
    // The bus gets only the calling window and the event name. The answer is null, so the page
    // receives no listener number from here.
    call.bus.listen(call.window, event);
    return json(nullptr);
}

Result<json> event_unlisten(FrameworkCall& call) {
    auto event = ZUB_TRY(event_name(args_of(call), "event"));
    // The same pair of window and event name that event_listen passed says what to stop.
    call.bus.unlisten(call.window, event);
    return json(nullptr);
}

Result<json> event_emit(FrameworkCall& call) {
    auto event = ZUB_TRY(event_name(args_of(call), "event"));
    // A call without a payload still emits, with null in its place.
    call.bus.emit(event, call.args.value("payload", json(nullptr)));
    return json(nullptr);
}

Result<json> event_emit_to(FrameworkCall& call) {
    auto args = args_of(call);
    // The target is read before the event, so a call that lacks both is refused for the target.
    auto target = ZUB_TRY(args.required<std::string>("target"));
    auto event = ZUB_TRY(event_name(args, "event"));
    call.bus.emit_to(target, event, call.args.value("payload", json(nullptr)));
    return json(nullptr);
}

// ---- app ----

Result<json> app_version(FrameworkCall& call) {
    return json(call.context.config.version);
}
Result<json> app_name(FrameworkCall& call) {
    return json(call.context.package.name);
}
// The same identifier goes along when toasts are shown and removed below, so the two uses have to
// stay equal.
Result<json> app_identifier(FrameworkCall& call) {
    return json(call.context.config.identifier);
}
// Serves commands that have nothing to do here yet must succeed, such as create_channel and
// remove_listener. Their arguments are not checked.
Result<json> answer_null(FrameworkCall&) {
    return json(nullptr);
}
Result<json> answer_true(FrameworkCall&) {
    return json(true);
}
// Listeners of application events (reopen, theme) are kept by the page; this desktop sends none.
Result<json> app_register_listener(FrameworkCall& call) {
    // The value read is dropped; reading it only makes a call without its event fail.
    ZUB_TRY(args_of(call).required<std::string>("event"));
    return json(nullptr);
}

// ---- carried by the desktop shell (window controls, restart, the webview's version) ----

Result<json> shell_command(FrameworkCall& call) {
    // The shell's result is optional. When present it is passed on, success or error alike; when
    // empty, the page gets the same text as for an unknown command.
    if (auto result = call.native.run(call.window, call.name, call.args)) return std::move(*result);
    return fail(command_not_found_text(call.name));
}

// For names that are in the table but have no counterpart on this platform. The text differs from
// the one for an unknown command, so the page can tell the two apart.
Result<json> unsupported(FrameworkCall& call) {
    return fail(unsupported_on_linux_text(call.name));
}

// ---- path ----

Result<std::vector<std::string>> path_list(const Args& args) {
    return args.required<std::vector<std::string>>("paths");
}

Result<json> path_normalize(FrameworkCall& call) {
    return json(normalize_path(ZUB_TRY(args_of(call).required<std::string>("path"))));
}
Result<json> path_join(FrameworkCall& call) {
    return json(join_paths(ZUB_TRY(path_list(args_of(call)))));
}
Result<json> path_resolve(FrameworkCall& call) {
    auto parts = ZUB_TRY(path_list(args_of(call)));
    std::array<char, 4096> cwd{};
    // getcwd fails when the directory is gone or when its path and the closing null do not fit in
    // the 4096 bytes. The root then serves as the base.
    std::string here = ::getcwd(cwd.data(), cwd.size()) != nullptr ? std::string(cwd.data()) : "/";
    return json(resolve_paths(here, parts));
}
// Two different errors can come out of the nested reads: the inner one when the path argument
// cannot be read, the outer one when path_dirname refuses the path it was given.
Result<json> path_dirname_command(FrameworkCall& call) {
    return json(ZUB_TRY(path_dirname(ZUB_TRY(args_of(call).required<std::string>("path")))));
}
Result<json> path_extname_command(FrameworkCall& call) {
    return json(ZUB_TRY(path_extname(ZUB_TRY(args_of(call).required<std::string>("path")))));
}
Result<json> path_basename_command(FrameworkCall& call) {
    auto args = args_of(call);
    auto path = ZUB_TRY(args.required<std::string>("path"));
    auto ext = ZUB_TRY(args.optional<std::string>("ext"));
    return json(ZUB_TRY(path_basename(path, ext)));
}
Result<json> path_is_absolute_command(FrameworkCall& call) {
    return json(path_is_absolute(ZUB_TRY(args_of(call).required<std::string>("path"))));
}
Result<json> path_resolve_directory(FrameworkCall& call) {
    auto args = args_of(call);
    // The directory arrives as a number. resolve_base_directory judges it together with the
    // settings and the optional path, and its error goes back to the page.
    auto directory = ZUB_TRY(args.required<std::int64_t>("directory"));
    auto path = ZUB_TRY(args.optional<std::string>("path"));
    return json(ZUB_TRY(resolve_base_directory(call.app.settings(), directory, path)));
}

// ---- updater ----

boost::asio::awaitable<Result<Answer>> updater_check(App& app) {
    co_return co_await updater::check(app);
}
boost::asio::awaitable<Result<Answer>> updater_download(App& app) {
    co_return co_await updater::download(app);
}
boost::asio::awaitable<Result<Answer>> updater_install(App& app) {
    co_return co_await updater::install(app);
}
boost::asio::awaitable<Result<Answer>> updater_download_and_install(App& app) {
    co_return co_await updater::download_and_install(app);
}

// ---- notification ----

struct ActionButton {
    // Written into the toast as the button's arguments, separate from the title the user sees.
    std::string id;
    std::string title;
    // Reaches the toast through its button list only; the XML document built below does not carry
    // it.
    bool destructive = false;
};

struct ActiveNotice {
    std::int64_t id = 0;
    std::string title;
    // Empty and missing stay apart: an empty text is listed back as an empty text and a missing
    // one as null, though neither puts a second line on the toast.
    std::optional<std::string> body;
    // The key given to the toast service for this notice, kept so that it can be taken off the
    // screen later.
    std::string tag;
};

// The framework notifications of one App: registered action types and the notices on screen.
struct FrameworkNotifications {
    // Guards the members below. It is not recursive and the toast callbacks lock it as well, so it
    // has to be free whenever the toast service is called.
    std::mutex mutex;
    // Keyed by action type id. Each toast copies its buttons when it is built, so registering a
    // type again does not change notices already shown.
    std::map<std::string, std::vector<ActionButton>> action_types;
    // Ordered by id, which is also the order in which notification_get_active lists the notices.
    std::map<std::int64_t, ActiveNotice> active;
    // Moves on only when a notice comes without an integer id: the first such notice gets 1, the
    // next one 2.
    std::int64_t next_id = 1;
};

// Follows the availability of the toast service alone. Nobody is asked, so request_permission
// gives the same answer as check_permissions and permission_state.
std::string permission_text(App& app) {
    return app.toasts().available() ? "granted" : "denied";
}

Result<json> notification_permission_granted(FrameworkCall& call) {
    return json(call.app.toasts().available());
}
Result<json> notification_permission_state(FrameworkCall& call) {
    return json(permission_text(call.app));
}

// Reads one notification's options and shows it; answers its id.
Result<std::int64_t> show_notification(FrameworkCall& call, const json& options) {
    const std::string key = "options";
    // Checked first, because the lookups below expect an object.
    if (!options.is_object())
        return fail(invalid_args_text(key, call.name, zub::json::invalid_type(options, "struct NotificationData")));
    // A notice for later would need this program to keep running and remember it: refused
    // rather than answered as if it were scheduled.
    if (options.contains("schedule") && !options["schedule"].is_null())
        return fail(fmt::format("Scheduled notifications are not supported on Linux ({})", call.name));
    // A missing or null field gives an empty optional, a text gives its value, and any other type
    // is an error. A number as the title is therefore refused, not converted.
    auto read_text = [&](std::string_view field) -> Result<std::optional<std::string>> {
        auto it = options.find(field);
        if (it == options.end() || it->is_null()) return std::optional<std::string>();
        if (!it->is_string()) return fail(invalid_args_text(key, call.name, zub::json::invalid_type(*it, "a string")));
        return std::optional<std::string>(it->get<std::string>());
    };
    // A notice without a title is not an error; its first line is simply empty.
    auto title = ZUB_TRY(read_text("title")).value_or("");
    auto body = ZUB_TRY(read_text("body"));
    auto action_type = ZUB_TRY(read_text("actionTypeId"));
    bool silent = options.value("silent", false) == true;

    // The callbacks below look this state up again through the App, so they depend on ensure
    // giving back the same object.
    auto& notices = call.app.ensure<FrameworkNotifications>();
    std::int64_t id = 0;
    std::vector<ActionButton> buttons;
    {
        std::lock_guard lock(notices.mutex);
        auto given = options.find("id");
        // Only an integer counts as a given id. An id sent as the text "7" is passed over and the
        // counter supplies one instead.
        id = given != options.end() && given->is_number_integer() ? given->get<std::int64_t>() : notices.next_id++;
        if (action_type) {
            // An action type that was never registered leaves the list empty, and the notice is
            // shown without buttons. The copy lets the lock go before the toast is built.
            if (auto it = notices.action_types.find(*action_type); it != notices.action_types.end())
                buttons = it->second;
        }
    }
    // The toast carries its content twice, as separate fields and as an XML document. A change to
    // the lines, the buttons or the sound has to be made in both.
    Toast toast;
    // The tag is derived from the id, so id 7 gives n7. Two notices with the same id share a tag.
    toast.tag = "n" + std::to_string(id);
    toast.group = std::string(kNotificationGroup);
    toast.lines.push_back(title);
    // The title is pushed even when empty, so the body, if there is one, is the second line.
    if (body && !body->empty()) toast.lines.push_back(*body);
    toast.silent = silent;
    std::string actions;
    // Stops after five buttons: of seven registered, the first five go into the field list and the
    // document alike.
    for (std::size_t i = 0; i < buttons.size() && i < 5; ++i) {
        toast.buttons.push_back({buttons[i].id, buttons[i].title, buttons[i].destructive});
        actions += fmt::format(R"(<action content="{}" arguments="{}" activationType="foreground"/>)",
                               notificacoes::escape_toast_xml(buttons[i].title),
                               notificacoes::escape_toast_xml(buttons[i].id));
    }
    std::string text_lines;
    // Escaped because the text comes from the page: a title such as A < B would otherwise break
    // the XML.
    for (const auto& line : toast.lines) text_lines += "<text>" + notificacoes::escape_toast_xml(line) + "</text>";
    // The launch value matches the action that on_activated reports when it gets no arguments. The
    // actions and audio elements are left out when there are no buttons and when the notice is not
    // silent.
    toast.document = fmt::format(
        R"(<toast launch="open"><visual><binding template="ToastGeneric">{}</binding></visual>{}{}</toast>)",
        text_lines, actions.empty() ? "" : "<actions>" + actions + "</actions>",
        silent ? R"(<audio silent="true"/>)" : "");
    // The callbacks run after this function has returned, so they capture the App and its sink as
    // pointers rather than the call, which may be gone by then. The App has to outlive them.
    App* app = &call.app;
    EventSink* events = &call.app.events();
    toast.on_activated = [app, events, id](std::optional<std::string> arguments) {
        // Emitted before the lock is taken, so whatever the sink runs can use the notification
        // state without blocking on this thread's own lock.
        events->emit(kNotificationActionEvent, {{"id", id}, {"action", arguments.value_or("open")}});
        std::lock_guard lock(app->ensure<FrameworkNotifications>().mutex);
        app->ensure<FrameworkNotifications>().active.erase(id);
    };
    // The reason is ignored: however the notice was dismissed, it leaves the active list. Erasing
    // an id that is already gone does nothing.
    toast.on_dismissed = [app, id](std::optional<ToastDismissal>) {
        auto& n = app->ensure<FrameworkNotifications>();
        std::lock_guard lock(n.mutex);
        n.active.erase(id);
    };
    // Copied because the toast itself is moved into show.
    std::string tag = toast.tag;
    // No lock is held here. If the service ran a callback on this thread before returning, the
    // callback would wait forever for a mutex its own thread held.
    if (auto shown = call.app.toasts().show(call.context.config.identifier, std::move(toast)); !shown) {
        log::warn(kNotificationTarget, "o aviso do framework não saiu", {{"error", shown.error().code}});
        return fail(shown.error().code);
    }
    // Recorded only after show succeeded, so a notice that failed never appears as active. An
    // entry with the same id is replaced.
    std::lock_guard lock(notices.mutex);
    notices.active[id] = ActiveNotice{id, title, body, tag};
    return id;
}

Result<json> notification_notify(FrameworkCall& call) {
    // Looked up in the raw arguments, since show_notification checks the shape of the options
    // itself.
    auto options = call.args.find("options");
    if (options == call.args.end())
        return fail(invalid_args_text("options", call.name, "command " + call.name + " missing required key options"));
    // The id is dropped and the page gets null. A page that wants to remove the notice later has
    // to send its own id or ask for the active ones.
    ZUB_TRY(show_notification(call, *options));
    return json(nullptr);
}

Result<json> notification_batch(FrameworkCall& call) {
    auto list = ZUB_TRY(args_of(call).required<std::vector<json>>("notifications"));
    // Notices are shown one by one and the first refusal ends the call. If the second of three
    // fails, the first stays on screen and the third is not tried.
    for (const auto& options : list) ZUB_TRY(show_notification(call, options));
    return json(nullptr);
}

// Nothing is ever pending (scheduling is refused), so there is nothing to cancel.
Result<json> notification_cancel(FrameworkCall& call) {
    // The list is still read, so a malformed one fails, while a well-formed one succeeds without
    // effect.
    ZUB_TRY(args_of(call).required<std::vector<std::int64_t>>("notifications"));
    return json(nullptr);
}

Result<json> notification_get_pending(FrameworkCall&) {
    return json::array();
}

Result<json> notification_get_active(FrameworkCall& call) {
    auto& notices = call.app.ensure<FrameworkNotifications>();
    // Held for the whole loop, because a toast callback may erase entries from another thread
    // meanwhile.
    std::lock_guard lock(notices.mutex);
    json out = json::array();
    for (const auto& [id, n] : notices.active)
        out.push_back({{"id", id}, {"title", n.title}, {"body", n.body ? json(*n.body) : json(nullptr)}});
    return out;
}

Result<json> notification_remove_active(FrameworkCall& call) {
    auto list = ZUB_TRY(args_of(call).required<std::vector<json>>("notifications"));
    auto& notices = call.app.ensure<FrameworkNotifications>();
    // Filled under the lock and used after it, so that the toast service is not called with the
    // mutex held.
    std::vector<std::string> tags;
    {
        std::lock_guard lock(notices.mutex);
        for (const auto& item : list) {
            // An item may be an object with an id or the bare id: {"id":7} and 7 mean the same
            // notice.
            const json* id = item.is_object() && item.contains("id") ? &item["id"] : &item;
            if (!id->is_number_integer())
                return fail(invalid_args_text("notifications", call.name, zub::json::invalid_type(*id, "i32")));
            auto it = notices.active.find(id->get<std::int64_t>());
            // An id that is not active is skipped without an error. That covers a notice the user
            // has just dismissed and an id listed twice, which is already erased the second time.
            if (it == notices.active.end()) continue;
            tags.push_back(it->second.tag);
            notices.active.erase(it);
        }
    }
    for (const auto& tag : tags) {
        // The entries have already left the active list, so a failure here is only logged and the
        // page still gets null. The group keeps the removal to the framework's own notices.
        if (auto removed = call.app.toasts().remove(call.context.config.identifier, tag, kNotificationGroup); !removed)
            log::debug(kNotificationTarget, "o aviso do framework não saiu da tela", {{"error", removed.error().code}});
    }
    return json(nullptr);
}

Result<json> notification_register_action_types(FrameworkCall& call) {
    auto types = ZUB_TRY(args_of(call).required<std::vector<json>>("types"));
    // Collected apart from the shared state, so an error in any type leaves the registered types
    // as they were.
    std::map<std::string, std::vector<ActionButton>> read;
    for (const auto& type : types) {
        auto r = zub::json::RecordReader::object(type, "ActionType");
        auto id = r.required<std::string>("id");
        auto actions = r.required<std::vector<json>>("actions");
        std::vector<ActionButton> buttons;
        for (const auto& action : actions) {
            auto a = zub::json::RecordReader::object(action, "Action");
            ActionButton b;
            b.id = a.required<std::string>("id");
            b.title = a.required<std::string>("title");
            b.destructive = a.flag("destructive", false);
            // The reader is asked once, after all the fields of a button have been read. The check
            // comes before the button is added, so a half-read one never enters the list.
            if (!a.ok()) return fail(invalid_args_text("types", call.name, a.finish(0).error()));
            buttons.push_back(std::move(b));
        }
        // Comes after the loop over the actions; a fault inside an action is therefore reported
        // before one in the type that holds it.
        if (!r.ok()) return fail(invalid_args_text("types", call.name, r.finish(0).error()));
        // When one call gives the same type id twice, the later entry wins.
        read[id] = std::move(buttons);
    }
    auto& notices = call.app.ensure<FrameworkNotifications>();
    std::lock_guard lock(notices.mutex);
    // Merges instead of replacing the whole map: types from earlier calls stay unless this call
    // names them again.
    for (auto& [id, buttons] : read) notices.action_types[id] = std::move(buttons);
    return json(nullptr);
}

// create_channel succeeds without storing anything, so the list has nothing to show.
Result<json> notification_list_channels(FrameworkCall&) {
    return json::array();
}

// The table, sorted by name (checked by a test).
constexpr FrameworkCommand kCommands[] = {
    {"plugin:app|bundle_type", answer_null},
    {"plugin:app|framework_version", shell_command},
    {"plugin:app|identifier", app_identifier},
    {"plugin:app|name", app_name},
    {"plugin:app|register_listener", app_register_listener},
    {"plugin:app|remove_listener", answer_null},
    {"plugin:app|supports_multiple_windows", answer_true},
    {"plugin:app|version", app_version},
    {"plugin:event|emit", event_emit},
    {"plugin:event|emit_to", event_emit_to},
    {"plugin:event|listen", event_listen},
    {"plugin:event|unlisten", event_unlisten},
    {"plugin:image|from_bytes", shell_command},
    {"plugin:image|from_path", shell_command},
    {"plugin:image|new", shell_command},
    {"plugin:image|rgba", shell_command},
    {"plugin:image|size", shell_command},
    {"plugin:menu|append", shell_command},
    {"plugin:menu|create_default", shell_command},
    {"plugin:menu|get", shell_command},
    {"plugin:menu|insert", shell_command},
    {"plugin:menu|is_checked", shell_command},
    {"plugin:menu|is_enabled", shell_command},
    {"plugin:menu|items", shell_command},
    {"plugin:menu|new", shell_command},
    {"plugin:menu|popup", shell_command},
    {"plugin:menu|prepend", shell_command},
    {"plugin:menu|remove", shell_command},
    {"plugin:menu|remove_at", shell_command},
    {"plugin:menu|set_accelerator", shell_command},
    {"plugin:menu|set_as_app_menu", unsupported},
    {"plugin:menu|set_as_help_menu_for_nsapp", unsupported},
    {"plugin:menu|set_as_window_menu", unsupported},
    {"plugin:menu|set_as_windows_menu_for_nsapp", unsupported},
    {"plugin:menu|set_checked", shell_command},
    {"plugin:menu|set_enabled", shell_command},
    {"plugin:menu|set_icon", shell_command},
    {"plugin:menu|set_text", shell_command},
    {"plugin:menu|text", shell_command},
    {"plugin:notification|batch", notification_batch},
    {"plugin:notification|cancel", notification_cancel},
    {"plugin:notification|check_permissions", notification_permission_state},
    {"plugin:notification|create_channel", answer_null},
    {"plugin:notification|delete_channel", answer_null},
    {"plugin:notification|get_active", notification_get_active},
    {"plugin:notification|get_pending", notification_get_pending},
    {"plugin:notification|is_permission_granted", notification_permission_granted},
    {"plugin:notification|list_channels", notification_list_channels},
    {"plugin:notification|notify", notification_notify},
    {"plugin:notification|permission_state", notification_permission_state},
    {"plugin:notification|register_action_types", notification_register_action_types},
    {"plugin:notification|register_listener", answer_null},
    {"plugin:notification|remove_active", notification_remove_active},
    {"plugin:notification|request_permission", notification_permission_state},
    {"plugin:notification|show", notification_notify},
    {"plugin:path|basename", path_basename_command},
    {"plugin:path|dirname", path_dirname_command},
    {"plugin:path|extname", path_extname_command},
    {"plugin:path|is_absolute", path_is_absolute_command},
    {"plugin:path|join", path_join},
    {"plugin:path|normalize", path_normalize},
    {"plugin:path|resolve", path_resolve},
    {"plugin:path|resolve_directory", path_resolve_directory},
    {"plugin:process|restart", shell_command},
    {"plugin:resources|close", shell_command},
    {"plugin:tray|get_by_id", shell_command},
    {"plugin:tray|new", shell_command},
    {"plugin:tray|remove_by_id", shell_command},
    {"plugin:tray|set_icon", shell_command},
    {"plugin:tray|set_icon_as_template", shell_command},
    {"plugin:tray|set_icon_with_as_template", shell_command},
    {"plugin:tray|set_menu", shell_command},
    {"plugin:tray|set_show_menu_on_left_click", shell_command},
    {"plugin:tray|set_temp_dir_path", shell_command},
    {"plugin:tray|set_title", shell_command},
    {"plugin:tray|set_tooltip", shell_command},
    {"plugin:tray|set_visible", shell_command},
    {"plugin:updater|check", nullptr, updater_check},
    {"plugin:updater|download", nullptr, updater_download},
    {"plugin:updater|download_and_install", nullptr, updater_download_and_install},
    {"plugin:updater|install", nullptr, updater_install},
    {"plugin:webview|get_all_webviews", shell_command},
    {"plugin:webview|internal_toggle_devtools", shell_command},
    {"plugin:webview|set_webview_zoom", shell_command},
    {"plugin:webview|webview_position", shell_command},
    {"plugin:webview|webview_size", shell_command},
    {"plugin:window|activity_name", unsupported},
    {"plugin:window|available_monitors", shell_command},
    {"plugin:window|close", shell_command},
    {"plugin:window|current_monitor", shell_command},
    {"plugin:window|cursor_position", shell_command},
    {"plugin:window|get_all_windows", shell_command},
    {"plugin:window|inner_position", shell_command},
    {"plugin:window|inner_size", shell_command},
    {"plugin:window|internal_toggle_maximize", shell_command},
    {"plugin:window|is_always_on_top", shell_command},
    {"plugin:window|is_closable", shell_command},
    {"plugin:window|is_decorated", shell_command},
    {"plugin:window|is_enabled", shell_command},
    {"plugin:window|is_focused", shell_command},
    {"plugin:window|is_fullscreen", shell_command},
    {"plugin:window|is_maximizable", shell_command},
    {"plugin:window|is_maximized", shell_command},
    {"plugin:window|is_minimizable", shell_command},
    {"plugin:window|is_minimized", shell_command},
    {"plugin:window|is_resizable", shell_command},
    {"plugin:window|is_visible", shell_command},
    {"plugin:window|minimize", shell_command},
    {"plugin:window|monitor_from_point", shell_command},
    {"plugin:window|outer_position", shell_command},
    {"plugin:window|outer_size", shell_command},
    {"plugin:window|primary_monitor", shell_command},
    {"plugin:window|scale_factor", shell_command},
    {"plugin:window|scene_identifier", unsupported},
    {"plugin:window|start_dragging", shell_command},
    {"plugin:window|theme", shell_command},
    {"plugin:window|title", shell_command},
    {"plugin:window|toggle_maximize", shell_command},
};

}  // namespace

// The span views the static table itself, including the names that only answer that they are not
// supported.
std::span<const FrameworkCommand> framework_commands() {
    return kCommands;
}

const FrameworkCommand* find_framework_command(std::string_view name) {
    // Binary search, which relies on the table being in ascending byte order. An entry put in the
    // wrong place could be missed although it is there.
    auto it = std::lower_bound(std::begin(kCommands), std::end(kCommands), name,
                               [](const FrameworkCommand& c, std::string_view n) { return c.name < n; });
    // lower_bound gives the first name not less than the one sought, which need not be equal:
    // plugin:app|nam lands on plugin:app|name and is refused here. The end test comes first, since
    // a name after the last entry leaves nothing to compare.
    if (it == std::end(kCommands) || it->name != name) return nullptr;
    return &*it;
}

std::string unsupported_on_linux_text(std::string_view name) {
    return fmt::format("Command {} is not supported on Linux", name);
}

}  // namespace zub::platform

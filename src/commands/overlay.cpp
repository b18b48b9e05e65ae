/*
 * Answers the interface's commands for the floating windows and the recording widget. The window
 * handlers read their argument, if they take one, and pass it with the app to the overlay function
 * of the same name. The widget's on/off choice lives both in the stored settings and in the
 * watcher's flag: buddy_set_enabled writes the two in that order, and buddy_enabled reads only the
 * flag.
 */
#include "commands/overlay.hpp"

#include "context/open_room.hpp"
#include "context/states.hpp"
#include "overlay/floating_windows.hpp"
#include "platform/windows.hpp"
#include "storage/settings_store.hpp"
#include "storage/store.hpp"

namespace zub::commands {

using nlohmann::json;

Result<json> invite_accept(const Args& args) {
    auto meeting_id = ZUB_TRY(args.required<std::string>("meetingId"));
    overlay::invite_accept(args.app(), meeting_id);
    return json(nullptr);
}

Result<json> invite_size(const Args& args) {
    auto height = ZUB_TRY(args.required<double>("height"));
    overlay::invite_size(args.app(), height);
    return json(nullptr);
}

Result<json> copilot_toasts_size(const Args& args) {
    auto height = ZUB_TRY(args.required<double>("height"));
    overlay::copilot_toasts_size(args.app(), height);
    return json(nullptr);
}

Result<json> overlay_restore(const Args& args) {
    overlay::overlay_restore(args.app());
    return json(nullptr);
}

Result<json> buddy_recording(const Args& args) {
    (void)ZUB_TRY(args.state<Live>());
    return json(recording_now(args.app()));
}

Result<json> buddy_cursor(const Args& args) {
    auto& w = args.app().windows();
    if (!w.exists(overlay::kBuddy)) return json(nullptr);
    auto visible = w.is_visible(overlay::kBuddy);
    if (!visible || !*visible) return json(nullptr);
    auto cursor = w.cursor_position();
    if (!cursor) return json(nullptr);
    auto position = w.outer_position(overlay::kBuddy);
    if (!position) return json(nullptr);
    auto scale = w.scale_factor(overlay::kBuddy);
    if (!scale) return json(nullptr);
    // Any check above that fails answers null, not an error. The scale goes in with both positions
    // because the answer is in logical pixels.
    auto [x, y] = overlay::cursor_on_avatar(*cursor, *position, *scale);
    return json::array({x, y});
}

Result<json> buddy_set_enabled(const Args& args) {
    auto watcher = ZUB_TRY(args.state<Watcher>());
    auto store = ZUB_TRY(args.state<Store>());
    auto enabled = ZUB_TRY(args.required<bool>("enabled"));
    // Storage goes first because its failure returns before the flag or the windows are touched.
    auto stored = set_setting(*store, overlay::kBuddySetting, enabled ? "1" : "0");
    if (!stored) return fail(storage_error_code(stored.error()));
    watcher->ligado.exchange(enabled);
    overlay::refresh_floating_windows(args.app());
    return json(nullptr);
}

Result<json> buddy_enabled(const Args& args) {
    auto watcher = ZUB_TRY(args.state<Watcher>());
    return json(watcher->ligado.load());
}

}  // namespace zub::commands

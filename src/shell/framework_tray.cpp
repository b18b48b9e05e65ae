// The framework's tray icon: a StatusNotifierItem (libayatana-appindicator) that needs a watcher
// on the session bus ("tray_unavailable" without one); its icon is written to a PNG file.
#include "shell/framework_resources_impl.hpp"

#include <unistd.h>

#include <fmt/format.h>

namespace zub::shell {
namespace {

// Is there a StatusNotifierWatcher (a tray host) on the session bus?
bool tray_host_present() {
    // GLib needs the error pointer to be null before each call that may set it. The second call
    // below can reuse it because it is reached only when the first one succeeded.
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        return false;
    }
    // The question goes to the bus daemon itself, so asking does not start a watcher. The call
    // blocks its thread for at most 2000 ms, and a timeout counts as no host.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        if (error != nullptr) g_error_free(error);
        return false;
    }
    // The "b" format writes a whole gboolean, which is an int, so a C++ bool would be too small to
    // receive it.
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace

// The old file and its recorded path go first, so `icon_file` is either empty or names the file
// written by the last successful call.
Result<void> FrameworkResources::Impl::set_tray_icon(Tray& tray, std::optional<std::uint32_t> image_rid) {
    std::error_code ignored;
    if (!tray.icon_file.empty()) std::filesystem::remove(tray.icon_file, ignored);
    tray.icon_file.clear();
    if (!image_rid) {
        app_indicator_set_icon_full(tray.indicator, "application-x-executable", "");
        return {};
    }
    auto* image = ZUB_TRY(get<Image>(*image_rid));
    // The indicator takes a file: the image is written as PNG into the tray's folder.
    std::filesystem::path folder = tray.temp_dir;
    if (folder.empty()) {
        const char* runtime = g_get_user_runtime_dir();
        folder = runtime != nullptr ? runtime : g_get_tmp_dir();
    }
    // The process id keeps processes that share a folder apart, and the serial gives each icon a
    // new path. With pid 4242 and `icon_serial` at 4, the file is zub-tray-4242-5.png. The
    // indicator announces an icon only when its name differs, so rewriting one path would leave
    // the old picture showing.
    auto file = folder / fmt::format("zub-tray-{}-{}.png", ::getpid(), ++icon_serial);
    if (!gdk_pixbuf_save(image->pixbuf, file.c_str(), "png", nullptr, nullptr))
        return fail("the tray icon could not be written");
    tray.icon_file = file;
    app_indicator_set_icon_full(tray.indicator, file.c_str(), "");
    return {};
}

// Null swaps in an empty menu rather than none. Otherwise only the first array element is read:
// [7, "main"] selects resource 7.
Result<void> FrameworkResources::Impl::set_tray_menu(Tray& tray, const json& menu) {
    if (menu.is_null()) {
        tray.menu.reset();
        app_indicator_set_menu(tray.indicator, GTK_MENU(gtk_menu_new()));
        return {};
    }
    if (!menu.is_array() || menu.empty() || !menu[0].is_number_integer()) return fail("invalid args `menu`");
    std::uint32_t rid = menu[0].get<std::uint32_t>();
    // Looked up only as a check: a rid that is no menu must fail before the tray is changed.
    ZUB_TRY(get<MenuNode>(rid));
    tray.menu = rid;
    GtkWidget* built = build_gtk_menu(rid);
    // GTK widgets start hidden, so the items have to be shown or the menu would come up without
    // them.
    gtk_widget_show_all(built);
    app_indicator_set_menu(tray.indicator, GTK_MENU(built));
    return {};
}

std::optional<std::uint32_t> FrameworkResources::Impl::tray_by_id(std::string_view id) {
    for (auto& [rid, r] : resources)
        if (auto* t = std::get_if<Tray>(&r); t != nullptr && t->id == id) return rid;
    return std::nullopt;
}

Result<json> FrameworkResources::Impl::tray(std::string_view op, const json& args) {
    if (op == "new") {
        json options = args.value("options", json::object());
        if (!tray_host_present()) return fail(kTrayUnavailable);
        Tray t;
        t.id = options.value("id", std::string());
        if (auto p = options.find("tempDirPath"); p != options.end() && p->is_string())
            t.temp_dir = p->get<std::string>();
        // Read ahead only to form a default id, so rid 5 gives "zub-tray-5"; the rid that counts
        // is the one `add` returns.
        std::uint32_t rid = next_rid;
        if (t.id.empty()) t.id = fmt::format("zub-tray-{}", rid);
        // Generated ids are checked too, because a caller may already have taken that name.
        if (tray_by_id(t.id)) return fail("a tray icon with this id exists");
        t.indicator =
            app_indicator_new(t.id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        rid = add(std::move(t));
        Tray& stored = std::get<Tray>(resources[rid]);
        // An indicator without a menu is not shown by its hosts.
        app_indicator_set_menu(stored.indicator, GTK_MENU(gtk_menu_new()));
        if (auto icon = options.find("icon"); icon != options.end() && icon->is_number_integer()) {
            if (auto set = set_tray_icon(stored, icon->get<std::uint32_t>()); !set) return std::unexpected(set.error());
        }
        if (auto menu = options.find("menu"); menu != options.end())
            if (auto set = set_tray_menu(std::get<Tray>(resources[rid]), *menu); !set)
                return std::unexpected(set.error());
        if (auto title = options.find("title"); title != options.end() && title->is_string())
            app_indicator_set_label(stored.indicator, title->get<std::string>().c_str(), "");
        // An indicator starts passive. Activating it last lets it appear with its menu, icon and
        // label already set.
        app_indicator_set_status(stored.indicator, APP_INDICATOR_STATUS_ACTIVE);
        return json::array({rid, stored.id});
    }
    if (op == "get_by_id") {
        auto found = tray_by_id(ZUB_TRY(read_text(args, "id")));
        return found ? json(*found) : json(nullptr);
    }
    if (op == "remove_by_id") {
        // `release` needs the entry still in the table, so erasing comes second. An unknown id is
        // no error and also answers null.
        if (auto found = tray_by_id(ZUB_TRY(read_text(args, "id")))) {
            release(resources[*found]);
            resources.erase(*found);
        }
        return json(nullptr);
    }
    // The operations from here on act on an existing tray, so a bad rid is reported before an
    // unknown operation name.
    Tray* t = ZUB_TRY(get<Tray>(ZUB_TRY(read_rid(args))));
    if (op == "set_icon") {
        // A missing or null icon leaves `image` empty, which brings back the stock themed icon.
        auto icon = args.find("icon");
        std::optional<std::uint32_t> image;
        if (icon != args.end() && !icon->is_null()) image = ZUB_TRY(read_rid(args, "icon"));
        ZUB_TRY_VOID(set_tray_icon(*t, image));
        return json(nullptr);
    }
    if (op == "set_menu") {
        ZUB_TRY_VOID(set_tray_menu(*t, args.value("menu", json(nullptr))));
        return json(nullptr);
    }
    if (op == "set_title") {
        auto title = args.find("title");
        std::string text = title != args.end() && title->is_string() ? title->get<std::string>() : "";
        app_indicator_set_label(t->indicator, text.c_str(), "");
        return json(nullptr);
    }
    if (op == "set_visible") {
        bool visible = ZUB_TRY(read_flag(args, "visible"));
        // Passive only hides the icon: the tray keeps its rid, menu and file, and can be shown
        // again.
        app_indicator_set_status(t->indicator, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
        return json(nullptr);
    }
    if (op == "set_temp_dir_path") {
        auto path = args.find("path");
        // This takes effect at the next icon write; the current file stays where it is. Anything
        // but a string empties the path, which selects the user's runtime folder again.
        t->temp_dir = path != args.end() && path->is_string() ? path->get<std::string>() : std::string();
        return json(nullptr);
    }
    // Tooltips, template icons and the left-click menu have no StatusNotifierItem form here.
    if (op == "set_tooltip" || op == "set_icon_as_template" || op == "set_icon_with_as_template" ||
        op == "set_show_menu_on_left_click")
        return json(nullptr);
    return fail(fmt::format("Command plugin:tray|{} not found", op));
}

}  // namespace zub::shell

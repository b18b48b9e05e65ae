/*
 * Keeps images, menu items and tray icons in one table under numeric resource ids and carries out
 * the text commands that make, read, change and close them. FrameworkResources::run picks the
 * group by the command's prefix, the group's method checks the JSON arguments, and the answer is
 * JSON or an error text. Menus exist as plain nodes that refer to each other by id; GTK widgets
 * are built from them when a menu pops up or is given to a tray. A chosen item comes back through
 * item_chosen, which calls emit. Nothing here locks, and GTK wants its calls on the main thread.
 */
#include "platform/gtk/framework_resources.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace zub::platform {
namespace {

using nlohmann::json;

constexpr int kLargestSide = 4096;
constexpr std::string_view kImage = "plugin:image|";
constexpr std::string_view kMenu = "plugin:menu|";
constexpr std::string_view kTray = "plugin:tray|";
constexpr std::string_view kResources = "plugin:resources|";

// Holds one reference to the pixbuf, which Impl::release drops. The struct has no destructor, so
// erasing an entry without releasing it first would leak the pixels.
struct Image {
    GdkPixbuf* pixbuf = nullptr;
};

struct MenuNode {
    std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
    // What a choice is reported under. Nodes may share an id: item_chosen flips every "Check" node
    // that carries it.
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    std::optional<std::uint32_t> icon;
    // Resource ids of the children in display order. They refer and do not own: closing a menu
    // leaves its children in the table, and one item may stand in several menus.
    std::vector<std::uint32_t> items;
};

// Like Image, it frees nothing by itself: Impl::release hides the indicator, drops its reference
// and deletes the icon file.
struct Tray {
    std::string id;
    AppIndicator* indicator = nullptr;
    std::optional<std::uint32_t> menu;
    // Where icon files are written; empty means the user's runtime folder.
    std::filesystem::path temp_dir;
    // The PNG the indicator currently shows, by full path; empty while it shows the theme icon.
    // Keeping the full path lets the file be deleted even after temp_dir has changed.
    std::filesystem::path icon_file;
};

using Resource = std::variant<Image, MenuNode, Tray>;

Result<std::uint32_t> read_rid(const json& args, std::string_view key = "rid") {
    // On arguments that are not an object, find gives end(), so they read like a missing key.
    auto it = args.find(key);
    // The range is tested in 64 bits before narrowing: -1 would otherwise turn into 4294967295 and
    // 4294967296 into 0, both of which look like ids.
    if (it == args.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 ||
        it->get<std::int64_t>() > std::int64_t{UINT32_MAX})
        return fail(fmt::format("invalid args `{}`: expected a resource id", key));
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
}

Result<std::string> read_text(const json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return fail(fmt::format("invalid args `{}`: expected a string", key));
    return it->get<std::string>();
}

Result<bool> read_flag(const json& args, std::string_view key) {
    auto it = args.find(key);
    // Only a JSON boolean passes; 0, 1 and "true" are refused.
    if (it == args.end() || !it->is_boolean()) return fail(fmt::format("invalid args `{}`: expected a boolean", key));
    return it->get<bool>();
}

Result<std::vector<std::uint8_t>> read_bytes(const json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return fail(fmt::format("invalid args `{}`: expected bytes", key));
    std::vector<std::uint8_t> out;
    out.reserve(it->size());
    for (const auto& b : *it) {
        // One bad element refuses the whole array: 255 passes, while 256, -1 and 1.5 do not. An
        // empty array gives an empty vector.
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
            return fail(fmt::format("invalid args `{}`: expected bytes", key));
        out.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return out;
}

// The kinds build_gtk_menu can draw; "MenuItem" and "Icon" share its plain label branch. A kind
// added here without a branch there would be drawn as a plain label too.
bool is_menu_kind(std::string_view kind) {
    return kind == "Menu" || kind == "Submenu" || kind == "MenuItem" || kind == "Check" || kind == "Icon" ||
           kind == "Predefined";
}

// Is there a StatusNotifierWatcher (a tray host) on the session bus?
bool tray_host_present() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        if (error != nullptr) g_error_free(error);
        return false;
    }
    // A synchronous call: the caller's thread waits for up to 2000 ms. The call takes over the
    // floating argument variant, so only the reply needs an unref. A bus that cannot be reached or
    // does not answer counts as no tray host.
    GVariant* reply =
        g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                    G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    g_object_unref(bus);
    if (reply == nullptr) {
        if (error != nullptr) g_error_free(error);
        return false;
    }
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

}  // namespace

struct FrameworkResources::Impl {
    std::function<void(std::string_view, const json&)> emit;
    std::function<GtkWindow*(std::string_view)> window_of;
    std::map<std::uint32_t, Resource> resources;
    // Ids count up from 1 and closing an entry does not give its id back, so a stale id does not
    // soon point at something else.
    std::uint32_t next_rid = 1;
    // Counts the icon files written, so that every new icon gets a file name of its own.
    std::uint64_t icon_serial = 0;

    ~Impl() {
        for (auto& [rid, r] : resources) release(r);
    }

    // Frees what an entry holds outside the table; menu nodes hold nothing of that kind. It leaves
    // the old pointers in place, so call it once for an entry and erase the entry right after.
    static void release(Resource& r) {
        if (auto* image = std::get_if<Image>(&r)) g_object_unref(image->pixbuf);
        if (auto* tray = std::get_if<Tray>(&r)) {
            if (tray->indicator != nullptr) {
                // Passive status takes the icon out of the tray before the reference goes.
                app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
                g_object_unref(tray->indicator);
            }
            // The error_code form of remove does not throw when the file is already gone; release
            // also runs in the destructor, where an exception would end the program.
            std::error_code ignored;
            if (!tray->icon_file.empty()) std::filesystem::remove(tray->icon_file, ignored);
        }
    }

    std::uint32_t add(Resource r) {
        std::uint32_t rid = next_rid++;
        resources.emplace(rid, std::move(r));
        return rid;
    }

    // An id of another type fails like an unknown one. The pointer stays good while other entries
    // are added, since std::map does not move its elements, and ends when its own entry is erased.
    template <class T>
    Result<T*> get(std::uint32_t rid) {
        auto it = resources.find(rid);
        if (it == resources.end() || !std::holds_alternative<T>(it->second)) return fail("resource not found");
        return &std::get<T>(it->second);
    }

    // ---- images ----

    Result<std::uint32_t> image_from_pixbuf(GdkPixbuf* pixbuf) {
        if (pixbuf == nullptr) return fail("the image could not be read");
        int w = gdk_pixbuf_get_width(pixbuf), h = gdk_pixbuf_get_height(pixbuf);
        if (w < 1 || h < 1 || w > kLargestSide || h > kLargestSide) {
            g_object_unref(pixbuf);
            return fail("the image is larger than 4096 pixels a side");
        }
        return add(Image{pixbuf});
    }

    Result<json> image(std::string_view op, const json& args) {
        if (op == "new") {
            auto rgba = ZUB_TRY(read_bytes(args, "rgba"));
            auto wi = args.find("width"), hi = args.find("height");
            if (wi == args.end() || hi == args.end() || !wi->is_number_integer() || !hi->is_number_integer())
                return fail("invalid args `width`/`height`: expected sizes");
            auto w = wi->get<std::int64_t>(), h = hi->get<std::int64_t>();
            // This test must come before the product below: with both sides at most 4096, w * h *
            // 4 is at most 67108864, which fits both the 64-bit product and the int casts.
            if (w < 1 || h < 1 || w > kLargestSide || h > kLargestSide)
                return fail("the image is larger than 4096 pixels a side");
            // Four bytes a pixel with no padding between rows: a 2 × 3 image needs exactly 24
            // bytes.
            if (rgba.size() != static_cast<std::size_t>(w * h * 4))
                return fail("rgba holds another number of pixels than width × height");
            // g_bytes_new copies the data and the pixbuf keeps its own reference to the copy, so
            // the local vector and the local reference may both go.
            GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(w),
                                                          static_cast<int>(h), static_cast<int>(w * 4));
            g_bytes_unref(bytes);
            return json(ZUB_TRY(image_from_pixbuf(pixbuf)));
        }
        if (op == "from_bytes") {
            auto bytes = ZUB_TRY(read_bytes(args, "bytes"));
            GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
            bool too_large = false;
            // The size is known before the pixels are decoded: a huge image never gets its buffer.
            g_signal_connect(loader, "size-prepared", G_CALLBACK(+[](GdkPixbufLoader* l, int w, int h, gpointer data) {
                                 if (w > kLargestSide || h > kLargestSide) {
                                     *static_cast<bool*>(data) = true;
                                     gdk_pixbuf_loader_set_size(l, 1, 1);
                                 }
                             }),
                             &too_large);
            bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) != FALSE;
            // Close runs even after a failed write, and its result counts too: data that breaks
            // off early may only be noticed here.
            bool closed = gdk_pixbuf_loader_close(loader, nullptr) != FALSE;
            GdkPixbuf* pixbuf = written && closed && !too_large ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
            // The pixbuf belongs to the loader, so it needs a reference of its own before the
            // loader is dropped.
            if (pixbuf != nullptr) g_object_ref(pixbuf);
            g_object_unref(loader);
            // Asked before image_from_pixbuf, which would see only the null pixbuf and report an
            // unreadable image instead of one that is too large.
            if (too_large) return fail("the image is larger than 4096 pixels a side");
            return json(ZUB_TRY(image_from_pixbuf(pixbuf)));
        }
        if (op == "from_path") {
            auto path = ZUB_TRY(read_text(args, "path"));
            int w = 0, h = 0;
            // Reads the size from the file's header, so an oversized picture is refused before its
            // pixels are decoded. image_from_pixbuf measures the decoded result again.
            if (gdk_pixbuf_get_file_info(path.c_str(), &w, &h) == nullptr) return fail("the image could not be read");
            if (w > kLargestSide || h > kLargestSide) return fail("the image is larger than 4096 pixels a side");
            return json(ZUB_TRY(image_from_pixbuf(gdk_pixbuf_new_from_file(path.c_str(), nullptr))));
        }
        // From here on the operations work on an existing image, so a missing or wrong rid is
        // reported before an unknown operation name is.
        auto* image = ZUB_TRY(get<Image>(ZUB_TRY(read_rid(args))));
        int w = gdk_pixbuf_get_width(image->pixbuf), h = gdk_pixbuf_get_height(image->pixbuf);
        if (op == "size") return json{{"width", w}, {"height", h}};
        if (op == "rgba") {
            // This makes a new pixbuf that always has four channels; FALSE means no colour is
            // turned transparent, and an image without alpha comes out opaque.
            GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(image->pixbuf, FALSE, 0, 0, 0);
            int stride = gdk_pixbuf_get_rowstride(with_alpha);
            const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
            json out = json::array();
            // Rows are reached through the stride, because a pixbuf may pad them. The answer has
            // no padding: a 2 × 3 image gives 24 numbers, in the form "new" accepts.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w * 4; ++x) out.push_back(pixels[y * stride + x]);
            g_object_unref(with_alpha);
            return out;
        }
        return fail(fmt::format("Command plugin:image|{} not found", op));
    }

    // ---- menus ----

    // A new item from its options; nested "items" become its children.
    Result<std::uint32_t> new_item(std::string kind, const json& options) {
        if (!is_menu_kind(kind)) return fail("invalid args `kind`: unknown menu item kind");
        MenuNode node;
        node.kind = std::move(kind);
        // Options of the wrong type are passed over, not refused, and the node keeps its default:
        // "enabled": 1 leaves the item enabled because it is not a boolean.
        if (options.is_object()) {
            if (auto it = options.find("id"); it != options.end() && it->is_string()) node.id = it->get<std::string>();
            if (auto it = options.find("text"); it != options.end() && it->is_string())
                node.text = it->get<std::string>();
            if (auto it = options.find("enabled"); it != options.end() && it->is_boolean()) node.enabled = *it;
            if (auto it = options.find("checked"); it != options.end() && it->is_boolean()) node.checked = *it;
            if (auto it = options.find("accelerator"); it != options.end() && it->is_string())
                node.accelerator = it->get<std::string>();
            // A predefined item keeps its name in text, and this name replaces a "text" option
            // given along with it.
            if (auto it = options.find("item"); it != options.end() && it->is_string() && node.kind == "Predefined")
                node.text = it->get<std::string>();
        }
        // The node is stored before its children are made, because its default id contains its
        // rid. Parents therefore get the lower number: in an empty table a menu with two new items
        // takes 1, and the items take 2 and 3.
        std::uint32_t rid = add(node);
        auto& stored = std::get<MenuNode>(resources[rid]);
        if (stored.id.empty()) stored.id = fmt::format("zub-menu-{}", rid);
        if (options.is_object() && options.contains("items")) {
            // item_list calls new_item again for nested options, so a whole tree is built depth
            // first.
            auto children = ZUB_TRY(item_list(options["items"]));
            std::get<MenuNode>(resources[rid]).items = std::move(children);
        }
        return rid;
    }

    // Items given as [rid, kind] of existing items, or as options of new ones.
    Result<std::vector<std::uint32_t>> item_list(const json& items) {
        if (!items.is_array()) return fail("invalid args `items`: expected a sequence");
        std::vector<std::uint32_t> out;
        for (const auto& item : items) {
            if (item.is_array() && item.size() == 2 && item[0].is_number_integer()) {
                std::uint32_t rid = item[0].get<std::uint32_t>();
                // Checks that the id names a live menu node; an image or tray id fails here. The
                // kind given beside the id is not compared with the stored one.
                ZUB_TRY(get<MenuNode>(rid));
                out.push_back(rid);
                continue;
            }
            if (!item.is_object()) return fail("invalid args `items`: expected items");
            // Without a "kind", options that have an "item" key make a predefined item and others
            // make a "MenuItem"; a nested submenu has to name its kind.
            std::string kind = item.value("kind", std::string(item.contains("item") ? "Predefined" : "MenuItem"));
            out.push_back(ZUB_TRY(new_item(kind, item)));
        }
        return out;
    }

    json describe(std::uint32_t rid) {
        auto& node = std::get<MenuNode>(resources[rid]);
        return json::array({rid, node.id, node.kind});
    }

    // Searches depth first and in display order, comparing a child before its own children; the
    // starting menu itself is not compared. A menu can be appended to itself, so the depth limit
    // is what ends such a cycle. Children that were closed are passed over.
    std::optional<std::uint32_t> find_id(std::uint32_t rid, std::string_view id, int depth = 0) {
        auto node = get<MenuNode>(rid);
        if (!node || depth > 32) return std::nullopt;
        for (auto child : (*node)->items) {
            auto c = get<MenuNode>(child);
            if (c && (*c)->id == id) return child;
            if (auto deeper = find_id(child, id, depth + 1)) return deeper;
        }
        return std::nullopt;
    }

    Result<json> menu(std::string_view window, std::string_view op, const json& args) {
        if (op == "new") {
            auto kind = ZUB_TRY(read_text(args, "kind"));
            std::uint32_t rid = ZUB_TRY(new_item(kind, args.value("options", json::object())));
            return json::array({rid, std::get<MenuNode>(resources[rid]).id});
        }
        if (op == "create_default") {
            // The result is an empty "Menu" without any items.
            std::uint32_t rid = ZUB_TRY(new_item("Menu", json::object()));
            return json::array({rid, std::get<MenuNode>(resources[rid]).id});
        }
        std::uint32_t rid = ZUB_TRY(read_rid(args));
        // This pointer stays valid while item_list below adds new nodes, because std::map does not
        // move existing ones. Storage that moves its elements would break the insertions.
        MenuNode* node = ZUB_TRY(get<MenuNode>(rid));
        if (op == "append" || op == "prepend" || op == "insert") {
            auto items = ZUB_TRY(item_list(args.value("items", json::array())));
            std::size_t at = op == "append" ? node->items.size() : 0;
            if (op == "insert") {
                auto p = args.find("position");
                if (p == args.end() || !p->is_number_integer() || p->get<std::int64_t>() < 0)
                    return fail("invalid args `position`");
                // A position past the end means the end: with 3 items, position 10 inserts at 3.
                // The length is read after the new items are made.
                at = std::min<std::size_t>(p->get<std::size_t>(), node->items.size());
            }
            node->items.insert(node->items.begin() + static_cast<std::ptrdiff_t>(at), items.begin(), items.end());
            return json(nullptr);
        }
        if (op == "remove") {
            auto item = args.find("item");
            if (item == args.end() || !item->is_array() || item->empty() || !(*item)[0].is_number_integer())
                return fail("invalid args `item`");
            std::uint32_t child = (*item)[0].get<std::uint32_t>();
            // Takes out every occurrence of the child and does nothing when there is none. The
            // child stays in the table until it is closed, so it can be inserted again.
            std::erase(node->items, child);
            return json(nullptr);
        }
        if (op == "remove_at") {
            auto p = args.find("position");
            if (p == args.end() || !p->is_number_integer() || p->get<std::int64_t>() < 0)
                return fail("invalid args `position`");
            std::size_t at = p->get<std::size_t>();
            // A position past the end is answered with null, not with an error.
            if (at >= node->items.size()) return json(nullptr);
            std::uint32_t child = node->items[at];
            node->items.erase(node->items.begin() + static_cast<std::ptrdiff_t>(at));
            return describe(child);
        }
        if (op == "items") {
            json out = json::array();
            for (auto child : std::vector<std::uint32_t>(node->items)) out.push_back(describe(child));
            return out;
        }
        if (op == "get") {
            auto id = ZUB_TRY(read_text(args, "id"));
            auto found = find_id(rid, id);
            return found ? describe(*found) : json(nullptr);
        }
        if (op == "text") return json(node->text);
        if (op == "set_text") {
            node->text = ZUB_TRY(read_text(args, "text"));
            return json(nullptr);
        }
        if (op == "is_enabled") return json(node->enabled);
        if (op == "set_enabled") {
            node->enabled = ZUB_TRY(read_flag(args, "enabled"));
            return json(nullptr);
        }
        if (op == "is_checked") return json(node->checked);
        if (op == "set_checked") {
            node->checked = ZUB_TRY(read_flag(args, "checked"));
            return json(nullptr);
        }
        if (op == "set_accelerator") {
            auto a = args.find("accelerator");
            node->accelerator = a != args.end() && a->is_string() ? std::optional(a->get<std::string>()) : std::nullopt;
            return json(nullptr);
        }
        if (op == "set_icon") {
            auto icon = args.find("icon");
            if (icon == args.end() || icon->is_null()) {
                node->icon.reset();
                return json(nullptr);
            }
            std::uint32_t image = ZUB_TRY(read_rid(args, "icon"));
            // Makes sure the id names an image before it is stored on the node.
            ZUB_TRY(get<Image>(image));
            ZUB_TRY(get<MenuNode>(rid))->icon = image;
            return json(nullptr);
        }
        if (op == "popup") {
            // Without a "window" argument the menu opens for the window that sent the command.
            std::string label = args.value("window", std::string(window));
            GtkWindow* w = window_of(label);
            if (w == nullptr) return fail("window not found");
            GtkWidget* built = build_gtk_menu(rid);
            gtk_menu_attach_to_widget(GTK_MENU(built), GTK_WIDGET(w), nullptr);
            // GTK 3 widgets start hidden; without this call the items would not appear in the
            // menu.
            gtk_widget_show_all(built);
            gtk_menu_popup_at_pointer(GTK_MENU(built), nullptr);
            return json(nullptr);
        }
        return fail(fmt::format("Command plugin:menu|{} not found", op));
    }

    // What a GTK item's signal carries. It holds a copy of the id, so a menu on screen can still
    // report a choice after its node was closed.
    struct Activation {
        Impl* impl;
        std::string id;
    };

    void item_chosen(const std::string& id) {
        // The stored check marks flip before the event goes out, so a receiver that asks
        // "is_checked" gets the new state.
        for (auto& [rid, r] : resources) {
            if (auto* node = std::get_if<MenuNode>(&r); node != nullptr && node->id == id && node->kind == "Check")
                node->checked = !node->checked;
        }
        emit(kMenuActionEvent, json{{"id", id}});
    }

    // Copies the nodes into GTK widgets as they stand now; later changes to a node do not reach a
    // menu already built. An unknown id gives an empty menu, closed children are left out, and the
    // depth limit ends a menu that contains itself.
    GtkWidget* build_gtk_menu(std::uint32_t rid, int depth = 0) {
        GtkWidget* menu = gtk_menu_new();
        auto node = get<MenuNode>(rid);
        if (!node || depth > 32) return menu;
        for (auto child_rid : std::vector<std::uint32_t>((*node)->items)) {
            auto child = get<MenuNode>(child_rid);
            if (!child) continue;
            MenuNode& c = **child;
            GtkWidget* item = nullptr;
            if (c.kind == "Predefined") {
                item = gtk_separator_menu_item_new();
            } else if (c.kind == "Check") {
                item = gtk_check_menu_item_new_with_label(c.text.c_str());
                // Must stay before the signal is connected: setting an item active emits
                // "activate", and with the handler in place, building the menu would flip the
                // stored state and report a choice nobody made.
                gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), c.checked);
            } else {
                item = gtk_menu_item_new_with_label(c.text.c_str());
            }
            gtk_widget_set_sensitive(item, c.enabled);
            // Items that open a submenu get no handler, so opening one is not reported as a
            // choice.
            if (c.kind == "Submenu" || c.kind == "Menu") {
                gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_gtk_menu(child_rid, depth + 1));
            } else if (c.kind != "Predefined") {
                g_signal_connect_data(
                    item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                        auto* a = static_cast<Activation*>(data);
                        a->impl->item_chosen(a->id);
                    }),
                    new Activation{this, c.id},
                    +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
        }
        return menu;
    }

    // ---- tray ----

    Result<void> set_tray_icon(Tray& tray, std::optional<std::uint32_t> image_rid) {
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
        // The process id keeps two running programs apart and the serial keeps successive icons
        // apart: process 4242 writes its third icon to zub-tray-4242-3.png.
        auto file = folder / fmt::format("zub-tray-{}-{}.png", ::getpid(), ++icon_serial);
        if (!gdk_pixbuf_save(image->pixbuf, file.c_str(), "png", nullptr, nullptr))
            return fail("the tray icon could not be written");
        tray.icon_file = file;
        app_indicator_set_icon_full(tray.indicator, file.c_str(), "");
        return {};
    }

    Result<void> set_tray_menu(Tray& tray, const json& menu) {
        if (menu.is_null()) {
            tray.menu.reset();
            // Taking the menu away means setting an empty one, since the indicator needs a menu to
            // be shown.
            app_indicator_set_menu(tray.indicator, GTK_MENU(gtk_menu_new()));
            return {};
        }
        // Only the first element, the rid, is used, so [5, "Menu"] and [5] mean the same menu.
        if (!menu.is_array() || menu.empty() || !menu[0].is_number_integer()) return fail("invalid args `menu`");
        std::uint32_t rid = menu[0].get<std::uint32_t>();
        ZUB_TRY(get<MenuNode>(rid));
        tray.menu = rid;
        GtkWidget* built = build_gtk_menu(rid);
        gtk_widget_show_all(built);
        app_indicator_set_menu(tray.indicator, GTK_MENU(built));
        return {};
    }

    std::optional<std::uint32_t> tray_by_id(std::string_view id) {
        for (auto& [rid, r] : resources)
            if (auto* t = std::get_if<Tray>(&r); t != nullptr && t->id == id) return rid;
        return std::nullopt;
    }

    Result<json> tray(std::string_view op, const json& args) {
        if (op == "new") {
            json options = args.value("options", json::object());
            // Asked before anything is created, so without a tray host the command fails and
            // leaves the table as it was.
            if (!tray_host_present()) return fail(std::string(kTrayUnavailable));
            Tray t;
            t.id = options.value("id", std::string());
            if (auto p = options.find("tempDirPath"); p != options.end() && p->is_string())
                t.temp_dir = p->get<std::string>();
            // Looks at the id that add will hand out below, so that the default name and the rid
            // agree. Nothing between here and add may create another resource.
            std::uint32_t rid = next_rid;
            if (t.id.empty()) t.id = fmt::format("zub-tray-{}", rid);
            // A duplicate is refused before the indicator exists, so there is nothing to free on
            // this path.
            if (tray_by_id(t.id)) return fail("a tray icon with this id exists");
            t.indicator =
                app_indicator_new(t.id.c_str(), "application-x-executable", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
            rid = add(std::move(t));
            Tray& stored = std::get<Tray>(resources[rid]);
            // An indicator without a menu is not shown by its hosts.
            app_indicator_set_menu(stored.indicator, GTK_MENU(gtk_menu_new()));
            if (auto icon = options.find("icon"); icon != options.end() && icon->is_number_integer()) {
                if (auto set = set_tray_icon(stored, icon->get<std::uint32_t>()); !set)
                    return std::unexpected(set.error());
            }
            if (auto menu = options.find("menu"); menu != options.end())
                if (auto set = set_tray_menu(std::get<Tray>(resources[rid]), *menu); !set)
                    return std::unexpected(set.error());
            if (auto title = options.find("title"); title != options.end() && title->is_string())
                app_indicator_set_label(stored.indicator, title->get<std::string>().c_str(), "");
            // Activated last, so the icon appears with its menu, picture and label already in
            // place.
            app_indicator_set_status(stored.indicator, APP_INDICATOR_STATUS_ACTIVE);
            return json::array({rid, stored.id});
        }
        if (op == "get_by_id") {
            auto found = tray_by_id(ZUB_TRY(read_text(args, "id")));
            return found ? json(*found) : json(nullptr);
        }
        if (op == "remove_by_id") {
            if (auto found = tray_by_id(ZUB_TRY(read_text(args, "id")))) {
                // Release comes before erase, because erasing alone would leave the indicator's
                // reference and the icon file behind. An id that is not found also succeeds.
                release(resources[*found]);
                resources.erase(*found);
            }
            return json(nullptr);
        }
        Tray* t = ZUB_TRY(get<Tray>(ZUB_TRY(read_rid(args))));
        if (op == "set_icon") {
            auto icon = args.find("icon");
            std::optional<std::uint32_t> image;
            // A missing or null icon leaves image empty, which brings back the theme icon; any
            // other value must be a valid id.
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
            app_indicator_set_status(t->indicator,
                                     visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
            return json(nullptr);
        }
        if (op == "set_temp_dir_path") {
            auto path = args.find("path");
            // Takes effect with the next icon. The file now shown stays where it is and is still
            // deleted later through its full path.
            t->temp_dir = path != args.end() && path->is_string() ? path->get<std::string>() : std::string();
            return json(nullptr);
        }
        // Tooltips, template icons and the left-click menu have no StatusNotifierItem form here.
        if (op == "set_tooltip" || op == "set_icon_as_template" || op == "set_icon_with_as_template" ||
            op == "set_show_menu_on_left_click")
            return json(nullptr);
        return fail(fmt::format("Command plugin:tray|{} not found", op));
    }
};

FrameworkResources::FrameworkResources(std::function<void(std::string_view, const json&)> emit,
                                       std::function<GtkWindow*(std::string_view)> window_of)
    : impl_(std::make_unique<Impl>()) {
    impl_->emit = std::move(emit);
    impl_->window_of = std::move(window_of);
}

FrameworkResources::~FrameworkResources() = default;

// An empty optional means the command belongs to none of these groups and the caller may try
// elsewhere; a Result holding an error means it belongs here and failed. The prefix is cut off
// first: "plugin:image|size" reaches image as "size".
std::optional<Result<json>> FrameworkResources::run(std::string_view window, std::string_view command,
                                                    const json& args) {
    if (command.starts_with(kImage)) return impl_->image(command.substr(kImage.size()), args);
    if (command.starts_with(kMenu)) return impl_->menu(window, command.substr(kMenu.size()), args);
    if (command.starts_with(kTray)) return impl_->tray(command.substr(kTray.size()), args);
    if (command == std::string(kResources) + "close") {
        auto rid = read_rid(args);
        if (!rid) return Result<json>(std::unexpected(rid.error()));
        auto it = impl_->resources.find(*rid);
        // Closing an id that is already gone succeeds, so closing twice does no harm. Menus that
        // list the closed id are not changed; find_id and build_gtk_menu skip it.
        if (it != impl_->resources.end()) {
            Impl::release(it->second);
            impl_->resources.erase(it);
        }
        return json(nullptr);
    }
    return std::nullopt;
}

// Takes the same path as a click in a GTK menu, but does not look at whether the item is enabled.
// It returns false when no node has the id.
bool FrameworkResources::activate_item(std::string_view id) {
    for (auto& [rid, r] : impl_->resources) {
        if (auto* node = std::get_if<MenuNode>(&r); node != nullptr && node->id == id) {
            impl_->item_chosen(node->id);
            // Stops at the first match, so an id shared by several nodes is reported once;
            // item_chosen already updates all of them.
            return true;
        }
    }
    return false;
}

}  // namespace zub::platform

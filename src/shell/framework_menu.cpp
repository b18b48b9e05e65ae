// The framework's menus: kept as a model of items and made into a GtkMenu when popped up or
// attached to the tray; a chosen item sends "menu:action" {id}.
#include "shell/framework_resources_impl.hpp"

#include <fmt/format.h>

namespace zub::shell {
namespace {

// The match is exact, including case; new_item refuses anything else before it adds to the table.
bool is_menu_kind(std::string_view kind) {
    return kind == "Menu" || kind == "Submenu" || kind == "MenuItem" || kind == "Check" || kind == "Icon" ||
           kind == "Predefined";
}

}  // namespace

// A new item from its options; nested "items" become its children.
Result<std::uint32_t> FrameworkResources::Impl::new_item(std::string kind, const json& options) {
    if (!is_menu_kind(kind)) return fail("invalid args `kind`: unknown menu item kind");
    MenuNode node;
    node.kind = std::move(kind);
    // Options that are absent or of the wrong type are passed over and leave the node's defaults:
    // enabled, not checked, no accelerator.
    if (options.is_object()) {
        if (auto it = options.find("id"); it != options.end() && it->is_string()) node.id = it->get<std::string>();
        if (auto it = options.find("text"); it != options.end() && it->is_string()) node.text = it->get<std::string>();
        if (auto it = options.find("enabled"); it != options.end() && it->is_boolean()) node.enabled = *it;
        if (auto it = options.find("checked"); it != options.end() && it->is_boolean()) node.checked = *it;
        if (auto it = options.find("accelerator"); it != options.end() && it->is_string())
            node.accelerator = it->get<std::string>();
        // Read after "text", so for a predefined item the name under "item" wins over a text.
        if (auto it = options.find("item"); it != options.end() && it->is_string() && node.kind == "Predefined")
            node.text = it->get<std::string>();
    }
    // Stored before it is complete because the fallback id needs the rid: an item without an id
    // that gets rid 7 is called "zub-menu-7".
    std::uint32_t rid = add(node);
    auto& stored = std::get<MenuNode>(resources[rid]);
    if (stored.id.empty()) stored.id = fmt::format("zub-menu-{}", rid);
    if (options.is_object() && options.contains("items")) {
        // item_list calls new_item again for nested options, so a whole tree is made in one call.
        // The parent is numbered first: a menu that gets rid 1 with two new plain items has
        // children 2 and 3.
        auto children = ZUB_TRY(item_list(options["items"]));
        std::get<MenuNode>(resources[rid]).items = std::move(children);
    }
    return rid;
}

// Items given as [rid, kind] of existing items, or as options of new ones.
Result<std::vector<std::uint32_t>> FrameworkResources::Impl::item_list(const json& items) {
    if (!items.is_array()) return fail("invalid args `items`: expected a sequence");
    std::vector<std::uint32_t> out;
    for (const auto& item : items) {
        // Only the rid of the pair is used; the kind is taken from the stored item. The rid must
        // belong to a menu item, not to an image or a tray.
        if (item.is_array() && item.size() == 2 && item[0].is_number_integer()) {
            std::uint32_t rid = item[0].get<std::uint32_t>();
            ZUB_TRY(get<MenuNode>(rid));
            out.push_back(rid);
            continue;
        }
        if (!item.is_object()) return fail("invalid args `items`: expected items");
        // Without a kind, an object with an "item" key is a predefined item and any other a plain
        // MenuItem.
        std::string kind = item.value("kind", std::string(item.contains("item") ? "Predefined" : "MenuItem"));
        out.push_back(ZUB_TRY(new_item(kind, item)));
    }
    return out;
}

// Answers [rid, id, kind]. The "remove" operation accepts this array as it is, since it reads only
// the first element.
json FrameworkResources::Impl::describe(std::uint32_t rid) {
    auto& node = std::get<MenuNode>(resources[rid]);
    return json::array({rid, node.id, node.kind});
}

// Searches below rid, not rid itself, depth first: each child is compared before its own children,
// and the first match wins. A child that has been closed is passed over.
std::optional<std::uint32_t> FrameworkResources::Impl::find_id(std::uint32_t rid, std::string_view id, int depth) {
    auto node = get<MenuNode>(rid);
    // Nothing stops a menu from being put inside itself, so the depth limit is what ends the walk
    // on such a loop.
    if (!node || depth > 32) return std::nullopt;
    for (auto child : (*node)->items) {
        auto c = get<MenuNode>(child);
        if (c && (*c)->id == id) return child;
        if (auto deeper = find_id(child, id, depth + 1)) return deeper;
    }
    return std::nullopt;
}

// The two creating operations come first because they have no rid; all others need the rid of an
// existing menu item. Changes touch only the model: a GtkMenu built earlier keeps its old state.
Result<json> FrameworkResources::Impl::menu(std::string_view window, std::string_view op, const json& args) {
    if (op == "new") {
        auto kind = ZUB_TRY(read_text(args, "kind"));
        std::uint32_t rid = ZUB_TRY(new_item(kind, args.value("options", json::object())));
        return json::array({rid, std::get<MenuNode>(resources[rid]).id});
    }
    if (op == "create_default") {
        std::uint32_t rid = ZUB_TRY(new_item("Menu", json::object()));
        return json::array({rid, std::get<MenuNode>(resources[rid]).id});
    }
    std::uint32_t rid = ZUB_TRY(read_rid(args));
    // This pointer stays valid while item_list adds new items below, because inserting into a
    // std::map does not move its entries.
    MenuNode* node = ZUB_TRY(get<MenuNode>(rid));
    if (op == "append" || op == "prepend" || op == "insert") {
        auto items = ZUB_TRY(item_list(args.value("items", json::array())));
        std::size_t at = op == "append" ? node->items.size() : 0;
        if (op == "insert") {
            auto p = args.find("position");
            if (p == args.end() || !p->is_number_integer() || p->get<std::int64_t>() < 0)
                return fail("invalid args `position`");
            // A position past the end means the end: 9 in a list of 3 inserts at 3.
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
        // Takes out every occurrence of the child in this menu, and is no error if there is none.
        // The child itself stays in the table and can be added elsewhere.
        std::erase(node->items, child);
        return json(nullptr);
    }
    if (op == "remove_at") {
        auto p = args.find("position");
        if (p == args.end() || !p->is_number_integer() || p->get<std::int64_t>() < 0)
            return fail("invalid args `position`");
        std::size_t at = p->get<std::size_t>();
        // A position past the end answers null, not an error.
        if (at >= node->items.size()) return json(nullptr);
        std::uint32_t child = node->items[at];
        // Only the link goes; the child is still in the table, so it can be described afterwards.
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
        // An id that is not found answers null, so the page can tell it from a failed call.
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
        // A missing, null or non-text value clears the accelerator.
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
        // Makes sure the rid is an image. The node keeps just the number and takes no reference to
        // the pixbuf.
        ZUB_TRY(get<Image>(image));
        ZUB_TRY(get<MenuNode>(rid))->icon = image;
        return json(nullptr);
    }
    if (op == "popup") {
        // Without a "window" argument the menu opens on the window that sent the command.
        std::string label = args.value("window", std::string(window));
        GtkWindow* w = window_of(label);
        if (w == nullptr) return fail("window not found");
        GtkWidget* built = build_gtk_menu(rid);
        gtk_menu_attach_to_widget(GTK_MENU(built), GTK_WIDGET(w), nullptr);
        // GTK widgets start hidden, so the items must be shown before the menu pops up.
        gtk_widget_show_all(built);
        gtk_menu_popup_at_pointer(GTK_MENU(built), nullptr);
        return json(nullptr);
    }
    return fail(fmt::format("Command plugin:menu|{} not found", op));
}

// Ids may be shared, so every Check with this id flips: one on and one off become off and on. The
// flip comes before the event, so a listener that asks "is_checked" gets the new state. An id
// without a Check just sends the event.
void FrameworkResources::Impl::item_chosen(const std::string& id) {
    for (auto& [rid, r] : resources) {
        if (auto* node = std::get_if<MenuNode>(&r); node != nullptr && node->id == id && node->kind == "Check")
            node->checked = !node->checked;
    }
    emit(kMenuActionEvent, json{{"id", id}});
}

// Builds widgets from the model's present state, one call per level. It always gives a menu, never
// null: an unknown rid gives an empty one, as does the depth limit, which ends a menu that
// contains itself.
GtkWidget* FrameworkResources::Impl::build_gtk_menu(std::uint32_t rid, int depth) {
    GtkWidget* menu = gtk_menu_new();
    auto node = get<MenuNode>(rid);
    if (!node || depth > 32) return menu;
    for (auto child_rid : std::vector<std::uint32_t>((*node)->items)) {
        auto child = get<MenuNode>(child_rid);
        // The rid of a closed item can still be in the list; it is left out.
        if (!child) continue;
        MenuNode& c = **child;
        GtkWidget* item = nullptr;
        if (c.kind == "Predefined") {
            item = gtk_separator_menu_item_new();
        } else if (c.kind == "Check") {
            item = gtk_check_menu_item_new_with_label(c.text.c_str());
            // Must come before the handler is connected: changing the active state emits
            // "activate", which would count as a choice and flip the model back.
            gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), c.checked);
        } else {
            item = gtk_menu_item_new_with_label(c.text.c_str());
        }
        gtk_widget_set_sensitive(item, c.enabled);
        if (c.kind == "Submenu" || c.kind == "Menu") {
            // Submenus get no handler, since opening one is not a choice.
            gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_gtk_menu(child_rid, depth + 1));
        } else if (c.kind != "Predefined") {
            // The Activation has its own copy of the id, so a choice still works if the item is
            // closed while the menu is up. GTK deletes it together with the handler's closure.
            g_signal_connect_data(
                item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                    auto* a = static_cast<Activation*>(data);
                    a->impl->item_chosen(a->id);
                }),
                new Activation{this, c.id}, +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                GConnectFlags(0));
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    return menu;
}

}  // namespace zub::shell

#pragma once
// The framework's resources behind FrameworkResources, shared by its sources:
// framework_resources.cpp (the table of resources and the commands' entry),
// framework_image.cpp, framework_menu.cpp and framework_tray.cpp (one per kind of resource).
// GTK types appear here: include it from those sources only. Main (GTK) thread only.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"
#include "shell/framework_resources.hpp"

namespace zub::shell {

using nlohmann::json;

inline constexpr int kLargestSide = 4096;
inline constexpr std::string_view kImage = "plugin:image|";
inline constexpr std::string_view kMenu = "plugin:menu|";
inline constexpr std::string_view kTray = "plugin:tray|";
inline constexpr std::string_view kResources = "plugin:resources|";

struct Image {
    GdkPixbuf* pixbuf = nullptr;
};

struct MenuNode {
    std::string kind;  // "Menu", "Submenu", "MenuItem", "Check", "Icon", "Predefined"
    std::string id;
    std::string text;
    bool enabled = true;
    bool checked = false;
    std::optional<std::string> accelerator;
    std::optional<std::uint32_t> icon;
    std::vector<std::uint32_t> items;
};

struct Tray {
    std::string id;
    AppIndicator* indicator = nullptr;
    std::optional<std::uint32_t> menu;
    std::filesystem::path temp_dir;
    std::filesystem::path icon_file;
};

using Resource = std::variant<Image, MenuNode, Tray>;

/// The resource id under `key` ("rid" unless told); the framework's argument error otherwise.
Result<std::uint32_t> read_rid(const json& args, std::string_view key = "rid");
/// The text, flag or byte array under `key`; the framework's argument error otherwise.
Result<std::string> read_text(const json& args, std::string_view key);
Result<bool> read_flag(const json& args, std::string_view key);
Result<std::vector<std::uint8_t>> read_bytes(const json& args, std::string_view key);

struct FrameworkResources::Impl {
    std::function<void(std::string_view, const json&)> emit;
    std::function<GtkWindow*(std::string_view)> window_of;
    std::map<std::uint32_t, Resource> resources;
    std::uint32_t next_rid = 1;
    std::uint64_t icon_serial = 0;

    ~Impl();
    static void release(Resource& r);
    std::uint32_t add(Resource r);
    template <class T>
    Result<T*> get(std::uint32_t rid) {
        auto it = resources.find(rid);
        if (it == resources.end() || !std::holds_alternative<T>(it->second)) return fail("resource not found");
        return &std::get<T>(it->second);
    }
    Result<std::uint32_t> image_from_pixbuf(GdkPixbuf* pixbuf);
    Result<json> image(std::string_view op, const json& args);
    Result<std::uint32_t> new_item(std::string kind, const json& options);
    Result<std::vector<std::uint32_t>> item_list(const json& items);
    json describe(std::uint32_t rid);
    std::optional<std::uint32_t> find_id(std::uint32_t rid, std::string_view id, int depth = 0);
    Result<json> menu(std::string_view window, std::string_view op, const json& args);
    struct Activation {
        Impl* impl;
        std::string id;
    };
    void item_chosen(const std::string& id);
    GtkWidget* build_gtk_menu(std::uint32_t rid, int depth = 0);
    Result<void> set_tray_icon(Tray& tray, std::optional<std::uint32_t> image_rid);
    Result<void> set_tray_menu(Tray& tray, const json& menu);
    std::optional<std::uint32_t> tray_by_id(std::string_view id);
    Result<json> tray(std::string_view op, const json& args);
};

}  // namespace zub::shell

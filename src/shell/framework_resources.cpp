/*
 * Keeps the page's images, menu items and trays in one table keyed by rid, and routes commands to
 * them. run() picks a handler by the command's prefix and passes on the rest as the operation; the
 * handlers check their arguments with the read functions and store what they make through add().
 * An entry stays until a close command or the end of the Impl, and both free it through release().
 */
#include "shell/framework_resources.hpp"

#include <fmt/format.h>

#include "shell/framework_resources_impl.hpp"

namespace zub::shell {

// The range is checked on the 64-bit value, before the cast: 4294967296 would otherwise become 0.
// Whether the resource exists is for get() to find out.
Result<std::uint32_t> read_rid(const json& args, std::string_view key) {
    auto it = args.find(key);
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
    if (it == args.end() || !it->is_boolean()) return fail(fmt::format("invalid args `{}`: expected a boolean", key));
    return it->get<bool>();
}

// One bad element refuses the whole array: 256 is an error and is not cut to 0. An empty array is
// valid and gives no bytes.
Result<std::vector<std::uint8_t>> read_bytes(const json& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_array()) return fail(fmt::format("invalid args `{}`: expected bytes", key));
    std::vector<std::uint8_t> out;
    out.reserve(it->size());
    for (const auto& b : *it) {
        if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
            return fail(fmt::format("invalid args `{}`: expected bytes", key));
        out.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return out;
}

FrameworkResources::Impl::~Impl() {
    // The table's entries hold plain GObject pointers, which the map's own destruction would not
    // release.
    for (auto& [rid, r] : resources) release(r);
}

// Frees what an entry holds outside the table; the caller then drops the entry. A menu item has
// nothing to free here, and its children stay as entries of their own.
void FrameworkResources::Impl::release(Resource& r) {
    if (auto* image = std::get_if<Image>(&r)) g_object_unref(image->pixbuf);
    if (auto* tray = std::get_if<Tray>(&r)) {
        if (tray->indicator != nullptr) {
            app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(tray->indicator);
        }
        // Taking the error as a value keeps a failed removal from throwing, which matters because
        // the destructor runs this too.
        std::error_code ignored;
        if (!tray->icon_file.empty()) std::filesystem::remove(tray->icon_file, ignored);
    }
}

// Takes over what the resource holds. Numbers count up from 1 and are not given back on close, so
// an old rid does not come to mean a newer resource.
std::uint32_t FrameworkResources::Impl::add(Resource r) {
    std::uint32_t rid = next_rid++;
    resources.emplace(rid, std::move(r));
    return rid;
}

FrameworkResources::FrameworkResources(std::function<void(std::string_view, const json&)> emit,
                                       std::function<GtkWindow*(std::string_view)> window_of)
    : impl_(std::make_unique<Impl>()) {
    impl_->emit = std::move(emit);
    impl_->window_of = std::move(window_of);
}

// Defined here because deleting the Impl needs its full type, which the public header only
// declares.
FrameworkResources::~FrameworkResources() = default;

std::optional<Result<json>> FrameworkResources::run(std::string_view window, std::string_view command,
                                                    const json& args) {
    // "plugin:image|size" reaches image() as "size". An unknown operation after a known prefix is
    // the handler's error, whereas an unknown prefix falls through to no result, which tells the
    // caller the command is not for this class.
    if (command.starts_with(kImage)) return impl_->image(command.substr(kImage.size()), args);
    if (command.starts_with(kMenu)) return impl_->menu(window, command.substr(kMenu.size()), args);
    if (command.starts_with(kTray)) return impl_->tray(command.substr(kTray.size()), args);
    if (command == std::string(kResources) + "close") {
        auto rid = read_rid(args);
        if (!rid) return Result<json>(std::unexpected(rid.error()));
        auto it = impl_->resources.find(*rid);
        // Closing a rid that is not in the table, or closing it twice, succeeds and does nothing.
        if (it != impl_->resources.end()) {
            Impl::release(it->second);
            impl_->resources.erase(it);
        }
        return json(nullptr);
    }
    return std::nullopt;
}

// Takes the first match in rid order and stops, so a shared id sends one event. The item need not
// be in a menu on screen.
bool FrameworkResources::activate_item(std::string_view id) {
    for (auto& [rid, r] : impl_->resources) {
        if (auto* node = std::get_if<MenuNode>(&r); node != nullptr && node->id == id) {
            impl_->item_chosen(node->id);
            return true;
        }
    }
    return false;
}

}  // namespace zub::shell

#include "plugins/lista.hpp"

#include <fmt/format.h>

#include "lib/json/read.hpp"

namespace zub::plugins {
namespace {

using nlohmann::json;

// The member of a record by key, or by position in its array form.
const json* member(const json& record, std::string_view key, std::size_t index) {
    if (record.is_array()) return index < record.size() ? &record[index] : nullptr;
    auto it = record.find(key);
    return it == record.end() ? nullptr : &*it;
}

std::expected<void, std::string> shape(const json& v, std::string_view name, std::size_t low, std::size_t high) {
    if (v.is_object()) return {};
    if (!v.is_array()) return std::unexpected(zub::json::invalid_type(v, fmt::format("struct {}", name)));
    if (v.size() < low)
        return std::unexpected(
            fmt::format("invalid length {}, expected struct {} with {} elements", v.size(), name, high));
    if (v.size() > high)
        return std::unexpected(fmt::format("invalid length {}, expected fewer elements in array", v.size()));
    return {};
}

std::expected<std::string, std::string> text(const json& record, std::string_view key, std::size_t index) {
    const json* v = member(record, key, index);
    if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", key));
    if (!v->is_string()) return std::unexpected(zub::json::invalid_type(*v, "a string"));
    return v->get<std::string>();
}

std::expected<Plugin, std::string> read_plugin(const json& v) {
    if (auto ok = shape(v, "Plugin", 5, 6); !ok) return std::unexpected(ok.error());
    Plugin p;
    for (auto [key, index, out] : {std::tuple{"id", 0u, &p.id}, std::tuple{"namePt", 1u, &p.namePt},
                                   std::tuple{"nameEn", 2u, &p.nameEn}, std::tuple{"url", 3u, &p.url}}) {
        auto t = text(v, key, index);
        if (!t) return std::unexpected(t.error());
        *out = std::move(*t);
    }
    const json* position = member(v, "position", 4);
    if (position == nullptr) return std::unexpected("missing field `position`");
    if (!position->is_number()) return std::unexpected(zub::json::invalid_type(*position, "f64"));
    p.position = position->get<double>();
    const json* icon = member(v, "icon", 5);
    if (icon != nullptr && !icon->is_null()) {
        if (!icon->is_string()) return std::unexpected(zub::json::invalid_type(*icon, "a string"));
        p.icon = icon->get<std::string>();
    }
    return p;
}

}  // namespace

std::expected<std::optional<std::vector<Plugin>>, std::string> ler_lista(const json& value) {
    if (auto ok = shape(value, "Lista", 1, 1); !ok) return std::unexpected(ok.error());
    const json* plugins = member(value, "plugins", 0);
    if (plugins == nullptr || plugins->is_null()) return std::optional<std::vector<Plugin>>();
    if (!plugins->is_array()) return std::unexpected(zub::json::invalid_type(*plugins, "a sequence"));
    std::vector<Plugin> out;
    for (const auto& entry : *plugins) {
        auto p = read_plugin(entry);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return std::optional<std::vector<Plugin>>(std::move(out));
}

nlohmann::ordered_json to_json(const Plugin& p) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = p.id;
    out["namePt"] = p.namePt;
    out["nameEn"] = p.nameEn;
    out["url"] = p.url;
    out["position"] = p.position;
    out["icon"] = p.icon ? nlohmann::ordered_json(*p.icon) : nlohmann::ordered_json(nullptr);
    return out;
}

std::expected<RespostaDaApi, std::string> ler_resposta_da_api(const json& value) {
    if (auto ok = shape(value, "RespostaDaApi", 1, 2); !ok) return std::unexpected(ok.error());
    const json* status = member(value, "status", 0);
    if (status == nullptr) return std::unexpected("missing field `status`");
    if (!status->is_number_integer() || status->get<std::int64_t>() < 0 || status->get<std::int64_t>() > 65'535)
        return std::unexpected(zub::json::invalid_type(*status, "u16"));
    const json* body = member(value, "body", 1);
    return RespostaDaApi{static_cast<std::uint16_t>(status->get<std::int64_t>()), body ? *body : json(nullptr)};
}

bool categoria_valida(std::string_view categoria) {
    if (categoria.empty() || categoria.size() > 120 || categoria.front() == '-') return false;
    for (char c : categoria)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace zub::plugins

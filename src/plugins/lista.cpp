/*
 * Reads the backend's plugin list and relayed answers through a RecordReader, and writes a plugin
 * back as JSON. Each read gives both the key and the array position, so one pass serves objects
 * and arrays alike. The reader carries a failed field along, and `finish` turns it into the
 * result.
 */
#include "plugins/lista.hpp"

#include "lib/json/record_reader.hpp"

namespace zub::plugins {
namespace {

using nlohmann::json;
using zub::json::RecordReader;

// 5 and 6 are the array lengths accepted: only the icon, at position 5, may be missing.
std::expected<Plugin, std::string> read_plugin(const json& v) {
    auto r = RecordReader::open(v, "Plugin", 5, 6);
    Plugin p;
    p.id = r.required<std::string>("id", 0);
    p.namePt = r.required<std::string>("namePt", 1);
    p.nameEn = r.required<std::string>("nameEn", 2);
    p.url = r.required<std::string>("url", 3);
    p.position = r.required<double>("position", 4);
    p.icon = r.optional<std::string>("icon", 5);
    return r.finish(std::move(p));
}

}  // namespace

std::expected<std::optional<std::vector<Plugin>>, std::string> ler_lista(const json& value) {
    auto r = RecordReader::open(value, "Lista", 1);
    // Absent or null: the server has no list for this person.
    auto plugins = r.present_or<std::optional<std::vector<Plugin>>>(
        "plugins", std::nullopt,
        [](const json& item) -> std::expected<std::optional<std::vector<Plugin>>, std::string> {
            // Null gives no list at all, while [] gives a list with nothing in it.
            if (item.is_null()) return std::nullopt;
            auto list = zub::json::list_of(read_plugin)(item);
            if (!list) return std::unexpected(std::move(list.error()));
            return std::optional(std::move(*list));
        },
        0);
    return r.finish(std::move(plugins));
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
    auto r = RecordReader::open(value, "RespostaDaApi", 1, 2);
    auto status = r.required<json>("status", 0);
    // `r.ok()` comes first so that a missing status keeps the reader's own message. 65535 passes;
    // 65536, -1 and 200.0 are refused.
    if (r.ok() &&
        (!status.is_number_integer() || status.get<std::int64_t>() < 0 || status.get<std::int64_t>() > 65'535))
        return std::unexpected(zub::json::invalid_type(status, "u16"));
    auto body = r.field_or<json>("body", nullptr, 1);
    return r.finish(
        RespostaDaApi{static_cast<std::uint16_t>(r.ok() ? status.get<std::int64_t>() : 0), std::move(body)});
}

// The length is in bytes, which equals characters here since the accepted ones are ASCII: "a-"
// passes, "-a" does not.
bool categoria_valida(std::string_view categoria) {
    if (categoria.empty() || categoria.size() > 120 || categoria.front() == '-') return false;
    for (char c : categoria)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

}  // namespace zub::plugins

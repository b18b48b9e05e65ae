#pragma once
// The backend's plugin list (`Lista` of `Plugin`) and its relayed answers (`RespostaDaApi`), read
// strictly: objects, or arrays of their values in declared order (`Lista` of 1, `Plugin` of 5 or
// 6, `RespostaDaApi` of 1 or 2).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lib/json/instances.hpp"

namespace zub::plugins {

struct Plugin {
    std::string id;
    std::string namePt;
    std::string nameEn;
    std::string url;
    double position = 0;
    std::optional<std::string> icon;
};

/// The list; none when "plugins" is absent or null. The failure is the reader's message.
std::expected<std::optional<std::vector<Plugin>>, std::string> ler_lista(const nlohmann::json& value);

/// {"id", "namePt", "nameEn", "url", "position", "icon"} in that order; icon null when none.
nlohmann::ordered_json to_json(const Plugin& plugin);

struct RespostaDaApi {
    std::uint16_t status = 0;
    nlohmann::json body;  ///< null when absent
};

std::expected<RespostaDaApi, std::string> ler_resposta_da_api(const nlohmann::json& value);

/// "categoria" of `plugin_agentes`: 1 to 120 of a-z, 0-9 and "-", not starting with "-".
bool categoria_valida(std::string_view categoria);

}  // namespace zub::plugins

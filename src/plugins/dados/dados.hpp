#pragma once
// A plugin's own store of JSON values under text keys, within its quota. The bodies check their
// arguments, call one storage operation and answer the command's value or its code
// ("parametro_invalido", "sem_espaco", "interno"). The plugin id is checked by the caller.
// Blocking (one Store hold each); any thread.
#include <string_view>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub::plugins {

inline constexpr std::string_view kSemEspaco = "sem_espaco";
inline constexpr std::size_t kKeyMaxChars = 200;
inline constexpr std::size_t kValueMaxBytes = 1'048'576;

/// 1 to 200 characters in "/"-joined segments, each non-empty and made of ASCII letters,
/// digits, "-", ".", ":" and "_".
bool valid_data_key(std::string_view key);
/// 0 to 200 characters, each a key character or "/".
bool valid_data_prefix(std::string_view prefix);

/// The stored value, or null when the key holds none; a stored text that is not JSON: "interno".
Result<nlohmann::json> ler_dado_do_plugin(Store& store, std::string_view plugin, std::string_view chave);
/// Stores the value's compact text (members sorted) within the plugin's quota: null, or
/// "parametro_invalido" (key, null value, more than 1,048,576 bytes), "sem_espaco" (quota).
Result<nlohmann::json> gravar_dado_do_plugin(Store& store, std::string_view plugin, std::string_view chave,
                                             const nlohmann::json& valor);
/// Deletes the key (also when it held nothing): null.
Result<nlohmann::json> apagar_dado_do_plugin(Store& store, std::string_view plugin, std::string_view chave);
/// The plugin's keys that begin with `prefixo`, in byte order.
Result<nlohmann::json> listar_dados_do_plugin(Store& store, std::string_view plugin, std::string_view prefixo);

/// WARN "os dados do plugin não responderam" {error} under zub_desktop_lib::plugins::dados;
/// answers "interno".
std::string dados_do_plugin_falharam(StorageError error);

}  // namespace zub::plugins

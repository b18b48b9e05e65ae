/*
 * Carries out a plugin's read, write, delete and list commands. Arguments are checked before the
 * store is touched, so a refused key or value costs no storage call. Read and write results have
 * two layers: the outer says whether storage answered, the inner whether there was a value or
 * enough room. A storage failure goes through one logging helper, which hides the detail from the
 * caller. Values travel as text, compact when written and parsed strictly when read back.
 */
#include "plugins/dados/dados.hpp"

#include <string>

#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "plugins/plugin_id.hpp"
#include "storage/plugin_data.hpp"

namespace zub::plugins {
namespace {

using nlohmann::json;

constexpr std::string_view kTarget = "zub_desktop_lib::plugins::dados";

bool key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

std::unexpected<Error> invalid() {
    return fail(kParametroInvalido);
}

}  // namespace

bool valid_data_key(std::string_view key) {
    // Every allowed character is one byte, so bytes count characters here.
    if (key.empty() || key.size() > kKeyMaxChars) return false;
    // Starting as true refuses a leading "/". In "a//b" the second slash finds the flag still set,
    // and "a/" leaves it set for the final return.
    bool segment_empty = true;
    for (char c : key) {
        if (c == '/') {
            if (segment_empty) return false;
            segment_empty = true;
            continue;
        }
        if (!key_char(c)) return false;
        segment_empty = false;
    }
    return !segment_empty;
}

bool valid_data_prefix(std::string_view prefix) {
    // Looser than the key check, since a prefix may stop anywhere in a key: the empty text and
    // "a/" both pass.
    if (prefix.size() > kKeyMaxChars) return false;
    for (char c : prefix)
        if (!key_char(c) && c != '/') return false;
    return true;
}

std::string dados_do_plugin_falharam(StorageError error) {
    log::warn(kTarget, "os dados do plugin não responderam", {{"error", std::string(error.log_text())}});
    return std::string(kInterno);
}

Result<json> ler_dado_do_plugin(Store& store, std::string_view plugin, std::string_view chave) {
    if (!valid_data_key(chave)) return invalid();
    auto stored = ler_dado(store, plugin, chave);
    if (!stored) return fail(dados_do_plugin_falharam(stored.error()));
    if (!*stored) return json(nullptr);
    auto value = zub::json::parse_strict(**stored);
    if (!value) return fail(kInterno);
    return std::move(*value);
}

Result<json> gravar_dado_do_plugin(Store& store, std::string_view plugin, std::string_view chave, const json& valor) {
    if (!valid_data_key(chave)) return invalid();
    // Null is how a read answers "no value", so a stored null could not be told from a missing
    // key.
    if (valor.is_null()) return invalid();
    const std::string text = zub::json::compact(valor);
    // The limit counts serialized bytes: 1,048,574 plain ASCII letters plus two quotes fit
    // exactly, and one more letter is refused.
    if (text.size() > kValueMaxBytes) return invalid();
    auto stored = gravar_dado(store, plugin, chave, text, kPluginDataMaxBytes, kPluginDataMaxKeys);
    if (!stored) return fail(dados_do_plugin_falharam(stored.error()));
    if (!*stored) return fail(kSemEspaco);
    return json(nullptr);
}

Result<json> apagar_dado_do_plugin(Store& store, std::string_view plugin, std::string_view chave) {
    if (!valid_data_key(chave)) return invalid();
    auto deleted = apagar_dado(store, plugin, chave);
    if (!deleted) return fail(dados_do_plugin_falharam(deleted.error()));
    return json(nullptr);
}

Result<json> listar_dados_do_plugin(Store& store, std::string_view plugin, std::string_view prefixo) {
    if (!valid_data_prefix(prefixo)) return invalid();
    auto keys = listar_chaves(store, plugin, prefixo);
    if (!keys) return fail(dados_do_plugin_falharam(keys.error()));
    return json(std::move(*keys));
}

}  // namespace zub::plugins

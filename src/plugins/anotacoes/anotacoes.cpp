/*
 * Checks what a plugin sends, passes it to one storage operation and shapes the outcome into JSON
 * or an id. Arguments are refused before the store is touched, with a code that does not say which
 * one was wrong. Storage failures all go through one function that logs the detail and leaves the
 * plugin a general code.
 */
#include "plugins/anotacoes/anotacoes.hpp"

#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "lib/uuid.hpp"
#include "plugins/plugin_id.hpp"
#include "storage/plugin_data.hpp"

namespace zub::plugins {
namespace {

using nlohmann::ordered_json;

constexpr std::string_view kTarget = "zub_desktop_lib::plugins::anotacoes";

std::unexpected<Error> invalid() {
    return fail(kParametroInvalido);
}

bool valid_note_id(std::string_view id) {
    return !id.empty() && id.size() <= kNoteIdMaxBytes;
}

// Measured after trimming, so surrounding white space does not count towards the limit.
// salvar_anotacao_do_plugin trims the names in the same way before storing, and the two have to
// stay in step.
bool valid_folder_name(std::string_view name) {
    const auto trimmed = trim_white_space(name);
    return !trimmed.empty() && count_chars(trimmed) <= kFolderNameMaxChars &&
           trimmed.find('/') == std::string_view::npos;
}

bool valid_save(const NotaParaSalvar& n) {
    if (n.pasta.empty() || n.pasta.size() > kFolderPathMaxNames) return false;
    for (const auto& name : n.pasta)
        if (!valid_folder_name(name)) return false;
    if (is_blank(n.titulo) || count_chars(n.titulo) > kTitleMaxChars) return false;
    // A UTF-8 text never has more characters than bytes, so the cheap size test spares short texts
    // the count. A text of 1,500,000 bytes made of two-byte letters is counted, found to have
    // 750,000 characters and accepted.
    if (n.texto.size() > kTextMaxChars && count_chars(n.texto) > kTextMaxChars) return false;
    return !n.nota || valid_note_id(*n.nota);
}

}  // namespace

std::string anotacoes_do_plugin_falharam(StorageError error) {
    log::warn(kTarget, "as anotações do plugin não responderam", {{"error", std::string(error.log_text())}});
    return std::string(kInterno);
}

Result<ordered_json> conceder_anotacoes_ao_plugin(Store& store, std::string_view plugin,
                                                  const std::vector<std::string>& notas) {
    if (notas.size() > kGrantMaxIds) return invalid();
    // One bad id refuses the whole request before anything is granted.
    for (const auto& id : notas)
        if (!valid_note_id(id)) return invalid();
    auto granted = conceder_nota_ao_plugin(store, plugin, notas);
    if (!granted) return fail(anotacoes_do_plugin_falharam(granted.error()));
    ordered_json out = ordered_json::array();
    for (const auto& nota : *granted) {
        ordered_json entry = ordered_json::object();
        entry["id"] = nota.id;
        entry["titulo"] = nota.title;
        out.push_back(std::move(entry));
    }
    return out;
}

Result<ordered_json> ler_anotacao_do_plugin(Store& store, std::string_view plugin, std::string_view nota) {
    if (!valid_note_id(nota)) return invalid();
    auto read = ler_nota_do_plugin(store, plugin, nota);
    if (!read) return fail(anotacoes_do_plugin_falharam(read.error()));
    // The outer result tells whether storage answered, the inner one whether there is a note for
    // this plugin. No note is a success with null, not an error.
    if (!*read) return ordered_json(nullptr);
    ordered_json out = ordered_json::object();
    out["id"] = (*read)->id;
    out["titulo"] = (*read)->title;
    out["texto"] = (*read)->body;
    out["atualizadaEm"] = (*read)->updated_at_ms;
    return out;
}

Result<std::string> salvar_anotacao_do_plugin(Store& store, std::string_view plugin, const NotaParaSalvar& nota) {
    if (!valid_save(nota)) return invalid();
    std::vector<std::string> pasta;
    pasta.reserve(nota.pasta.size());
    for (const auto& name : nota.pasta) pasta.emplace_back(trim_white_space(name));
    // Made before the call, for the case that the note is created.
    const std::string novo_id = new_uuid_v4();
    // A view into the caller's `nota`, which stays alive through the storage call.
    std::optional<std::string_view> existing;
    if (nota.nota) existing = *nota.nota;
    auto saved = salvar_nota_do_plugin(store, plugin, pasta, nota.titulo, nota.texto, existing, novo_id,
                                       [] { return new_uuid_v4(); });
    if (!saved) return fail(anotacoes_do_plugin_falharam(saved.error()));
    // Taken from the storage's answer because `novo_id` applies only when a note was created.
    return saved->id;
}

}  // namespace zub::plugins

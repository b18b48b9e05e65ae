#pragma once
// Notebook notes for plugins: a plugin writes ordinary notes into a folder path of its choosing,
// reads back the notes it wrote and the ones granted to it, and is granted notes by id. The
// bodies check their arguments, call one storage operation and answer the command's value or
// its code ("parametro_invalido", "interno"). The plugin id is checked by the caller. Blocking;
// any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/json/instances.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub::plugins {

inline constexpr std::size_t kGrantMaxIds = 20;
inline constexpr std::size_t kNoteIdMaxBytes = 100;
inline constexpr std::size_t kFolderPathMaxNames = 5;
inline constexpr std::size_t kFolderNameMaxChars = 120;
inline constexpr std::size_t kTitleMaxChars = 300;
inline constexpr std::size_t kTextMaxChars = 1'048'576;

/// Grants each existing note of `notas` (at most 20 ids of 1 to 100 bytes) and answers
/// [{id, titulo}] in the order given (an id given twice answers twice; a missing note is left out).
Result<nlohmann::ordered_json> conceder_anotacoes_ao_plugin(Store& store, std::string_view plugin,
                                                            const std::vector<std::string>& notas);
/// {id, titulo, texto, atualizadaEm} of a note the plugin wrote or was granted, or null.
Result<nlohmann::ordered_json> ler_anotacao_do_plugin(Store& store, std::string_view plugin, std::string_view nota);

/// What `salvar_anotacao_do_plugin` was given.
struct NotaParaSalvar {
    std::optional<std::string> nota;
    std::vector<std::string> pasta;
    std::string titulo;
    std::string texto;
};
/// Updates the plugin's own note `nota`, or creates one under `pasta` (existing folders matched
/// without case or accents) with an id made here; answers the note's id. The caller emits
/// "notebook:changed" after a success.
Result<std::string> salvar_anotacao_do_plugin(Store& store, std::string_view plugin, const NotaParaSalvar& nota);

/// WARN "as anotações do plugin não responderam" {error} under
/// zub_desktop_lib::plugins::anotacoes; answers "interno".
std::string anotacoes_do_plugin_falharam(StorageError error);

}  // namespace zub::plugins

#pragma once
// What plugins keep on this machine: a key/value store per plugin within a quota (bytes of the
// values and number of keys), and notebook notes that a plugin created (it owns them) or that
// the user granted it to read. The plugin layer validates keys, values and paths first. Every
// operation takes the Store lock (ler_nota_do_plugin twice: the permission check, then the
// read); blocks; any thread; Query on any database failure or a poisoned lock.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/notebook.hpp"
#include "storage/sqlite.hpp"
#include "storage/storage_error.hpp"
#include "storage/store.hpp"

namespace zub {

/// The quota the plugin layer passes: 50 MiB of values and 10,000 keys per plugin.
inline constexpr std::uint64_t kPluginDataMaxBytes = 52'428'800;
inline constexpr std::uint64_t kPluginDataMaxKeys = 10'000;

/// The stored value of a key; none when absent.
StorageResult<std::optional<std::string>> ler_dado(Store& store, std::string_view plugin, std::string_view chave);
/// Deletes a key; success also when it was absent.
StorageResult<void> apagar_dado(Store& store, std::string_view plugin, std::string_view chave);
/// Stores a value when the plugin's other values plus this one (UTF-8 bytes) stay within
/// `max_bytes` and the plugin holds fewer than `max_keys` other keys: true when stored, false
/// (nothing written) when the quota refuses it. Check and write are one transaction.
StorageResult<bool> gravar_dado(Store& store, std::string_view plugin, std::string_view chave, std::string_view valor,
                                std::uint64_t max_bytes, std::uint64_t max_keys);
/// The plugin's keys that begin with `prefixo` (exact, case-sensitive; "" lists all), in binary order.
StorageResult<std::vector<std::string>> listar_chaves(Store& store, std::string_view plugin, std::string_view prefixo);

/// Whether the plugin created (owns) the note; on a connection whose lock the caller holds.
StorageResult<bool> nota_e_do_plugin(db::Connection& db, std::string_view plugin, std::string_view nota_id);
/// The note when the plugin owns it or was granted it and it exists; none otherwise.
StorageResult<std::optional<NotebookNote>> ler_nota_do_plugin(Store& store, std::string_view plugin,
                                                              std::string_view nota_id);

struct SavedPluginNote {
    std::string id;
    bool criada = false;  ///< a new note was created
    bool operator==(const SavedPluginNote&) const = default;
};

/// Updates the plugin's own note `nota` (title trimmed, body as given) when it owns it and it
/// exists; otherwise creates note `novo_id` in the folder path `pasta` (existing folders matched
/// by name without case or accents, missing ones created with ids from `gerar_id`) and records
/// the plugin as its owner. One transaction.
StorageResult<SavedPluginNote> salvar_nota_do_plugin(Store& store, std::string_view plugin,
                                                     const std::vector<std::string>& pasta, std::string_view titulo,
                                                     std::string_view texto, std::optional<std::string_view> nota,
                                                     std::string_view novo_id,
                                                     const std::function<std::string()>& gerar_id);

struct NotaConcedida {
    std::string id;
    std::string title;
    bool operator==(const NotaConcedida&) const = default;
};

/// Grants the plugin read access to each existing note of `ids` (missing ones skipped); answers
/// the notes granted, in the order given. One transaction.
StorageResult<std::vector<NotaConcedida>> conceder_nota_ao_plugin(Store& store, std::string_view plugin,
                                                                  const std::vector<std::string>& ids);

}  // namespace zub

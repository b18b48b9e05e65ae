/*
 * Keeps per-plugin key/value rows within a quota and ties notebook notes to the plugins that may
 * change or read them. Two tables carry the note rights: plugin_notas marks notes a plugin created
 * and may overwrite, plugin_notas_lidas marks notes it may only read. Saving a note checks the
 * first table, reading one checks both, and granting fills the second. Operations that write
 * several rows, or check before writing, do so in one transaction under the Store lock, so a check
 * still holds when its write happens.
 */
#include "storage/plugin_data.hpp"

#include <limits>

#include "lib/text.hpp"
#include "lib/unicode.hpp"
#include "storage/folders.hpp"
#include "storage/wall_clock.hpp"

namespace zub {
namespace {

// Sums without wrapping: the test subtracts b from the maximum, which cannot underflow, and a sum
// that would pass the maximum becomes the maximum. A wrapped sum would look small and slip under
// the quota.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// How folder names are compared when a plugin names a path: lower-cased, accents folded.
std::string folder_key(std::string_view name) {
    // When lower-casing gives no result, the name is used with its case kept, and accents are
    // still folded.
    auto lower = to_lower_unicode(name);
    return fold_accents(lower ? *lower : std::string(name));
}

// A folder as the path walk in salvar_nota_do_plugin needs it, with its comparison key computed
// once instead of at each path step.
struct KnownFolder {
    std::string id;
    std::optional<std::string> parent_id;
    std::string key;
};

}  // namespace

StorageResult<std::optional<std::string>> ler_dado(Store& store, std::string_view plugin, std::string_view chave) {
    return store.with([&](db::Connection& db) {
        return db.query_value<std::string>("SELECT valor FROM plugin_dados WHERE plugin = ?1 AND chave = ?2", plugin,
                                           chave);
    });
}

StorageResult<void> apagar_dado(Store& store, std::string_view plugin, std::string_view chave) {
    return store.with([&](db::Connection& db) -> StorageResult<void> {
        ZUB_TRY_VOID(db.run("DELETE FROM plugin_dados WHERE plugin = ?1 AND chave = ?2", plugin, chave));
        return {};
    });
}

StorageResult<bool> gravar_dado(Store& store, std::string_view plugin, std::string_view chave, std::string_view valor,
                                std::uint64_t max_bytes, std::uint64_t max_keys) {
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) -> StorageResult<bool> {
        auto tx = ZUB_TRY(db.begin());
        // Bytes, not characters: CAST AS BLOB makes length() count the UTF-8 bytes of the text.
        // The sum runs over every row of the plugin, so it is read from the index on that very
        // expression (plugin_dados_tamanho) without touching the values; the key's own row is
        // then taken off by its primary key. Excluding the key inside the sum would make SQLite
        // read all 50 MiB of values at each write.
        auto usage = ZUB_TRY((db.query_row<std::int64_t, std::int64_t>(
            "SELECT COALESCE(SUM(length(CAST(valor AS BLOB))), 0), COUNT(*) FROM plugin_dados WHERE plugin = ?1",
            plugin)));
        auto [other_bytes, other_keys] = usage.value_or(std::tuple<std::int64_t, std::int64_t>{0, 0});
        auto own = ZUB_TRY(db.query_value<std::int64_t>(
            "SELECT length(CAST(valor AS BLOB)) FROM plugin_dados WHERE plugin = ?1 AND chave = ?2", plugin, chave));
        // Replacing a value must not count the old one. With values of 30 and 20 bytes and a limit
        // of 60, writing 25 bytes over the 20 gives 50 - 20 + 25 = 55, which fits; without the
        // subtraction it would be 75 and be refused.
        if (own) {
            other_bytes -= *own;
            other_keys -= 1;
        }
        auto total = saturating_add(static_cast<std::uint64_t>(other_bytes), valor.size());
        // A total equal to max_bytes is accepted. The key count excludes the key being written, so
        // a plugin holding exactly max_keys keys can still overwrite one of them (max_keys - 1
        // others) but cannot add another.
        if (total > max_bytes || static_cast<std::uint64_t>(other_keys) >= max_keys) return false;
        ZUB_TRY_VOID(
            db.run("INSERT INTO plugin_dados (plugin, chave, valor, updated_at_ms) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT(plugin, chave) DO UPDATE SET valor = excluded.valor, "
                   "updated_at_ms = excluded.updated_at_ms",
                   plugin, chave, valor, now));
        ZUB_TRY_VOID(tx.commit());
        return true;
    });
}

// With the prefix "a_", the key "b" lies inside the range but fails the substr test, since the
// range has no upper end.
StorageResult<std::vector<std::string>> listar_chaves(Store& store, std::string_view plugin, std::string_view prefixo) {
    return store.with([&](db::Connection& db) {
        // An exact prefix compare (LIKE would ignore case and treat "_" and "%" as wildcards).
        // Every key that starts with the prefix sorts at or after it, so the range narrows the
        // index walk and the substr test decides.
        return db.query_column<std::string>(
            "SELECT chave FROM plugin_dados WHERE plugin = ?1 AND chave >= ?2 "
            "AND substr(chave, 1, length(?2)) = ?2 ORDER BY chave ASC",
            plugin, prefixo);
    });
}

// Takes a connection rather than the Store so that callers can run it inside their own locked
// call, and within their transaction if they have one.
StorageResult<bool> nota_e_do_plugin(db::Connection& db, std::string_view plugin, std::string_view nota_id) {
    auto found = ZUB_TRY(
        db.query_value<std::int64_t>("SELECT 1 FROM plugin_notas WHERE plugin = ?1 AND nota_id = ?2", plugin, nota_id));
    return found.has_value();
}

StorageResult<std::optional<NotebookNote>> ler_nota_do_plugin(Store& store, std::string_view plugin,
                                                              std::string_view nota_id) {
    auto allowed = store.with([&](db::Connection& db) -> StorageResult<bool> {
        // Ownership implies read access, so the grants table is consulted only when the plugin
        // does not own the note.
        if (ZUB_TRY(nota_e_do_plugin(db, plugin, nota_id))) return true;
        auto granted = ZUB_TRY(db.query_value<std::int64_t>(
            "SELECT 1 FROM plugin_notas_lidas WHERE plugin = ?1 AND nota_id = ?2", plugin, nota_id));
        return granted.has_value();
    });
    if (!allowed) return std::unexpected(allowed.error());
    // No permission and no such note give the same empty answer, so a plugin cannot learn from it
    // whether an id exists.
    if (!*allowed) return std::nullopt;
    // Called after the first locked call has ended because notebook_note takes the lock itself.
    // The note can be deleted in between; that shows up as not_found and becomes none below.
    auto note = notebook_note(store, nota_id);
    if (!note) {
        if (note.error() == StorageError::not_found) return std::nullopt;
        return std::unexpected(note.error());
    }
    return std::optional<NotebookNote>(std::move(*note));
}

StorageResult<SavedPluginNote> salvar_nota_do_plugin(Store& store, std::string_view plugin,
                                                     const std::vector<std::string>& pasta, std::string_view titulo,
                                                     std::string_view texto, std::optional<std::string_view> nota,
                                                     std::string_view novo_id,
                                                     const std::function<std::string()>& gerar_id) {
    auto now = storage_now_ms();
    auto title = trim_white_space(titulo);
    return store.with([&](db::Connection& db) -> StorageResult<SavedPluginNote> {
        auto tx = ZUB_TRY(db.begin());
        if (nota && ZUB_TRY(nota_e_do_plugin(db, plugin, *nota))) {
            // An ownership row alone is not enough: if the note itself is gone, control falls
            // through and a new note is made under novo_id, not under the old id.
            auto exists = ZUB_TRY(db.query_value<std::int64_t>("SELECT 1 FROM notebook_notes WHERE id = ?1", *nota));
            if (exists) {
                // An update leaves the note in its present folder; the path in pasta counts only
                // for a new note.
                ZUB_TRY_VOID(db.run("UPDATE notebook_notes SET title = ?2, body = ?3, updated_at_ms = ?4 WHERE id = ?1",
                                    *nota, title, texto, now));
                ZUB_TRY_VOID(tx.commit());
                return SavedPluginNote{std::string(*nota), false};
            }
        }

        // A new note: walk the folder path, reusing folders that match by name and creating the rest.
        std::vector<KnownFolder> known;
        auto stored = ZUB_TRY(folders::list_folders(db, kNotebookFolderTables));
        for (auto& f : stored) {
            auto key = folder_key(f.name);
            known.push_back(KnownFolder{std::move(f.id), std::move(f.parent_id), std::move(key)});
        }
        // The folder reached so far; none is the top level, where the note lands if pasta is
        // empty. With "Projetos" stored at the top and the path "projetos", "Atas", the first step
        // matches it and sets its id here, and the second looks for "atas" under that id, creating
        // "Atas" if absent.
        std::optional<std::string> current;
        for (const auto& raw_name : pasta) {
            auto name = trim_white_space(raw_name);
            auto key = folder_key(name);
            const KnownFolder* match = nullptr;
            for (const auto& f : known) {
                // The parent must match too, so a folder of the same name elsewhere in the tree is
                // not taken. Among siblings with equal keys the first listed wins.
                if (f.parent_id == current && f.key == key) {
                    match = &f;
                    break;
                }
            }
            if (match != nullptr) {
                current = match->id;
                continue;
            }
            // Called once per missing folder, while the lock is held and the transaction is open.
            auto id = gerar_id();
            ZUB_TRY_VOID(
                db.run("INSERT INTO notebook_folders (id, parent_id, name, created_at_ms, updated_at_ms) "
                       "VALUES (?1, ?2, ?3, ?4, ?4)",
                       id, current, name, now));
            known.push_back(KnownFolder{id, current, key});
            // Moved last, because the row and the known entry above still need the id and the
            // previous parent.
            current = std::move(id);
        }
        ZUB_TRY_VOID(
            db.run("INSERT INTO notebook_notes (id, folder_id, title, body, created_at_ms, updated_at_ms) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?5)",
                   novo_id, current, title, texto, now));
        // Committed together with the note: without this row a later save naming the note would
        // create another one instead of updating it.
        ZUB_TRY_VOID(db.run("INSERT OR REPLACE INTO plugin_notas (plugin, nota_id, created_at_ms) VALUES (?1, ?2, ?3)",
                            plugin, novo_id, now));
        ZUB_TRY_VOID(tx.commit());
        return SavedPluginNote{std::string(novo_id), true};
    });
}

StorageResult<std::vector<NotaConcedida>> conceder_nota_ao_plugin(Store& store, std::string_view plugin,
                                                                  const std::vector<std::string>& ids) {
    auto now = storage_now_ms();
    return store.with([&](db::Connection& db) -> StorageResult<std::vector<NotaConcedida>> {
        auto tx = ZUB_TRY(db.begin());
        std::vector<NotaConcedida> granted;
        for (const auto& id : ids) {
            auto title = ZUB_TRY(db.query_value<std::string>("SELECT title FROM notebook_notes WHERE id = ?1", id));
            if (!title) continue;
            // A grant that conflicts with an existing row leaves that row and its time alone, yet
            // the note is still reported as granted. An id repeated in ids is therefore reported
            // twice.
            ZUB_TRY_VOID(
                db.run("INSERT OR IGNORE INTO plugin_notas_lidas (plugin, nota_id, created_at_ms) VALUES (?1, ?2, ?3)",
                       plugin, id, now));
            granted.push_back(NotaConcedida{id, std::move(*title)});
        }
        ZUB_TRY_VOID(tx.commit());
        return granted;
    });
}

}  // namespace zub

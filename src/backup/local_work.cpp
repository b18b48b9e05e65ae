#include "backup/local_work.hpp"

#include <utility>

#include "backup/container.hpp"
#include "lib/json/strict.hpp"
#include "storage/backup_document.hpp"

namespace zub::backup {
namespace {

using nlohmann::json;

// Each step below takes its input by value: the input is destroyed as soon as the call that
// handed it over is done, and its buffer freed with it. (Assigning an empty string would not do:
// libstdc++ keeps the target's buffer when a short string is moved into it.)

// The document's compact text, or why there is none; the document goes when this returns.
BackupResult<std::string> local_document_text(Store& store, std::size_t max_bytes) {
    auto document = export_local_tables(store);
    if (!document) return std::unexpected(BackupError::of_storage(document.error()));
    std::optional<std::string> text;
    try {
        text = backup_document_text(*document, max_bytes);
    } catch (const std::exception&) {
        return std::unexpected(BackupError::unreadable());
    }
    // A document the restore would refuse as too large is never sent.
    if (!text) return std::unexpected(BackupError::other("backup_too_large"));
    return std::move(*text);
}

BackupResult<std::string> compressed(std::string text) {
    return comprimir_backup(text);
}

// The blob opened in its own buffer and inflated; that buffer (the plaintext) goes on return.
BackupResult<std::string> inflated(std::string blob, BackupKey key, std::size_t max_bytes) {
    auto plain = abrir_backup(key.bytes, std::move(blob));
    key = BackupKey();
    if (!plain) return std::unexpected(std::move(plain.error()));
    return descomprimir_backup(*plain, max_bytes);
}

// The parsed document; the text goes on return.
BackupResult<json> parsed(std::string text) {
    auto document = zub::json::parse_strict(text);
    if (!document) return std::unexpected(BackupError::unreadable());
    return std::move(*document);
}

}  // namespace

BackupResult<std::string> compressed_local_document(Store& store, std::size_t max_bytes) {
    auto text = local_document_text(store, max_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    return compressed(std::move(*text));
}

BackupResult<void> restore_local_blob(Store& store, std::string blob, BackupKey key, std::size_t max_bytes) {
    auto text = inflated(std::move(blob), std::move(key), max_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    auto document = parsed(std::move(*text));
    if (!document) return std::unexpected(std::move(document.error()));
    auto imported = import_local_tables(store, std::move(*document));
    if (!imported) return std::unexpected(BackupError::of_storage(imported.error()));
    return {};
}

}  // namespace zub::backup

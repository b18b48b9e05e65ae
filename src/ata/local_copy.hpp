#pragma once
// Where the local copy of a document being edited lives and how its file is named, and the
// route its saves go back to. A template's copy lies in "modelos-de-ata"/<template id>, a
// generated minutes document's in "atas"/<minutes id>, both inside the local application data
// folder; each document has a folder of its own.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ata/erro_da_ata.hpp"

namespace zub {
class App;
}

namespace zub::ata {

/// The kind of a document being edited; it chooses the folder and the route of a re-upload.
enum class DocumentKind { ata_template, generated_minutes };

/// The local copy of a document: its full path and its kind.
struct LocalDocument {
    std::filesystem::path path;
    DocumentKind kind = DocumentKind::ata_template;
};

/// Whether `id` may name a folder: not empty, not "." or "..", and without "/", "\" or NUL.
bool valid_document_id(std::string_view id);

/// The folder of a document's local copy ("modelos-de-ata" or "atas", then the id, in the local
/// application data folder), created with every missing parent. Disco when the id cannot name
/// a folder (nothing is created), when no data folder is known or when it cannot be created.
/// Blocks (file system); any thread.
std::expected<std::filesystem::path, ErroDaAta> caminho_do_modelo(App& app, std::string_view id,
                                                                  DocumentKind kind = DocumentKind::ata_template);

/// `text` with each of " * / : < > ? \ | replaced by "-"; everything else is copied.
std::string collect_filtered_chars(std::string_view text);

/// The file name of a local copy: the reserved characters as hyphens, white space trimmed at
/// both ends, control characters (C0 and DEL) as hyphens, trailing full stops removed, then
/// ".docx"; "modelo.docx" when nothing is left.
std::string nome_do_arquivo_do_modelo(std::string_view name);

/// The route of a re-upload: "/ata-templates/" or "/atas/", then the id as one encoded path
/// segment. None for "", "." and "..".
std::optional<std::string> format_one_of_two(DocumentKind kind, std::string_view id);

/// The backend's base address (the `backend_url` setting).
std::string endereco_do_backend(App& app);

}  // namespace zub::ata

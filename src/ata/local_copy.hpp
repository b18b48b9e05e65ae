#pragma once
// Where the local copy of a document being edited lives and how its file is named, and the
// route its saves go back to. A template's copy lies in "modelos-de-ata"/<template id>, a
// generated minutes document's in "atas"/<minutes id>, both inside the local application data
// folder; each document has a folder of its own.
#include <cstddef>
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

/// The longest file name the file systems take, in bytes, and the extension of every copy.
inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::string_view kDocxExtension = ".docx";

/// The longest prefix of UTF-8 `text` of at most `max_bytes` bytes that ends on a character
/// boundary.
std::string cortar_utf8(std::string_view text, std::size_t max_bytes);

/// `text` with each of " * / : < > ? \ | replaced by "-"; everything else is copied.
std::string collect_filtered_chars(std::string_view text);

/// The file name of a local copy: the reserved characters as hyphens, white space trimmed at
/// both ends, control characters (C0 and DEL) as hyphens, cut on a character boundary so the
/// whole name fits `kMaxFileNameBytes`, trailing full stops removed, then ".docx";
/// "modelo.docx" when nothing is left.
std::string nome_do_arquivo_do_modelo(std::string_view name);

/// The name under which an open keeps a copy holding unsent changes, beside the copy
/// `file_name` ("x.docx"): "x (alterações locais).docx", then "x (alterações locais 2).docx" and so
/// on for `n` = 2, …; the stem is cut so the name fits `kMaxFileNameBytes`.
std::string nome_da_copia_guardada(std::string_view file_name, int n);

/// Whether `bytes` is a whole document: a ZIP package (as every .docx is) whose end of central
/// directory record, with its comment, ends the file, whose every entry has a local header that
/// agrees with its central one, and whose every entry reads with its CRC-32 (what `unzip -t`
/// tests) to its declared size. An empty copy, one cut short while an editor rewrites it, or one an
/// editor is overwriting in place (old central directory, new entries) is not. Reads `bytes`
/// where they are, the entries through one small buffer. Pure; blocks (CPU) for large packages.
bool is_whole_document(std::string_view bytes);

/// Remembers the hash of what the local copy at `path` holds in step with the backend (its
/// download, or its last accepted upload), for the life of the App; `copia_em_dia` answers it.
/// Any thread.
void lembrar_copia_em_dia(App& app, const std::filesystem::path& path, std::string hash);
std::optional<std::string> copia_em_dia(App& app, const std::filesystem::path& path);

/// The route of a re-upload: "/ata-templates/" or "/atas/", then the id as one encoded path
/// segment. None for "", "." and "..".
std::optional<std::string> format_one_of_two(DocumentKind kind, std::string_view id);

/// The backend's base address (the `backend_url` setting).
std::string endereco_do_backend(App& app);

}  // namespace zub::ata

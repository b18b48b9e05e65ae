#pragma once
// The two PDF readers (poppler). Each is meant to run alone in the extraction helper process:
// poppler is not safe against every hostile file (a password-protected file crashes it in
// places), so a fault must end a process, never the app. Blocks (CPU only).
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zub::chat::arquivos {

/// The first reader: the text of the whole document, or the reader's error text (in Portuguese).
std::expected<std::string, std::string> pdf_document_text(std::string_view bytes);
/// The second reader: the text of each page in page order, joined with line feeds (a page that
/// gives nothing is left out); none when the document cannot be opened.
std::optional<std::string> pdf_page_texts(std::string_view bytes);

}  // namespace zub::chat::arquivos

#pragma once
// The raw text of the Office Open XML formats (DOCX, XLSX, PPTX): the parts a document needs,
// read from its ZIP package and parsed, laid out as plain text with a light markup ("## " before
// headings, slide and sheet titles, "- " before list items, " | " between cells). The text is
// raw: the caller cleans it. Blocks (CPU only); any thread; every failure is a FileError and
// the first one ends the reading.
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "chat/arquivos/file_error.hpp"

namespace zub::chat::arquivos {

/// The text of a DOCX file.
FileResult<std::string> texto_do_word(std::string_view bytes);
/// The text of an XLSX file (sheets in workbook order, stopping early on large sheets).
FileResult<std::string> texto_da_planilha(std::string_view bytes);
/// The text of a PPTX file (slides in presentation order, with their speaker notes).
FileResult<std::string> texto_dos_slides(std::string_view bytes);

/// A target of a relationships part as a path from the package root.
std::string resolver_alvo(std::string_view base, std::string_view target);

/// Relationship id → (target path, relationship type).
using Relacoes = std::map<std::string, std::pair<std::string, std::string>, std::less<>>;

}  // namespace zub::chat::arquivos

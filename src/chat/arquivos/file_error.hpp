#pragma once
// FileError: why an attached file gives no text. Its code is what the interface receives.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zub::chat::arquivos {

enum class FileError : std::uint8_t {
    tipo,       ///< no extension, or one the chat does not read
    antigo,     ///< a binary Office format from before Office Open XML
    grande,     ///< the file, an entry or a package is too large (or the reader hit a limit)
    quebrado,   ///< damaged, encrypted, not what its name says, or unreadable
    sem_texto,  ///< nothing but white space is left after cleaning
};

/// "arquivo_tipo", "arquivo_antigo", "arquivo_grande", "arquivo_quebrado", "arquivo_sem_texto".
constexpr std::string_view file_error_code(FileError e) {
    switch (e) {
        case FileError::tipo:
            return "arquivo_tipo";
        case FileError::antigo:
            return "arquivo_antigo";
        case FileError::grande:
            return "arquivo_grande";
        case FileError::quebrado:
            return "arquivo_quebrado";
        case FileError::sem_texto:
            return "arquivo_sem_texto";
    }
    return "arquivo_quebrado";
}

/// The error for a code written by `file_error_code`; none for any other text.
constexpr std::optional<FileError> file_error_from_code(std::string_view code) {
    for (auto e : {FileError::tipo, FileError::antigo, FileError::grande, FileError::quebrado, FileError::sem_texto})
        if (file_error_code(e) == code) return e;
    return std::nullopt;
}

template <class T>
using FileResult = std::expected<T, FileError>;

}  // namespace zub::chat::arquivos

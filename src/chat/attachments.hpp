#pragma once
// Attachments of a chat message: the reading of a dropped file into a DocumentoNovo (kind and
// media type by extension, limits, plain text decoding, PDF and Office text through the
// extraction helper, cleaning) and the checks of the images and documents a chat turn carries.
// Logs under zub_desktop_lib::chat::arquivos: the two warnings of the PDF reading and a warning
// naming each limit a helper hit.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "chat/arquivos/file_error.hpp"
#include "chat/records.hpp"
#include "storage/chat_source.hpp"

namespace zub {
class App;
}

namespace zub::chat {

using arquivos::file_error_code;
using arquivos::FileError;
using arquivos::FileResult;

/// A decoded attached document may hold at most this many bytes.
inline constexpr std::size_t kMaxDocumentBytes = 20'971'520;
/// A decoded attached image may hold at most this many bytes.
inline constexpr std::size_t kMaxImageBytes = 8'388'608;
/// A document's cleaned text keeps at most this many characters.
inline constexpr std::size_t kMaxTextChars = 40'000;
/// Names of checked attachments and the media type of a checked document.
inline constexpr std::size_t kMaxAttachmentNameChars = 200;

/// A document's kind and media type by the extension of its name.
struct FileType {
    DocumentKind kind;
    std::string_view mime;
};

/// The type by the text after the last "." (ASCII letters compared in lower case): tipo for no
/// extension or an unknown one, antigo for "doc", "xls", "ppt".
FileResult<FileType> tipo_do_arquivo(std::string_view name);

/// The text of a plain-text or code file: a UTF-8 byte-order mark dropped; valid UTF-8 as it is,
/// anything else read byte by byte as ISO-8859-1.
std::string texto_de_arquivo_de_texto(std::string_view bytes);

/// A cleaned text and whether it was cut to kMaxTextChars.
struct TextoLimpo {
    std::string text;
    bool cut = false;
    bool operator==(const TextoLimpo&) const = default;
};

/// Control characters but tab and line feed removed, trailing white space of each line removed,
/// runs of empty lines made one, the whole trimmed, then cut to 40,000 characters; sem_texto when
/// nothing is left. Pure; any thread.
FileResult<TextoLimpo> normalizar_texto(std::string_view raw);

/// True when the text holds a letter or a digit (Unicode alphabetic or numeric).
bool texto_utilizavel(std::string_view text);

/// Reads one attached file. Runtime thread: plain text is decoded and cleaned on the blocking
/// pool, PDF and Office files are read by the extraction helper.
boost::asio::awaitable<FileResult<DocumentoNovo>> ler_arquivo_anexado(App& app, std::string name, std::string bytes);

/// The raw text of a PDF: the whole-document reader, then (when it gave nothing usable) the
/// page-by-page reader, each in a helper of its own. Runtime thread.
boost::asio::awaitable<FileResult<std::string>> texto_do_pdf(App& app, std::string_view bytes);

/// Checks an image of a chat turn: "chat_image_type", "chat_image_invalid", "chat_image_too_big".
std::expected<NewChatImage, std::string_view> imagem_do_chat(const ImagemNova& image);
/// Checks a document of a chat turn: "arquivo_tipo", "arquivo_sem_texto".
std::expected<NewChatDocument, std::string_view> documento_do_chat(const DocumentoNovo& document);

}  // namespace zub::chat

/*
 * Turns a dropped file into cleaned text and checks the attachments that a chat turn carries. The
 * extension picks the route: text and code are decoded here from the bytes, while PDF and Office
 * bytes go to a helper whose reply is sorted into text or a FileError. Both routes meet in
 * normalizar_texto, run on the blocking pool, where a file that gave no text ends as sem_texto.
 * The two checks for a chat turn stand apart from that path: they test the fields they receive on
 * their own and cut names and texts again. No mutable state is shared between calls.
 */
#include "chat/attachments.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>

#include "chat/arquivos/protocol.hpp"
#include "chat/extract_helper.hpp"
#include "context/app.hpp"
#include "lib/async/sleep.hpp"
#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "lib/text.hpp"
#include "lib/unicode.hpp"

namespace zub::chat {
namespace {

namespace asio = boost::asio;
using arquivos::Reader;

constexpr std::string_view kTarget = "zub_desktop_lib::chat::arquivos";

struct Extension {
    std::string_view extension;
    DocumentKind kind;
    std::string_view mime;
};

// Extensions are written in lower case and without the dot, because tipo_do_arquivo lowers the
// name's extension before it compares. A new row must also raise the count in the type.
constexpr std::array<Extension, 22> kExtensions{{
    {"md", DocumentKind::texto, "text/markdown"},
    {"markdown", DocumentKind::texto, "text/markdown"},
    {"txt", DocumentKind::texto, "text/plain"},
    {"log", DocumentKind::texto, "text/plain"},
    {"csv", DocumentKind::texto, "text/csv"},
    {"tsv", DocumentKind::texto, "text/tab-separated-values"},
    {"json", DocumentKind::texto, "application/json"},
    {"xml", DocumentKind::texto, "application/xml"},
    {"html", DocumentKind::codigo, "text/html"},
    {"htm", DocumentKind::codigo, "text/html"},
    {"css", DocumentKind::codigo, "text/css"},
    {"js", DocumentKind::codigo, "text/javascript"},
    {"mjs", DocumentKind::codigo, "text/javascript"},
    {"cjs", DocumentKind::codigo, "text/javascript"},
    {"jsx", DocumentKind::codigo, "text/javascript"},
    {"ts", DocumentKind::codigo, "text/typescript"},
    {"tsx", DocumentKind::codigo, "text/typescript"},
    {"pdf", DocumentKind::pdf, "application/pdf"},
    {"docx", DocumentKind::word, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", DocumentKind::excel, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", DocumentKind::powerpoint, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"", DocumentKind::texto, ""},  // never matches: an empty extension is refused first
}};

// The kind of a document in a chat turn arrives as text, so documento_do_chat compares it with
// these words exactly, letter case included.
constexpr std::array<std::string_view, 6> kKindWords{"pdf", "word", "excel", "texto", "codigo", "powerpoint"};
constexpr std::array<std::string_view, 4> kImageTypes{"image/jpeg", "image/png", "image/webp", "image/gif"};

// Bytes outside A to Z stay as they are, so a multi-byte UTF-8 character in a file name passes
// through unbroken.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Carriage return lies below 0x20 and is not excepted, so a Windows line end "\r\n" comes out as
// "\n" and the line splitting in normalizar_texto needs to know one line end only.
bool is_dropped_control(char32_t c) {
    return (c < 0x20 && c != U'\t' && c != U'\n') || (c >= 0x7F && c <= 0x9F);
}

std::string_view trim_end_white_space(std::string_view line) {
    // Walk back over whole characters: a White_Space character may be several bytes long.
    std::size_t keep = 0;
    // After the loop, keep is the offset just past the last character that is not white space. For
    // "a b  " it ends at 3, so the inner space stays; for a line of white space it stays 0 and the
    // result is empty.
    std::size_t i = 0;
    while (i < line.size()) {
        char32_t c = next_code_point(line, i);
        if (!is_white_space(c)) keep = i;
    }
    return line.substr(0, keep);
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    // Each byte gives at most two bytes, so this reservation covers the worst case.
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        if (b < 0x80) {
            out += static_cast<char>(b);
        } else {
            // Bytes from 0x80 up become a two-byte sequence: the top two bits go into the lead
            // byte and the low six into the second. 0xE9 gives 0xC3 0xA9, which is "é".
            out += static_cast<char>(0xC0 | (b >> 6));
            out += static_cast<char>(0x80 | (b & 0x3F));
        }
    }
    return out;
}

// What a helper's limit means for the reading: the file is too large to read here.
FileError limit_hit(const HelperOutcome& outcome, Reader reader) {
    log::warn(kTarget, "a leitura do anexo passou de um limite",
              {{"limite", outcome.limit}, {"leitor", std::string(arquivos::reader_name(reader))}});
    return FileError::grande;
}

// Sorts a helper's outcome into text or error: a limit is grande, a helper that died is quebrado,
// and a reply is told apart by its prefix. A reply with neither prefix, or with an error code that
// is not known, also ends as quebrado.
asio::awaitable<FileResult<std::string>> office_text(App& app, Reader reader, std::string_view bytes) {
    auto outcome = co_await run_in_helper(app, reader, bytes);
    if (outcome.kind == HelperOutcome::Kind::limit) co_return std::unexpected(limit_hit(outcome, reader));
    if (outcome.kind == HelperOutcome::Kind::died) co_return std::unexpected(FileError::quebrado);
    std::string_view reply = outcome.reply;
    if (reply.starts_with(arquivos::kReplyOk)) {
        reply.remove_prefix(arquivos::kReplyOk.size());
        // The reply is a view into outcome, which ends with this coroutine, so the text must be
        // copied out.
        co_return std::string(reply);
    }
    if (reply.starts_with(arquivos::kReplyError)) {
        reply.remove_prefix(arquivos::kReplyError.size());
        // The code may be followed by a line feed, which has to go before the code is looked up.
        if (reply.ends_with('\n')) reply.remove_suffix(1);
        if (auto e = arquivos::file_error_from_code(reply)) co_return std::unexpected(*e);
    }
    co_return std::unexpected(FileError::quebrado);
}

}  // namespace

FileResult<FileType> tipo_do_arquivo(std::string_view name) {
    // The last dot decides: "a.pdf.txt" is read as txt. A name such as ".pdf" counts as having the
    // extension pdf.
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return std::unexpected(FileError::tipo);
    auto extension = ascii_lower(name.substr(dot + 1));
    // These are tested ahead of the table, which does not list them; otherwise they would fall
    // through to tipo and the more precise answer would be lost.
    if (extension == "doc" || extension == "xls" || extension == "ppt") return std::unexpected(FileError::antigo);
    for (const auto& e : kExtensions)
        if (!e.extension.empty() && e.extension == extension) return FileType{e.kind, e.mime};
    return std::unexpected(FileError::tipo);
}

std::string texto_de_arquivo_de_texto(std::string_view bytes) {
    // The mark goes before the UTF-8 test, so it is also dropped from a file that then turns out
    // to need the ISO-8859-1 reading.
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (is_utf8(bytes)) return std::string(bytes);
    return latin1_to_utf8(bytes);
}

// The steps depend on their order: control characters must go first, since a line holding nothing
// else counts as empty only once they are out, and the cut comes last so that removed characters
// do not use up the limit.
FileResult<TextoLimpo> normalizar_texto(std::string_view raw) {
    // 1. Control characters out (the raw text may hold invalid UTF-8 from a reader: each invalid
    //    byte becomes U+FFFD here, so what follows is valid UTF-8).
    std::string clean;
    clean.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        std::size_t start = i;
        unsigned char b = static_cast<unsigned char>(raw[i]);
        if (b < 0x80) {
            ++i;
            if (!is_dropped_control(b)) clean += static_cast<char>(b);
            continue;
        }
        char32_t c = next_code_point(raw, i);
        if (is_dropped_control(c)) continue;
        // U+FFFD has two origins here. Written in the text it takes exactly the bytes EF BF BD and
        // is copied below like other characters; otherwise it stands for bytes that could not be
        // decoded, and the replacement is written in their place.
        if (c == 0xFFFD && !(i - start == 3 && raw.substr(start, 3) == "\xEF\xBF\xBD")) {
            clean += "\xEF\xBF\xBD";
            continue;
        }
        clean.append(raw.substr(start, i - start));
    }
    // 2. Lines without trailing white space; a run of empty lines becomes one.
    std::string out;
    out.reserve(clean.size());
    bool pending_empty = false;
    std::size_t pos = 0;
    // The test is "<=" so that the piece after a final line feed, or an empty text, is still
    // handled as one empty line; the break at the end of the text stops the loop.
    while (pos <= clean.size()) {
        auto end = clean.find('\n', pos);
        if (end == std::string::npos) end = clean.size();
        auto line = trim_end_white_space(std::string_view(clean).substr(pos, end - pos));
        if (line.empty()) {
            // An empty line is only noted, and written once when the next line with content
            // arrives: "a\n\n\nb" becomes "a\n\nb\n" before the trim.
            pending_empty = true;
        } else {
            if (pending_empty) out += '\n';
            pending_empty = false;
            out.append(line);
            out += '\n';
        }
        if (end == clean.size()) break;
        pos = end + 1;
    }
    if (pending_empty) out += '\n';
    // 3. Trim the whole; 4. nothing left is no text.
    auto trimmed = trim_white_space(out);
    if (trimmed.empty()) return std::unexpected(FileError::sem_texto);
    // 5. Cut to 40,000 characters.
    auto cut = take_chars(trimmed, kMaxTextChars);
    // Sizes are in bytes while the limit is in characters, but the comparison still holds: the cut
    // text is shorter in bytes exactly when characters were left off.
    bool was_cut = cut.size() < trimmed.size();
    return TextoLimpo{std::move(cut), was_cut};
}

// One letter or number is enough. A text of bullets, dashes and replacement characters alone is
// not usable, which is how texto_do_pdf notices a reading that succeeded but brought nothing.
bool texto_utilizavel(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = next_code_point(text, i);
        if (c == 0xFFFD) continue;
        auto cp = static_cast<UChar32>(c);
        if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
        auto category = U_GET_GC_MASK(cp);
        if ((category & U_GC_N_MASK) != 0) return true;
    }
    return false;
}

// Has three results: usable text, an empty string when a reader worked but found nothing usable,
// and an error. The empty string is no error here; ler_arquivo_anexado passes it to
// normalizar_texto, which turns it into sem_texto.
asio::awaitable<FileResult<std::string>> texto_do_pdf(App& app, std::string_view bytes) {
    // 1. The whole-document reader.
    bool first_gave_text = false;
    auto first = co_await run_in_helper(app, Reader::pdf_document, bytes);
    // A limit ends the reading at once; the page reader is tried only after an unusable, failed or
    // broken first reading.
    if (first.kind == HelperOutcome::Kind::limit) co_return std::unexpected(limit_hit(first, Reader::pdf_document));
    std::string_view reply = first.reply;
    if (first.kind == HelperOutcome::Kind::reply && reply.starts_with(arquivos::kReplyOk)) {
        reply.remove_prefix(arquivos::kReplyOk.size());
        if (texto_utilizavel(reply)) co_return std::string(reply);
        // Remembers that the PDF could be opened, so that a failure of the second reader does not
        // make it quebrado.
        first_gave_text = true;
    } else if (first.kind == HelperOutcome::Kind::reply && reply.starts_with(arquivos::kReplyFail)) {
        reply.remove_prefix(arquivos::kReplyFail.size());
        log::warn(kTarget, "o extrator de texto não leu o PDF: " + excerpt(reply));
    } else {
        log::warn(kTarget, "o extrator de texto falhou de forma abrupta no PDF");
    }
    // 2. Page by page.
    auto second = co_await run_in_helper(app, Reader::pdf_pages, bytes);
    if (second.kind == HelperOutcome::Kind::limit) co_return std::unexpected(limit_hit(second, Reader::pdf_pages));
    reply = second.reply;
    if (second.kind != HelperOutcome::Kind::reply || !reply.starts_with(arquivos::kReplyOk)) {
        // The first reader did read the file, so the answer is "no text" and not "broken".
        if (first_gave_text) co_return std::string();
        co_return std::unexpected(FileError::quebrado);
    }
    reply.remove_prefix(arquivos::kReplyOk.size());
    if (texto_utilizavel(reply)) co_return std::string(reply);
    co_return std::string();
}

// The name and bytes are taken by value because the coroutine outlives the call that starts it,
// and the helpers receive views of these bytes.
asio::awaitable<FileResult<DocumentoNovo>> ler_arquivo_anexado(App& app, std::string name, std::string bytes) {
    auto type = tipo_do_arquivo(name);
    if (!type) co_return std::unexpected(type.error());
    // Tested before a helper is started. A file of exactly kMaxDocumentBytes still passes.
    if (bytes.size() > kMaxDocumentBytes) co_return std::unexpected(FileError::grande);

    FileResult<std::string> raw;
    switch (type->kind) {
        case DocumentKind::texto:
        case DocumentKind::codigo:
            // Only marks the route as successful for the error test below; the text itself is
            // decoded from the bytes on the pool.
            raw = std::string();
            break;
        case DocumentKind::pdf:
            raw = co_await texto_do_pdf(app, bytes);
            break;
        case DocumentKind::word:
            raw = co_await office_text(app, Reader::word, bytes);
            break;
        case DocumentKind::excel:
            raw = co_await office_text(app, Reader::excel, bytes);
            break;
        case DocumentKind::powerpoint:
            raw = co_await office_text(app, Reader::powerpoint, bytes);
            break;
    }
    if (!raw) co_return std::unexpected(raw.error());

    // Decoding and cleaning take time on a large file: the blocking pool does them.
    const bool plain = type->kind == DocumentKind::texto || type->kind == DocumentKind::codigo;
    // Captures by reference, so raw and bytes must stay in place until on_pool has finished; the
    // co_await below keeps this coroutine waiting meanwhile.
    auto clean = [&raw, &bytes, plain] {
        if (plain) return normalizar_texto(texto_de_arquivo_de_texto(bytes));
        return normalizar_texto(*raw);
    };
    auto text = co_await async::on_pool(app.blocking(), clean);
    if (!text) co_return std::unexpected(text.error());
    DocumentoNovo out;
    out.name = std::move(name);
    out.kind = std::string(document_kind_text(type->kind));
    out.mime = std::string(type->mime);
    // The size is that of the file as attached, not of the cleaned text.
    out.size = static_cast<std::int64_t>(bytes.size());
    out.text = std::move(text->text);
    out.cut = text->cut;
    co_return out;
}

// Checks in the order type, decoding, size, and the first failure is the one reported. The media
// type must match the list exactly, so "image/PNG" is refused.
std::expected<NewChatImage, std::string_view> imagem_do_chat(const ImagemNova& image) {
    if (std::find(kImageTypes.begin(), kImageTypes.end(), image.mime) == kImageTypes.end())
        return std::unexpected("chat_image_type");
    auto bytes = base64::decode(trim_white_space(image.data));
    if (!bytes) return std::unexpected("chat_image_invalid");
    // The limit applies to the decoded bytes, so it can be tested only after the decoding; base64
    // text is about a third longer.
    if (bytes->size() > kMaxImageBytes) return std::unexpected("chat_image_too_big");
    auto name = take_chars(trim_white_space(image.name), kMaxAttachmentNameChars);
    if (name.empty()) name = "imagem";
    return NewChatImage{std::move(name), image.mime, std::move(*bytes)};
}

// The text is not cleaned again: it is refused when blank, then cut to kMaxTextChars and otherwise
// kept as received.
std::expected<NewChatDocument, std::string_view> documento_do_chat(const DocumentoNovo& document) {
    if (std::find(kKindWords.begin(), kKindWords.end(), document.kind) == kKindWords.end())
        return std::unexpected(file_error_code(FileError::tipo));
    if (is_blank(document.text)) return std::unexpected(file_error_code(FileError::sem_texto));
    auto name = take_chars(trim_white_space(document.name), kMaxAttachmentNameChars);
    if (name.empty()) name = "arquivo";
    auto text = take_chars(document.text, kMaxTextChars);
    // A cut made earlier stays recorded even when nothing is cut here.
    bool cut = document.cut || text.size() < document.text.size();
    // A negative size becomes 0, and the media type shares the length limit of the name.
    return NewChatDocument{std::move(name),
                           document.kind,
                           take_chars(document.mime, kMaxAttachmentNameChars),
                           std::max<std::int64_t>(document.size, 0),
                           std::move(text),
                           cut};
}

}  // namespace zub::chat

#pragma once
// What the app and the extraction helper (zub-extract) say to each other. The app starts one
// helper per reading with the arguments
//     zub-extract <reader> <address-space bytes> <CPU seconds> <app's pid>
// writes the file's bytes to its standard input and closes it; the helper reads them all, runs
// the one reader, writes one reply to its standard output and exits 0:
//     "ok\n" + text              the reader's text
//     "error " + code + "\n"     the reader's FileError code
//     "fail\n" + message         the whole-document PDF reader's own error text
//     "none\n"                   the page-by-page PDF reader could not open the document
//     "limit memory\n"           an allocation failed under the address-space limit
// A helper killed by its CPU limit dies of SIGXCPU; anything else (another signal, another exit
// status, no reply) is a helper that died.
#include <array>
#include <optional>
#include <string_view>

namespace zub::chat::arquivos {

enum class Reader { word, excel, powerpoint, pdf_document, pdf_pages };

inline constexpr std::array<std::pair<Reader, std::string_view>, 5> kReaderNames{{
    {Reader::word, "word"},
    {Reader::excel, "excel"},
    {Reader::powerpoint, "powerpoint"},
    {Reader::pdf_document, "pdf-document"},
    {Reader::pdf_pages, "pdf-pages"},
}};

constexpr std::string_view reader_name(Reader r) {
    for (const auto& [reader, name] : kReaderNames)
        if (reader == r) return name;
    return "";
}

constexpr std::optional<Reader> reader_from_name(std::string_view text) {
    for (const auto& [reader, name] : kReaderNames)
        if (name == text) return reader;
    return std::nullopt;
}

inline constexpr std::string_view kReplyOk = "ok\n";
inline constexpr std::string_view kReplyError = "error ";
inline constexpr std::string_view kReplyFail = "fail\n";
inline constexpr std::string_view kReplyNone = "none\n";
inline constexpr std::string_view kReplyMemory = "limit memory\n";

}  // namespace zub::chat::arquivos

#include "chat/arquivos/pdf.hpp"

#include <climits>
#include <memory>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <unicode/uchar.h>

#include "chat/arquivos/limits.hpp"
#include "lib/unicode.hpp"

namespace zub::chat::arquivos {
namespace {

// poppler reports every oddity of a damaged file on standard error; the helper has none to
// spare, and the caller only needs the outcome.
void quiet(const std::string&, void*) {}

std::string utf8(const poppler::ustring& text) {
    auto bytes = text.to_utf8();
    return std::string(bytes.begin(), bytes.end());
}

std::unique_ptr<poppler::document> load(std::string_view bytes) {
    poppler::set_debug_error_function(quiet, nullptr);
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
    return std::unique_ptr<poppler::document>(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
}

// Whether the pages read so far already decide what the app keeps of the document. The app cleans
// the text (control characters, trailing white space and empty lines go) and keeps its first
// kKeptTextChars characters; it takes a reader's text only when it holds a letter or a digit.
// Every character that is neither white space nor a control survives the cleaning, in order, and
// pages only ever add text after it: once more than kKeptTextChars of them are read and a letter
// or digit is among them, the pages after cannot change the answer, and are not read. A long
// document then costs what its first pages cost, whatever the machine's load.
class Enough {
public:
    void add(std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            char32_t c = next_code_point(text, i);
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_white_space(c)) continue;
            ++kept_;
            if (!usable_ && c != 0xFFFD) usable_ = letter_or_digit(c);
        }
    }
    bool reached() const { return usable_ && kept_ > kKeptTextChars; }

private:
    static bool letter_or_digit(char32_t c) {
        auto cp = static_cast<UChar32>(c);
        return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || (U_GET_GC_MASK(cp) & U_GC_N_MASK) != 0;
    }
    std::uint64_t kept_ = 0;
    bool usable_ = false;
};

}  // namespace

std::expected<std::string, std::string> pdf_document_text(std::string_view bytes) {
    auto doc = load(bytes);
    if (!doc) return std::unexpected("o documento não abriu");
    // A document locked by a user password is refused before any page is touched: poppler
    // crashes listing the pages of one.
    if (doc->is_locked()) return std::unexpected("o documento está protegido por senha");
    std::string out;
    Enough enough;
    const int pages = doc->pages();
    for (int i = 0; i < pages && !enough.reached(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) return std::unexpected("a página " + std::to_string(i + 1) + " não abriu");
        if (i > 0) out += '\n';
        auto text = utf8(page->text(poppler::rectf(), poppler::page::physical_layout));
        enough.add(text);
        out += text;
    }
    return out;
}

std::optional<std::string> pdf_page_texts(std::string_view bytes) {
    auto doc = load(bytes);
    if (!doc || doc->is_locked()) return std::nullopt;
    std::string out;
    Enough enough;
    bool first = true;
    const int pages = doc->pages();
    for (int i = 0; i < pages && !enough.reached(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        std::string text;
        for (const auto& box : page->text_list()) {
            text += utf8(box.text());
            text += box.has_space_after() ? " " : "";
        }
        if (text.empty()) continue;
        if (!first) out += '\n';
        enough.add(text);
        out += text;
        first = false;
    }
    return out;
}

}  // namespace zub::chat::arquivos

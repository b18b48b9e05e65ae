#include "chat/arquivos/pdf.hpp"

#include <climits>
#include <memory>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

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

}  // namespace

std::expected<std::string, std::string> pdf_document_text(std::string_view bytes) {
    auto doc = load(bytes);
    if (!doc) return std::unexpected("o documento não abriu");
    // A document locked by a user password is refused before any page is touched: poppler
    // crashes listing the pages of one.
    if (doc->is_locked()) return std::unexpected("o documento está protegido por senha");
    std::string out;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) return std::unexpected("a página " + std::to_string(i + 1) + " não abriu");
        if (i > 0) out += '\n';
        out += utf8(page->text(poppler::rectf(), poppler::page::physical_layout));
    }
    return out;
}

std::optional<std::string> pdf_page_texts(std::string_view bytes) {
    auto doc = load(bytes);
    if (!doc || doc->is_locked()) return std::nullopt;
    std::string out;
    bool first = true;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        std::string text;
        for (const auto& box : page->text_list()) {
            text += utf8(box.text());
            text += box.has_space_after() ? " " : "";
        }
        if (text.empty()) continue;
        if (!first) out += '\n';
        out += text;
        first = false;
    }
    return out;
}

}  // namespace zub::chat::arquivos

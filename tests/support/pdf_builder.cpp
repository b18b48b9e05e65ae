/*
 * Assembles a PDF in two passes: first the body of each object, in number order, then the file
 * text with each object's byte offset noted for the cross-reference table. Objects refer to each
 * other by number, so the order of the `push_back` calls must agree with the numbers written into
 * the bodies.
 */
#include "support/pdf_builder.hpp"

#include <cstdio>

namespace zub::test {

std::string build_pdf(const std::vector<std::string>& pages) {
    std::vector<std::string> objects;
    const std::size_t n = pages.size();
    // 1 catalog, 2 pages, 3 font, then for each page: its page object and its content stream.
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    std::string kids;
    // Page i is object 4 + 2i and its content stream 5 + 2i: two pages give pages 4 and 6 with
    // streams 5 and 7.
    for (std::size_t i = 0; i < n; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < n; ++i) {
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> "
            ">> /Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        // An empty text keeps this drawing, a filled blue square, so the page still has content.
        std::string stream = "0 0 1 rg 10 10 100 100 re f";
        if (!pages[i].empty()) {
            // One line per line of the text, 14 points apart.
            stream = "BT /F1 12 Tf 72 700 Td 14 TL";
            std::size_t from = 0;
            for (;;) {
                auto end = pages[i].find('\n', from);
                // On the last line `end` is npos; the count is then huge and `substr` stops at the
                // end of the text.
                stream += " (" + pages[i].substr(from, end - from) + ") Tj T*";
                if (end == std::string::npos) break;
                from = end + 1;
            }
            stream += " ET";
        }
        objects.push_back("<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream");
    }
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    // One entry more than there are objects, since object 0 heads the list of free entries.
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (auto offset : offsets) {
        char line[32];
        // An entry must be exactly 20 bytes, hence the zero padding and the space before the
        // newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace zub::test

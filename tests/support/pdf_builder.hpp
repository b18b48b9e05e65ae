#pragma once
// Small PDF files written as text for the attachment tests, with the cross-reference table
// computed from the objects' offsets.
#include <string>
#include <vector>

namespace zub::test {

/// A PDF with one page per text (Helvetica, a line of the page for each line of the text; an
/// empty text gives a page without text drawn on it).
std::string build_pdf(const std::vector<std::string>& pages);

}  // namespace zub::test

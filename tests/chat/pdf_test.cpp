// The two PDF readers in-process on PDFs written as text: text, pages without text, damaged and
// random files, and a password-locked file (made with qpdf), which must answer, not crash.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "chat/arquivos/pdf.hpp"
#include "chat/attachments.hpp"
#include "support/pdf_builder.hpp"
#include "support/temp_dir.hpp"

namespace zub::chat::arquivos {
namespace {

// Both readers get the same two-page file. The order check compares the positions of one word from
// each page in the whole-document text.
TEST(PdfReaders, both_read_the_text_of_every_page_in_order) {
    auto pdf = test::build_pdf({"Relatorio de vendas", "Segunda pagina"});
    auto whole = pdf_document_text(pdf);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_NE(whole->find("Relatorio de vendas"), std::string::npos);
    EXPECT_LT(whole->find("Relatorio"), whole->find("Segunda"));
    auto pages = pdf_page_texts(pdf);
    ASSERT_TRUE(pages.has_value());
    EXPECT_NE(pages->find("Relatorio de vendas"), std::string::npos);
    // The newline in the search string is part of the check: the second page must start on its own
    // line, not run on from the first.
    EXPECT_NE(pages->find("\nSegunda pagina"), std::string::npos);
}

TEST(PdfReaders, pages_without_text_give_no_letters) {
    auto pdf = test::build_pdf({"", ""});
    auto whole = pdf_document_text(pdf);
    ASSERT_TRUE(whole.has_value());
    // The whole-document reader may still return spaces, line breaks and form feeds for empty
    // pages, so only other characters are ruled out. The page reader is held to an exactly empty
    // string.
    EXPECT_EQ(whole->find_first_not_of(" \n\f"), std::string::npos);
    EXPECT_EQ(pdf_page_texts(pdf), std::string());
}

// 40 lines of 60 characters a page: the 40,000 characters the app keeps are read by page 21.
std::vector<std::string> long_pages(int count) {
    std::vector<std::string> pages;
    for (int p = 1; p <= count; ++p) {
        std::string page;
        for (int l = 1; l <= 40; ++l) {
            // The page and line numbers make each line findable, so a test can tell how far a
            // reader got.
            std::string line = "Pagina " + std::to_string(p) + " linha " + std::to_string(l);
            while (line.size() < 60) line += " texto";
            // The filler adds six characters at a time and can overshoot: "Pagina 1 linha 1" has
            // 16, grows to 64 and is cut to 60. The last line gets no newline, so a page holds 40
            // * 60 + 39 = 2,439 characters.
            page += line.substr(0, 60) + (l < 40 ? "\n" : "");
        }
        pages.push_back(page);
    }
    return pages;
}

TEST(PdfReaders, both_stop_turning_pages_once_more_text_than_is_kept_was_read) {
    auto pdf = test::build_pdf(long_pages(60));
    auto whole = pdf_document_text(pdf);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    auto pages = pdf_page_texts(pdf);
    ASSERT_TRUE(pages.has_value());
    // One loop holds both readers to the same bounds. Page 20 must be there to its last line and
    // page 30 must not have begun, which leaves a reader some freedom about the exact page it
    // stops on.
    for (const std::string& text : {*whole, *pages}) {
        EXPECT_NE(text.find("Pagina 1 linha 1"), std::string::npos);
        EXPECT_NE(text.find("Pagina 20 linha 40"), std::string::npos);
        EXPECT_EQ(text.find("Pagina 30 linha 1"), std::string::npos);
        // What the app keeps is still its full measure, cut.
        auto kept = chat::normalizar_texto(text);
        ASSERT_TRUE(kept.has_value());
        EXPECT_TRUE(kept->cut);
        EXPECT_EQ(kept->text.size(), chat::kMaxTextChars);  // ASCII: one byte a character
    }
}

TEST(PdfReaders, pages_of_marks_alone_do_not_stop_the_reading) {
    // More than the kept measure of characters, none a letter or a digit, then a page with a word:
    // only that word makes the text usable, so it must be reached.
    std::string marks;
    // A page has 40 lines of 50 marks and 39 newlines, 2,039 characters. The 25 pages come to
    // 50,975, so a reader that stopped on the amount of text alone would never reach the last
    // page.
    for (int l = 0; l < 40; ++l) marks += std::string(50, l % 2 == 0 ? '-' : '=') + (l < 39 ? "\n" : "");
    std::vector<std::string> pages(25, marks);
    pages.push_back("Palavra");
    auto pdf = test::build_pdf(pages);
    auto whole = pdf_document_text(pdf);
    ASSERT_TRUE(whole.has_value()) << whole.error();
    EXPECT_NE(whole->find("Palavra"), std::string::npos);
    auto by_page = pdf_page_texts(pdf);
    ASSERT_TRUE(by_page.has_value());
    EXPECT_NE(by_page->find("Palavra"), std::string::npos);
}

TEST(PdfReaders, a_broken_cross_reference_table_is_rebuilt_and_read) {
    auto pdf = test::build_pdf({"Texto ainda legivel"});
    auto at = pdf.find("startxref\n");
    // "startxref\n" is ten characters long, so at + 10 is the first digit of the offset. Only the
    // digits up to the line end are swapped, for an offset far beyond this small file.
    pdf.replace(at + 10, pdf.find('\n', at + 10) - (at + 10), "99999");
    auto pages = pdf_page_texts(pdf);
    ASSERT_TRUE(pages.has_value());
    EXPECT_NE(pages->find("legivel"), std::string::npos);
}

TEST(PdfReaders, truncated_and_random_bytes_fail_without_a_crash) {
    auto pdf = test::build_pdf({"Conteudo"});
    // The fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string noise(4096, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    for (const std::string& bytes : {pdf.substr(0, 40), noise, std::string()}) {
        auto whole = pdf_document_text(bytes);
        // A reader may answer an error or some text for damaged input, but not the page's word.
        // The noise is held to more below: it must be an error.
        EXPECT_FALSE(whole.has_value() && whole->find("Conteudo") != std::string::npos);
        auto pages = pdf_page_texts(bytes);
        EXPECT_FALSE(pages.has_value() && pages->find("Conteudo") != std::string::npos);
    }
    EXPECT_FALSE(pdf_document_text(noise).has_value());
    EXPECT_FALSE(pdf_page_texts(noise).has_value());
}

TEST(PdfReaders, a_file_locked_by_a_user_password_answers_an_error) {
    test::TempDir dir;
    auto plain = dir.path() / "plain.pdf";
    auto locked = dir.path() / "locked.pdf";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before qpdf opens it.
    std::ofstream(plain, std::ios::binary) << test::build_pdf({"Segredo"});
    // qpdf takes the user password, the owner password and the key length in this order. The
    // single quotes keep a path with spaces in one piece.
    std::string command = "qpdf --encrypt senha dono 256 -- '" + plain.string() + "' '" + locked.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << "qpdf is needed for this test";
    std::stringstream bytes;
    bytes << std::ifstream(locked, std::ios::binary).rdbuf();
    auto whole = pdf_document_text(bytes.str());
    ASSERT_FALSE(whole.has_value());
    // This message is pinned word for word, while the page reader only has to fail.
    EXPECT_EQ(whole.error(), "o documento está protegido por senha");
    EXPECT_FALSE(pdf_page_texts(bytes.str()).has_value());
}

}  // namespace
}  // namespace zub::chat::arquivos

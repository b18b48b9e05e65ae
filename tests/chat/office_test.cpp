// The Office readers on packages written by the test builder: layout of Word, spreadsheet and
// slide text, and hostile packages refused or bounded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/arquivos/office.hpp"
#include "support/zip_builder.hpp"

namespace zub::chat::arquivos {
namespace {

using test::build_zip;
using test::patch_zip;
using test::ZipEntry;
using test::ZipField;

// Namespace declarations to paste into a root element. They bind the prefixes used in the test
// XML; the slide tests also depend on the drawing URI itself, since paragraphs are chosen by
// namespace.
const std::string kW = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
const std::string kA = R"(xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")";
const std::string kR = R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

std::string docx(const std::string& body) {
    return build_zip({{"word/document.xml", "<w:document " + kW + "><w:body>" + body + "</w:body></w:document>"}});
}
// Properties go before the run, as Word orders them. The text is inserted without escaping, so it
// must already be valid XML, unless a test wants broken input, as the one with a raw \xE1 byte
// does.
std::string para(const std::string& text, const std::string& props = "") {
    return "<w:p>" + props + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}
std::string styled(const std::string& style, const std::string& text) {
    return para(text, "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>");
}

// A failure is recorded with its error code and the test goes on with an empty text. error() is
// read only when there is no value, since calling it otherwise is undefined.
std::string word_text(const std::string& bytes) {
    auto r = texto_do_word(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : file_error_code(r.error()));
    return r.value_or("");
}

TEST(WordText, headings_lists_and_plain_paragraphs) {
    struct Case {
        std::string body;
        std::string want;
    };
    // Any heading level gives "## ", also under the style id "Ttulo1", and so does "Title", but
    // not "Subtitle". Each w:tab writes a tab, even the two tab stops inside the paragraph
    // properties. Deleted text is left out, content controls are read through, and a paragraph
    // without text still writes its line end.
    const std::vector<Case> cases = {
        {styled("Heading2", "Resultados"), "## Resultados\n"},
        {styled("Ttulo1", "Intro"), "## Intro\n"},
        {styled("Title", "Capa"), "## Capa\n"},
        {styled("Subtitle", "Sub"), "Sub\n"},
        {para("Prazo", "<w:pPr><w:numPr><w:ilvl w:val=\"0\"/></w:numPr></w:pPr>"), "- Prazo\n"},
        {para("a") + "<w:p/>" + para("b"), "a\n\nb\n"},
        {para("x", "<w:pPr><w:tabs><w:tab w:val=\"left\"/><w:tab w:val=\"right\"/></w:tabs></w:pPr>"), "\t\tx\n"},
        {"<w:p><w:r><w:t>um</w:t><w:br/><w:t>dois</w:t><w:delText>fora</w:delText></w:r></w:p>", "um\ndois\n"},
        {"<w:sdt><w:sdtContent>" + para("dentro") + "</w:sdtContent></w:sdt>" + para("depois"), "dentro\ndepois\n"},
        {"<w:p><w:r><w:drawing/></w:r></w:p>", "\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(word_text(docx(c.body)), c.want) << c.body;
}

TEST(WordText, a_table_writes_one_line_per_row_then_an_empty_line) {
    auto cell = [](const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; };
    // The last cell holds three paragraphs. The blank one is skipped and the others are joined by
    // a space, giving "x y", so a cell never breaks its row's line.
    std::string table = "<w:tbl><w:tr>" + cell(para("a")) + cell(para("b")) + "</w:tr><w:tr>" + cell(para("c")) +
                        cell(para("x") + para("  ") + para("y")) + "</w:tr></w:tbl>";
    EXPECT_EQ(word_text(docx(table)), "| a | b |\n| c | x y |\n\n");
}

TEST(WordText, a_package_without_the_document_part_is_broken) {
    EXPECT_EQ(texto_do_word(build_zip({{"word/other.xml", "<x/>"}})).error(), FileError::quebrado);
    EXPECT_EQ(texto_do_word("not a zip at all").error(), FileError::quebrado);
    // A document without a body is valid and gives an empty text, not an error.
    EXPECT_EQ(word_text(build_zip({{"word/document.xml", "<w:document " + kW + "/>"}})), "");
}

// ---- spreadsheets ----------------------------------------------------------------------------

std::string xlsx(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared = "",
                 const std::string& sheet_attrs = "") {
    std::string workbook = "<workbook " + kR + "><sheets>";
    std::string rels = "<Relationships>";
    std::vector<ZipEntry> entries;
    // Each pair holds the raw attributes of a sheet and the XML of its rows. The id ties the three
    // places together: sheet 0 is rId1 in the workbook, and rId1 in the relationships leads to
    // worksheets/sheet1.xml, which is relative to xl.
    for (std::size_t i = 0; i < sheets.size(); ++i) {
        auto id = "rId" + std::to_string(i + 1);
        workbook += "<sheet " + sheets[i].first + " r:id=\"" + id + "\"" + sheet_attrs + "/>";
        rels += "<Relationship Id=\"" + id + "\" Target=\"worksheets/sheet" + std::to_string(i + 1) + ".xml\"/>";
        entries.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                           "<worksheet><sheetData>" + sheets[i].second + "</sheetData></worksheet>"});
    }
    workbook += "</sheets></workbook>";
    rels += "</Relationships>";
    entries.push_back({"xl/workbook.xml", workbook});
    entries.push_back({"xl/_rels/workbook.xml.rels", rels});
    // Without shared strings the part is absent altogether, which the reader must accept.
    if (!shared.empty()) entries.push_back({"xl/sharedStrings.xml", "<sst>" + shared + "</sst>"});
    return build_zip(entries);
}

// n empty cells before the next one: " | " n times.
std::string bars(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += " | ";
    return out;
}

std::string sheet_text(const std::string& bytes) {
    auto r = texto_da_planilha(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : file_error_code(r.error()));
    return r.value_or("");
}

TEST(SheetText, cells_by_position_type_and_white_space) {
    // The second item also has a phonetic run, "fon", which must not show up in the text "um".
    const std::string shared = "<si><t>zero</t></si><si><r><t>um</t></r><rPh><t>fon</t></rPh></si>";
    struct Case {
        std::string row;
        std::string want;
    };
    // The reference sets the column: B1 leaves an empty first cell, AA1 has 26 before it, and A1
    // goes first although it is listed second. A cell without a reference takes the next column,
    // and empty cells at the end are dropped. The four-letter column ABCD writes nothing. Shared
    // indexes allow spaces and a plus sign; index 7 is out of range, so its cell stays empty but
    // keeps its place. A line break inside a cell becomes a space, so that a row stays on one
    // line.
    const std::vector<Case> cases = {
        {R"(<row><c r="B1"><v>x</v></c></row>)", " | x\n"},
        {R"(<row><c r="A1"><v>a</v></c><c r="C1"/></row>)", "a\n"},
        {R"(<row><c t="b"><v>1</v></c><c t="b"><v>0</v></c></row>)", "VERDADEIRO | FALSO\n"},
        {R"(<row><c t="s"><v> 1 </v></c><c t="s"><v>7</v></c><c t="s"><v>+0</v></c></row>)", "um |  | zero\n"},
        {R"(<row><c t="inlineStr"><v>ignored</v><is><t>em linha</t></is></c></row>)", "em linha\n"},
        {"<row><c><v>linha 1\nlinha 2</v></c></row>", "linha 1 linha 2\n"},
        {R"(<row><c r="AA1"><v>z</v></c></row>)", bars(26) + "z\n"},
        {R"(<row><c r="ABCD1"><v>p</v></c><c r="A1"><v>q</v></c></row>)", "q\n"},
        {R"(<row></row>)", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sheet_text(xlsx({{"name=\"S\"", c.row}}, shared)), "## Planilha: S\n" + c.want + "\n") << c.row;
}

// A sheet without rows still writes its heading, and one without a name gets a default.
TEST(SheetText, hidden_and_nameless_sheets_are_titled) {
    EXPECT_EQ(sheet_text(xlsx({{"name=\"Dados\" state=\"hidden\"", ""}})), "## Planilha: Dados (oculta)\n\n");
    EXPECT_EQ(sheet_text(xlsx({{"name=\"V\" state=\"visible\"", ""}})), "## Planilha: V\n\n");
    EXPECT_EQ(sheet_text(xlsx({{"", ""}})), "## Planilha: Planilha\n\n");
}

TEST(SheetText, a_missing_workbook_is_broken_and_a_missing_sheet_is_skipped) {
    EXPECT_EQ(texto_da_planilha(build_zip({{"xl/other.xml", "<x/>"}})).error(), FileError::quebrado);
    // The target starts with a slash, so it is read from the package root. No such part exists,
    // and the sheet is left out with its heading while the reading succeeds.
    auto bytes = build_zip({{"xl/workbook.xml", "<workbook " + kR + "><sheet name=\"A\" r:id=\"rId1\"/></workbook>"},
                            {"xl/_rels/workbook.xml.rels",
                             R"(<Relationships><Relationship Id="rId1" Target="/xl/none.xml"/></Relationships>)"}});
    EXPECT_EQ(sheet_text(bytes), "");
}

// The rows of one sheet come to about 409,000 bytes, so sheet A is cut at the byte limit, with
// some slack above it for the last row and the heading. That is already past 40,000 characters, so
// B is never begun.
TEST(SheetText, a_huge_sheet_stops_at_160000_bytes_and_sheets_stop_past_40000_characters) {
    std::string rows;
    for (int i = 0; i < 20'000; ++i) rows += "<row><c><v>linha de texto " + std::to_string(i) + "</v></c></row>";
    auto text = sheet_text(xlsx({{"name=\"A\"", rows}, {"name=\"B\"", rows}, {"name=\"C\"", rows}}));
    EXPECT_GE(text.size(), 160'000u);
    EXPECT_LT(text.size(), 161'000u);
    EXPECT_EQ(text.find("## Planilha: B"), std::string::npos);
}

// ---- slides ----------------------------------------------------------------------------------

std::string slide(const std::string& text) {
    return "<p:sld xmlns:p=\"p\" " + kA + "><p:txBody><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:txBody></p:sld>";
}

std::string pptx(const std::vector<std::string>& targets, std::vector<ZipEntry> more) {
    // The order of the targets is the order of the slides. The caller supplies the slide parts in
    // "more", so a target without a part stands for a missing slide, and several slides can share
    // one part.
    std::string presentation = "<p:presentation xmlns:p=\"p\" " + kR + "><p:sldIdLst>";
    std::string rels = "<Relationships>";
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto id = "rId" + std::to_string(i + 1);
        presentation += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"" + id + "\"/>";
        rels += "<Relationship Id=\"" + id + "\" Target=\"" + targets[i] + "\"/>";
    }
    presentation += "</p:sldIdLst></p:presentation>";
    rels += "</Relationships>";
    more.push_back({"ppt/presentation.xml", presentation});
    more.push_back({"ppt/_rels/presentation.xml.rels", rels});
    return build_zip(more);
}

std::string slides_text(const std::string& bytes) {
    auto r = texto_dos_slides(bytes);
    EXPECT_TRUE(r.has_value()) << (r ? "" : file_error_code(r.error()));
    return r.value_or("");
}

TEST(SlideText, a_missing_slide_keeps_the_numbers_of_the_others) {
    auto bytes = pptx({"slides/slide1.xml", "slides/slide2.xml", "slides/slide3.xml"},
                      {{"ppt/slides/slide1.xml", slide("um")}, {"ppt/slides/slide3.xml", slide("tres")}});
    EXPECT_EQ(slides_text(bytes), "## Slide 1\num\n\n## Slide 3\ntres\n\n");
}

// Sorting is by number, so slide 2 comes before slide 10, which a sort by name would reverse. The
// headings then count from 1 instead of using the file numbers, and "slide-1.xml" isn't taken as a
// slide.
TEST(SlideText, without_a_presentation_slides_go_by_number) {
    auto bytes = build_zip({{"ppt/slides/slide10.xml", slide("dez")},
                            {"ppt/slides/slide2.xml", slide("dois")},
                            {"ppt/slides/slide-1.xml", slide("fora")}});
    EXPECT_EQ(slides_text(bytes), "## Slide 1\ndois\n\n## Slide 2\ndez\n\n");
}

TEST(SlideText, speaker_notes_follow_the_slide_and_empty_notes_write_nothing) {
    // The notes page has two shapes. Only the "body" placeholder is read, so the 9 in the slide
    // number shape must not appear.
    auto notes = [](const std::string& text) {
        return "<p:notes xmlns:p=\"p\" " + kA +
               "><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"body\"/></p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" + text +
               "</a:t></a:r></a:p></p:txBody></p:sp><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"sldNum\"/></p:nvPr>"
               "</p:nvSpPr><p:txBody><a:p><a:r><a:t>9</a:t></a:r></a:p></p:txBody></p:sp></p:notes>";
    };
    // The target is relative to the slide's folder: from ppt/slides, "../notesSlides" leads to
    // ppt/notesSlides.
    auto rel = [](const std::string& target) {
        return "<Relationships><Relationship Id=\"rId9\" Type=\"http://x/relationships/notesSlide\" Target=\"" +
               target + "\"/></Relationships>";
    };
    auto bytes = pptx({"slides/slide1.xml", "slides/slide2.xml"},
                      {{"ppt/slides/slide1.xml", slide("um")},
                       {"ppt/slides/_rels/slide1.xml.rels", rel("../notesSlides/notesSlide1.xml")},
                       {"ppt/notesSlides/notesSlide1.xml", notes("lembrar")},
                       {"ppt/slides/slide2.xml", slide("dois")},
                       {"ppt/slides/_rels/slide2.xml.rels", rel("../notesSlides/notesSlide2.xml")},
                       {"ppt/notesSlides/notesSlide2.xml", notes(" ")}});
    EXPECT_EQ(slides_text(bytes), "## Slide 1\num\nNotas do apresentador:\nlembrar\n\n## Slide 2\ndois\n\n");
}

// The namespace decides, not the prefix: "a" is bound to something else here and is ignored, while
// "d" is bound to a drawing namespace and counts, even with a different host in its URI.
TEST(SlideText, only_paragraphs_of_the_drawing_namespace_count) {
    std::string other =
        "<p:sld xmlns:p=\"p\" xmlns:a=\"urn:other\"><a:p><a:r><a:t>fora</a:t></a:r></a:p>"
        "<d:p xmlns:d=\"http://x/drawingml/2006/main\"><d:r><d:t>dentro</d:t></d:r></d:p></p:sld>";
    EXPECT_EQ(slides_text(pptx({"slides/slide1.xml"}, {{"ppt/slides/slide1.xml", other}})), "## Slide 1\ndentro\n\n");
}

TEST(RelationshipTargets, resolve_from_the_base_folder) {
    EXPECT_EQ(resolver_alvo("ppt", "slides/slide1.xml"), "ppt/slides/slide1.xml");
    EXPECT_EQ(resolver_alvo("ppt/slides", "../notesSlides/notesSlide1.xml"), "ppt/notesSlides/notesSlide1.xml");
    EXPECT_EQ(resolver_alvo("xl", "/xl/worksheets/a.xml"), "xl/worksheets/a.xml");
    // Climbing above the root stays at the root, and "." and empty segments are dropped, so only
    // "b" is left.
    EXPECT_EQ(resolver_alvo("a", "../../.././/b"), "b");
}

// ---- hostile packages ------------------------------------------------------------------------

TEST(HostilePackages, are_refused_or_bounded) {
    const std::string part = "word/document.xml";
    const std::string good = "<w:document " + kW + "><w:body>" + para("ok") + "</w:body></w:document>";
    auto base = build_zip({{part, good}});
    struct Case {
        std::string name;
        std::string bytes;
        FileError want;
    };
    // patch_zip changes what the archive says about the part, not the data in it. 104,857,601 is
    // one byte over 100 MiB and is refused as too large on the declared size alone. The part that
    // declares 10 bytes but holds 150 MiB counts as broken, since its data and size disagree.
    // Cutting ten bytes off the end damages the ZIP end record, which is at least 22 bytes long.
    const std::vector<Case> cases = {
        {"bzip2 method", patch_zip(base, part, ZipField::method, 12), FileError::quebrado},
        {"encrypted flag", patch_zip(base, part, ZipField::flags, 1), FileError::quebrado},
        {"bad CRC", patch_zip(base, part, ZipField::crc, 0x12345678), FileError::quebrado},
        {"declares 200,000,000", patch_zip(base, part, ZipField::uncompressed, 200'000'000), FileError::grande},
        {"declares 104,857,601", patch_zip(base, part, ZipField::uncompressed, 104'857'601), FileError::grande},
        {"declares 10, holds 150 MB",
         patch_zip(build_zip({{part, std::string(150u << 20, ' ')}}), part, ZipField::uncompressed, 10),
         FileError::quebrado},
        {"DOCTYPE", build_zip({{part, "<!DOCTYPE w:document [<!ENTITY a \"b\">]>" + good}}), FileError::quebrado},
        {"not UTF-8",
         build_zip({{part, "<w:document " + kW + "><w:body>" + para("ol\xE1") + "</w:body></w:document>"}}),
         FileError::quebrado},
        {"not XML", build_zip({{part, "<w:document"}}), FileError::quebrado},
        {"truncated archive", base.substr(0, base.size() - 10), FileError::quebrado},
    };
    for (const auto& c : cases) {
        auto r = texto_do_word(c.bytes);
        // Stops here if the package was accepted, because the next line reads the error, which
        // exists only on failure.
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error(), c.want) << c.name;
    }
}

TEST(HostilePackages, more_than_10000_entries_are_too_many) {
    std::vector<ZipEntry> entries{{"word/document.xml", "<w:document " + kW + "/>"}};
    // With the document part this makes 10,001 entries. Removing the last one gives exactly
    // 10,000, which is still accepted.
    for (int i = 0; i < 10'000; ++i) entries.push_back({"x/" + std::to_string(i), "", true});
    EXPECT_EQ(texto_do_word(build_zip(entries)).error(), FileError::grande);
    entries.pop_back();
    EXPECT_TRUE(texto_do_word(build_zip(entries)).has_value());
}

// The part is about 2 MiB, far below the limit for a single part, so only a total that counts
// every reading can refuse it. Each sheet adds just 18 characters, so the stop at 40,000
// characters would come after some 2,200 sheets; the budget has to run out before that for the
// error to appear.
TEST(HostilePackages, five_thousand_sheets_on_one_large_part_spend_the_package_budget) {
    std::string rows(2u << 20, ' ');
    rows += "<row><c><v>x</v></c></row>";
    std::string workbook = "<workbook " + kR + ">";
    for (int i = 0; i < 5000; ++i) workbook += "<sheet name=\"S\" r:id=\"rId1\"/>";
    workbook += "</workbook>";
    auto bytes = build_zip({{"xl/workbook.xml", workbook},
                            {"xl/_rels/workbook.xml.rels",
                             R"(<Relationships><Relationship Id="rId1" Target="worksheets/s.xml"/></Relationships>)"},
                            {"xl/worksheets/s.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}});
    EXPECT_EQ(texto_da_planilha(bytes).error(), FileError::grande);
}

// Repeated targets are not merged: every slide keeps its number and text. At no more than 22 bytes
// each, 20,000 slides stay under 440,000 bytes, well within the bound.
TEST(HostilePackages, twenty_thousand_slides_on_one_part_are_read_once_each_and_end) {
    std::vector<std::string> targets(20'000, "slides/slide1.xml");
    auto text = slides_text(pptx(targets, {{"ppt/slides/slide1.xml", slide("mesmo")}}));
    EXPECT_NE(text.find("## Slide 20000\nmesmo\n"), std::string::npos);
    EXPECT_LT(text.size(), 1'000'000u);
}

}  // namespace
}  // namespace zub::chat::arquivos

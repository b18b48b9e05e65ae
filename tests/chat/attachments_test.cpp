// The attachment rules that need no helper: types by name, plain text decoding, cleaning, and the
// checks of a chat turn's images and documents.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/attachments.hpp"
#include "chat/turno.hpp"
#include "lib/base64.hpp"
#include "lib/json/strict.hpp"

namespace zub::chat {
namespace {

// Gives errors as text, so one table column can hold either the expected kind or the expected
// error.
std::string code(FileError e) {
    return std::string(file_error_code(e));
}

TEST(FileTypes, come_from_the_last_extension_alone) {
    struct Case {
        std::string name;
        std::string want;  // kind, or the error code
        std::string mime = "";
    };
    // The last extension decides, ignoring case, so "a.tar.CSV" is CSV and ".md" counts as nothing
    // but an extension. A missing or empty extension is an unknown type, while the old Office
    // formats get an error of their own.
    const std::vector<Case> cases = {
        {"Relatorio.PDF", "pdf", "application/pdf"},
        {".md", "texto", "text/markdown"},
        {"a.tar.CSV", "texto", "text/csv"},
        {"app.TSX", "codigo", "text/typescript"},
        {"x.docx", "word", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"x.xlsx", "excel", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"x.pptx", "powerpoint", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
        {"notas", "arquivo_tipo"},
        {"notas.", "arquivo_tipo"},
        {"foto.png", "arquivo_tipo"},
        {"video.mp4", "arquivo_tipo"},
        {"planilha.xls", "arquivo_antigo"},
        {"carta.DOC", "arquivo_antigo"},
        {"slides.ppt", "arquivo_antigo"},
    };
    for (const auto& c : cases) {
        auto t = tipo_do_arquivo(c.name);
        // The MIME type is compared for accepted names alone; the other rows leave it empty.
        if (t) {
            EXPECT_EQ(document_kind_text(t->kind), c.want) << c.name;
            EXPECT_EQ(t->mime, c.mime) << c.name;
        } else {
            EXPECT_EQ(code(t.error()), c.want) << c.name;
        }
    }
}

TEST(PlainText, drops_the_byte_order_mark_and_reads_other_bytes_as_latin1) {
    EXPECT_EQ(texto_de_arquivo_de_texto("\xEF\xBB\xBFol\xC3\xA1"), "ol\xC3\xA1");
    // A lone 0xE1 is not valid UTF-8, so the bytes are read as Latin-1 and come out as the
    // two-byte form of the same letter.
    EXPECT_EQ(texto_de_arquivo_de_texto("\x6F\x6C\xE1"), "ol\xC3\xA1");
    // 0x80 becomes the control character U+0080, as in true Latin-1, and not a euro sign as in
    // Windows-1252.
    EXPECT_EQ(texto_de_arquivo_de_texto("\x80\xFF"), "\xC2\x80\xC3\xBF");
}

TEST(CleanText, lines_controls_and_white_space) {
    struct Case {
        std::string raw;
        std::string want;
    };
    // Spaces at the start of an inner line stay, because indentation matters in code, while those
    // before the first line go with the outer trim. Of the control characters, tab and line feed
    // survive. One literal is split after \x85 because the `c` that follows would otherwise be
    // read as part of the hex escape.
    const std::vector<Case> cases = {
        {"ol\xC3\xA1\r\nmundo", "ol\xC3\xA1\nmundo"},
        {"a\n\n\n\nb", "a\n\nb"},
        {"  x\n    code();   \n  y", "x\n    code();\n  y"},
        {"a\fb\x01\x7F\xC2\x85"
         "c\td",
         "abc\td"},
        {"a \t\u3000\n\u00A0b", "a\n\u00A0b"},  // trailing White_Space goes, leading stays
        {"\n\n a \n\n", "a"},
    };
    for (const auto& c : cases) {
        auto r = normalizar_texto(c.raw);
        ASSERT_TRUE(r.has_value()) << c.raw;
        EXPECT_EQ(r->text, c.want) << c.raw;
        EXPECT_FALSE(r->cut);
    }
    // Text that cleans down to nothing is an error, not an empty success.
    EXPECT_EQ(normalizar_texto(" \t\r\n\n \x0B").error(), FileError::sem_texto);
}

// Each character here takes two bytes, so the accepted text is 80'000 bytes long and a limit
// counted in bytes would halve it. Exactly 40'000 characters are not flagged as cut; one more is.
TEST(CleanText, cuts_at_40000_characters_not_bytes) {
    std::string e = "\xC3\xA9";
    std::string exact, over;
    for (int i = 0; i < 40'000; ++i) exact += e;
    over = exact + e;
    auto a = normalizar_texto(exact);
    EXPECT_EQ(a->text, exact);
    EXPECT_FALSE(a->cut);
    auto b = normalizar_texto(over);
    EXPECT_EQ(b->text, exact);
    EXPECT_TRUE(b->cut);
}

TEST(UsableText, needs_a_letter_or_a_digit) {
    EXPECT_TRUE(texto_utilizavel("  7 "));
    // Unicode classes this as a letter number, neither a plain letter nor a decimal digit, and it
    // still counts as usable.
    EXPECT_TRUE(texto_utilizavel("\xE2\x85\xA0"));  // Roman numeral one
    EXPECT_TRUE(texto_utilizavel("\xC3\xA9"));
    EXPECT_FALSE(texto_utilizavel(" \n\f-- !? "));
    EXPECT_FALSE(texto_utilizavel(""));
}

ImagemNova image(std::string mime, std::string data, std::string name = "a.png") {
    return ImagemNova{std::move(name), std::move(mime), std::move(data)};
}

TEST(ImageCheck, type_base64_size_and_name) {
    // Encodes to "eA==", which is why "eA=" in the table fails: its padding is incomplete.
    const std::string one = base64::encode(std::string("x"));
    struct Case {
        ImagemNova in;
        std::string want;  // error code, or "" for accepted
    };
    // The type must match exactly, in lower case. White space around the Base64 is ignored, but a
    // data URL prefix is not accepted. The size limit applies to the decoded bytes and includes
    // 8'388'608 itself.
    const std::vector<Case> cases = {
        {image("image/png", one), ""},
        {image("image/gif", " \n" + one + "\t "), ""},
        {image("image/JPEG", one), "chat_image_type"},
        {image("image/jpg", one), "chat_image_type"},
        {image("image/png", "data:image/png;base64," + one), "chat_image_invalid"},
        {image("image/png", "eA="), "chat_image_invalid"},
        {image("image/png", base64::encode(std::string(8'388'608, 'a'))), ""},
        {image("image/png", base64::encode(std::string(8'388'609, 'a'))), "chat_image_too_big"},
    };
    for (const auto& c : cases) {
        auto r = imagem_do_chat(c.in);
        if (c.want.empty()) {
            EXPECT_TRUE(r.has_value()) << c.in.mime << " " << c.in.data.size();
        } else {
            ASSERT_FALSE(r.has_value()) << c.in.mime;
            EXPECT_EQ(r.error(), c.want);
        }
    }
    EXPECT_EQ(imagem_do_chat(image("image/png", one, "   "))->name, "imagem");
    // Trimming comes before the cut to 200 characters; the other way round, the leading space
    // would use up one place and leave 199.
    EXPECT_EQ(imagem_do_chat(image("image/png", one, " " + std::string(201, 'n')))->name, std::string(200, 'n'));
    auto ok = imagem_do_chat(image("image/webp", one));
    EXPECT_EQ(ok->bytes, (std::vector<std::uint8_t>{'x'}));
}

TEST(ImageCheck, a_list_keeps_its_order_and_answers_with_its_first_bad_image) {
    // Large lists are checked on several threads at once: the answer must not depend on which
    // finishes first. 1.5 MB each, so three or more make a large list; one byte each, a small one.
    auto list = [](std::size_t bytes, const std::string& kinds) {
        std::vector<ImagemNova> out;
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            // Each image is filled with a letter of its own, so a result that landed in the wrong
            // place is noticed. Dropping the first Base64 character for `i` leaves a length that
            // is not a multiple of four.
            const std::string data = base64::encode(std::string(bytes, static_cast<char>('a' + i)));
            if (kinds[i] == 'i')
                out.push_back(image("image/png", data.substr(1)));
            else if (kinds[i] == 't')
                out.push_back(image("image/bmp", data));
            else
                out.push_back(image("image/png", data, "i" + std::to_string(i) + ".png"));
        }
        return out;
    };
    struct Case {
        std::string kinds;  // o = good, i = bad Base64, t = unknown type
        std::string want;
    };
    // In "ootooi" the unknown type at index 2 must win over the bad Base64 at index 5, even if the
    // latter is found first. "oioooo" and "tiiiii" put the first fault near the start.
    const std::vector<Case> cases = {
        {"oooooo", ""},
        {"oioooo", "chat_image_invalid"},
        {"ootooi", "chat_image_type"},
        {"oooooi", "chat_image_invalid"},
        {"tiiiii", "chat_image_type"},
        {"", ""},
    };
    // Runs the same cases on both sides of the threshold for checking in parallel, so the two
    // paths must give the same answers.
    for (const std::size_t bytes : {std::size_t{1}, std::size_t{1'500'000}}) {
        for (const auto& c : cases) {
            const auto r = validar_imagens(list(bytes, c.kinds));
            if (!c.want.empty()) {
                ASSERT_FALSE(r.has_value()) << c.kinds << " " << bytes;
                EXPECT_EQ(r.error(), c.want) << c.kinds << " " << bytes;
                continue;
            }
            ASSERT_TRUE(r.has_value()) << c.kinds << " " << bytes;
            ASSERT_EQ(r->size(), c.kinds.size());
            // Names and first bytes are compared by index, which catches an order that followed
            // completion instead of input.
            for (std::size_t i = 0; i < r->size(); ++i) {
                EXPECT_EQ((*r)[i].name, "i" + std::to_string(i) + ".png");
                ASSERT_EQ((*r)[i].bytes.size(), bytes);
                EXPECT_EQ((*r)[i].bytes.front(), 'a' + i);
            }
        }
    }
    // Six images were accepted above, so seven is the first count over the limit.
    EXPECT_EQ(validar_imagens(list(1, "ooooooo")).error(), "chat_too_many_images");
}

TEST(DocumentCheck, kind_text_name_mime_size_and_cut) {
    auto doc = [](std::string kind, std::string text) {
        return DocumentoNovo{"  r.pdf ", std::move(kind), "application/pdf", 10, std::move(text), false};
    };
    // The kind is compared exactly: neither a capital letter nor a leading space is forgiven.
    EXPECT_EQ(documento_do_chat(doc("Word", "x")).error(), "arquivo_tipo");
    EXPECT_EQ(documento_do_chat(doc(" pdf", "x")).error(), "arquivo_tipo");
    EXPECT_EQ(documento_do_chat(doc("pdf", " \n\t")).error(), "arquivo_sem_texto");
    auto ok = documento_do_chat(doc("pdf", " texto "));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->name, "r.pdf");
    // The text keeps its outer spaces although the name is trimmed; blank text was already refused
    // above.
    EXPECT_EQ(ok->text, " texto ");
    EXPECT_FALSE(ok->cut);

    auto negative = doc("texto", "x");
    negative.size = -5;
    negative.name = " ";
    negative.mime = std::string(250, 'm');
    auto n = documento_do_chat(negative);
    // A negative size is raised to zero instead of failing the document. The blank name gets a
    // default and the long MIME type is cut to 200 characters.
    EXPECT_EQ(n->size, 0);
    EXPECT_EQ(n->name, "arquivo");
    EXPECT_EQ(n->mime, std::string(200, 'm'));

    auto long_text = doc("texto", std::string(40'001, 'a'));
    auto l = documento_do_chat(long_text);
    // The cleaning limit of 40'000 characters applies again here, and going over it sets the flag.
    EXPECT_EQ(l->text.size(), 40'000u);
    EXPECT_TRUE(l->cut);
    auto flagged = doc("texto", "curto");
    // A flag already set by the sender survives even when the text is short, since the cut may
    // have been made earlier.
    flagged.cut = true;
    EXPECT_TRUE(documento_do_chat(flagged)->cut);
}

TEST(DocumentRecord, reads_strictly_and_writes_six_keys_in_order) {
    // The parse result is dereferenced at once, so each text below must be valid JSON; what is
    // tested is the shape of the record.
    auto read = [](const std::string& text) { return DocumentoNovo::from_json(*json::parse_strict(text)); };
    // An unknown key is ignored and a missing `cut` means false.
    auto d = read(R"({"name":"a","kind":"texto","mime":"text/plain","size":3,"text":"abc","extra":1})");
    ASSERT_TRUE(d.has_value()) << d.error();
    EXPECT_FALSE(d->cut);
    EXPECT_EQ(to_json(*d).dump(),
              R"({"name":"a","kind":"texto","mime":"text/plain","size":3,"text":"abc","cut":false})");
    EXPECT_FALSE(read(R"({"name":"a","kind":"texto","mime":"m","size":3.5,"text":"t"})").has_value());
    EXPECT_FALSE(read(R"({"name":"a","kind":"texto","mime":"m","text":"t"})").has_value());
    // Leaving `cut` out is allowed, but an explicit null is refused.
    EXPECT_FALSE(read(R"({"name":"a","kind":"texto","mime":"m","size":1,"text":"t","cut":null})").has_value());
    EXPECT_FALSE(ImagemNova::from_json(*json::parse_strict(R"({"name":"a","mime":"image/png"})")).has_value());
}

}  // namespace
}  // namespace zub::chat

// Local copies of documents being edited: folders, file names, routes and the "ata:template"
// payload.
#include "ata/local_copy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ata/evento_do_modelo.hpp"
#include "support/test_app.hpp"
#include "support/zip_builder.hpp"

namespace zub::ata {
namespace {

namespace fs = std::filesystem;

// Counts whole copies, not bytes: "é" takes two bytes in UTF-8, so `repeat("é", 125)` is 250 bytes
// long. Zero or fewer times gives an empty string.
std::string repeat(const std::string& piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(NomeDoArquivo, names_become_safe_file_names) {
    struct Case {
        std::string name;
        std::string file;
    };
    // The rows fix the order of the steps. White space at the ends goes first, so "\tAta\n" gives
    // "Ata" and not "-Ata-". Trailing dots go next, and the space they uncover stays: "a ."
    // becomes "a ". A name with nothing left becomes "modelo". The extension takes 5 of the 255
    // bytes, leaving 250: "a" and 124 "é" make 249, and one more "é" would make 251. Dots are
    // trimmed after the cut as well, since 249 letters and "...b" are cut just behind the first
    // dot.
    const std::vector<Case> cases = {
        {"Ata: Diretoria/2025", "Ata- Diretoria-2025.docx"},
        {"", "modelo.docx"},
        {"   ", "modelo.docx"},
        {"...", "modelo.docx"},
        {" ... ", "modelo.docx"},
        {"Plano final.", "Plano final.docx"},
        {"a .", "a .docx"},
        {"Relatório técnico", "Relatório técnico.docx"},
        {"Relatório.docx", "Relatório.docx.docx"},
        {"Ata: 2024/01?", "Ata- 2024-01-.docx"},
        {"  Pauta.  ", "Pauta.docx"},
        {"a\"b*c<d>e|f\\g", "a-b-c-d-e-f-g.docx"},
        {std::string("Ata\0fim", 7), "Ata-fim.docx"},
        {"Ata\x01\x1f\x7f", "Ata---.docx"},
        {"\tAta\n", "Ata.docx"},
        {"Ata\u00a0", "Ata.docx"},
        {"..", "modelo.docx"},
        // Cut so that the name fits 255 bytes, never inside a character.
        {std::string(300, 'a'), std::string(250, 'a') + ".docx"},
        {"a" + repeat("é", 150), "a" + repeat("é", 124) + ".docx"},
        {repeat("é", 150), repeat("é", 125) + ".docx"},
        {std::string(249, 'a') + "...b", std::string(249, 'a') + ".docx"},
    };
    for (const auto& c : cases) EXPECT_EQ(nome_do_arquivo_do_modelo(c.name), c.file) << c.name;
    // The filter alone replaces the colon but lets the control character through, so the dashes
    // for control characters in the table come from another step of `nome_do_arquivo_do_modelo`.
    EXPECT_EQ(collect_filtered_chars("a:b\x01"), "a-b\x01");
}

TEST(CaminhoDoModelo, each_document_gets_a_folder_named_after_its_id) {
    test::TestApp t;
    auto first = caminho_do_modelo(t.app(), "t1");
    auto second = caminho_do_modelo(t.app(), "t2");
    // The kind selects the parent folder, "atas" here and "modelos-de-ata" when it is left out, so
    // a template and a minutes document with the same id don't share a folder.
    auto minutes = caminho_do_modelo(t.app(), "a1", DocumentKind::generated_minutes);
    // Stops the test here if a call failed, because the lines below dereference all three results.
    ASSERT_TRUE(first && second && minutes);
    EXPECT_EQ(*first, t.data_dir() / "modelos-de-ata" / "t1");
    EXPECT_EQ(*second, t.data_dir() / "modelos-de-ata" / "t2");
    EXPECT_EQ(*minutes, t.data_dir() / "atas" / "a1");
    EXPECT_TRUE(fs::is_directory(*first));
    EXPECT_TRUE(fs::is_directory(*minutes));
    // Asking again finds the folder that is there.
    EXPECT_EQ(caminho_do_modelo(t.app(), "t1"), first);
}

TEST(CaminhoDoModelo, ids_that_would_leave_the_folder_are_refused_before_anything_is_created) {
    test::TestApp t;
    // Joining "/abs" to a path with `operator/` would drop the data folder altogether, and "../x"
    // would climb out of the kind's folder. A backslash is refused as well as a slash. The
    // explicit length 3 keeps the zero byte inside the string, which a plain literal would end at.
    const std::vector<std::string> ids = {"", ".", "..", "../x", "a/b", "a\\b", std::string("a\0b", 3), "/abs"};
    for (const auto& id : ids) {
        EXPECT_EQ(caminho_do_modelo(t.app(), id), std::unexpected(ErroDaAta::disco())) << id;
        EXPECT_EQ(caminho_do_modelo(t.app(), id, DocumentKind::generated_minutes), std::unexpected(ErroDaAta::disco()));
    }
    // Not even the parent folders may appear, so the id has to be checked before the first
    // directory is created. The "x" below is where "../x" would have landed.
    EXPECT_FALSE(fs::exists(t.data_dir() / "modelos-de-ata"));
    EXPECT_FALSE(fs::exists(t.data_dir() / "atas"));
    EXPECT_FALSE(fs::exists(t.data_dir() / "x"));
    // Shows that the check isn't a narrow letters-and-digits rule: a hyphen and an inner space are
    // accepted.
    EXPECT_TRUE(valid_document_id("t-1 ok"));
}

TEST(CaminhoDoModelo, a_data_folder_that_is_a_file_is_disco_and_creates_nothing) {
    test::TestApp t;
    auto file = t.data_dir() / "not-a-folder";
    test::write_file(file, "x");
    Settings settings = t.app().settings();
    // With a regular file as the data folder, no directory can be made beneath it, which gives a
    // disk failure without touching permissions. `t` only supplies the temporary place and the
    // base settings; the call under test goes to the second `App` built below.
    settings.data_dir = file;
    App::Parts parts;
    parts.settings = settings;
    parts.file_watcher = std::make_shared<platform::ManualFileWatcher>();
    parts.launcher = std::make_shared<platform::RecordingLauncher>();
    App app(std::move(parts));
    EXPECT_EQ(caminho_do_modelo(app, "t1"), std::unexpected(ErroDaAta::disco()));
    // The failed attempt must not replace or empty the file that stands in the way.
    EXPECT_TRUE(fs::is_regular_file(file));
    EXPECT_EQ(test::read_file(file), "x");

    Settings relative = t.app().settings();
    // A relative data folder would depend on the process's working directory. It is refused with
    // the same error as a folder that can't be created.
    relative.data_dir = fs::path("relativo");
    App::Parts other;
    other.settings = relative;
    other.file_watcher = std::make_shared<platform::ManualFileWatcher>();
    other.launcher = std::make_shared<platform::RecordingLauncher>();
    App app2(std::move(other));
    EXPECT_EQ(caminho_do_modelo(app2, "t1"), std::unexpected(ErroDaAta::disco()));
}

TEST(FormatOneOfTwo, each_id_is_one_encoded_segment) {
    EXPECT_EQ(format_one_of_two(DocumentKind::ata_template, "t1"), "/ata-templates/t1");
    EXPECT_EQ(format_one_of_two(DocumentKind::generated_minutes, "a1"), "/atas/a1");
    // The slash becomes %2F, so the dots stay part of one segment and can't climb to another
    // route.
    EXPECT_EQ(format_one_of_two(DocumentKind::ata_template, "../x"), "/ata-templates/..%2Fx");
    EXPECT_EQ(format_one_of_two(DocumentKind::generated_minutes, "a b?c"), "/atas/a%20b%3Fc");
    // Percent-encoding leaves dots as they are, so ".." would still be read as a parent segment;
    // there is no route for it. An empty id has none either, as the path would end without a last
    // segment.
    EXPECT_EQ(format_one_of_two(DocumentKind::ata_template, ".."), std::nullopt);
    EXPECT_EQ(format_one_of_two(DocumentKind::ata_template, ""), std::nullopt);
    test::TestApp t;
    EXPECT_EQ(endereco_do_backend(t.app()), t.app().settings().backend_url);
}

// Where the data of a package's first entry begins: after its local header (30 bytes, the name,
// the extra field).
std::size_t first_entry_data(const std::string& zip) {
    // ZIP numbers are little-endian: bytes 11 00 (hex) read as 17, the length of
    // "word/document.xml". The casts to unsigned char matter where `char` is signed, since a byte
    // from 0x80 up would otherwise turn into a huge size. The caller must make sure that `at + 1`
    // lies inside the text.
    auto u16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(zip[at])) |
               (static_cast<std::size_t>(static_cast<unsigned char>(zip[at + 1])) << 8);
    };
    return 30 + u16(26) + u16(28);
}

// `zip` with byte `at` changed.
std::string flipped(std::string zip, std::size_t at) {
    // XOR with a nonzero constant changes the byte whatever it held, so no case can pass by
    // writing back the same value. The package comes in by value, which leaves the caller's copy
    // intact.
    zip[at] = static_cast<char>(zip[at] ^ 0x5A);
    return zip;
}

TEST(IsWholeDocument, only_a_package_whose_every_entry_tests_whole_is_whole) {
    const std::string package = test::build_zip({{"word/document.xml", "<w:document/>"}});
    // The same package with a comment after its end record (its length in the record's last two
    // bytes).
    std::string commented = package;
    // Must happen before the comment is appended, while the length field is still at the very end.
    // 5 is the size of "notas" and goes into the low byte.
    commented[commented.size() - 2] = 5;
    commented += "notas";
    // Two saves of one document of the same length: an editor writing the newer over the older
    // in place leaves the older's central directory and end record behind what it has written.
    auto saved = [](const std::string& text) {
        // The document entry is stored, not deflated, so its size follows the text alone and equal
        // texts in length give packages of equal length.
        return test::build_zip({{"word/document.xml", "<w:document>" + text + "</w:document>", true},
                                {"word/styles.xml", repeat("<w:style/>", 50)}});
    };
    // "versão antiga " and "versão nova!! " are both 15 bytes in UTF-8, so 40 copies give 600
    // bytes in either save.
    const std::string older = saved(repeat("versão antiga ", 40));
    const std::string newer = saved(repeat("versão nova!! ", 40));
    // The first central directory header starts with this signature, so everything before it is
    // local headers and entry data.
    const std::size_t directory = newer.find("PK\x01\x02");
    // Measured in the older save but valid for the newer too, because both have the same first
    // entry name.
    const std::size_t data = first_entry_data(older);
    // A large document: its entries stream through the check.
    std::string large_text;
    for (int i = 0; large_text.size() < (8u << 20); ++i) large_text += "<w:p>parágrafo " + std::to_string(i) + "</w:p>";
    struct Case {
        std::string name;
        std::string bytes;
        bool whole;
    };
    // Several rows change one field and leave the rest consistent. Byte 35 is the sixth of the
    // entry name, the "d" of "document"; byte 14 starts the CRC-32 in the local header; the
    // patched size says 12 where "<w:document/>" has 13 bytes. The comment cut short still
    // declares 5 bytes but has 3. Checking the end record alone would let the overwritten rows
    // through, since their tail is an intact older one.
    const std::vector<Case> cases = {
        {"a package", package, true},
        {"a package with a comment", commented, true},
        {"a package of stored and deflated entries", older, true},
        {"a package of 8 MiB of text",
         test::build_zip({{"word/document.xml", large_text}, {"word/media/image1.png", large_text, true}}), true},
        {"empty", "", false},
        {"plain text", "versao-2", false},
        {"half a package", package.substr(0, package.size() / 2), false},
        {"a package one byte short", package.substr(0, package.size() - 1), false},
        {"a package cut inside its comment", commented.substr(0, commented.size() - 2), false},
        {"a package with bytes after it", package + "resto", false},
        // Mended: what an in-place overwrite leaves while it runs ends with an end record too.
        {"overwritten in place up to the middle of an entry", newer.substr(0, data + 100) + older.substr(data + 100),
         false},
        {"overwritten in place up to its central directory", newer.substr(0, directory) + older.substr(directory),
         false},
        {"an entry's stored data changed under its headers", flipped(older, data + 10), false},
        {"an entry's deflated data changed under its headers", flipped(package, first_entry_data(package) + 2), false},
        {"a local header naming another file than its central one", flipped(older, 30 + 5), false},
        {"a local header with another CRC-32 than its central one", flipped(older, 14), false},
        {"both headers declaring another size than the data's",
         test::patch_zip(package, "word/document.xml", test::ZipField::uncompressed, 12), false},
    };
    // The overwritten rows cut both saves at the same offset, which only imitates an overwrite in
    // place when the two are equally long.
    ASSERT_EQ(older.size(), newer.size());
    ASSERT_NE(directory, std::string::npos);
    for (const auto& c : cases) EXPECT_EQ(is_whole_document(c.bytes), c.whole) << c.name;
}

// Wherever an editor writing a newer save over an older one in place (without truncating first)
// has got to, the copy is whole only while it holds exactly one of the two saves: saves of the
// same length (stored), and saves of different lengths (deflated, as Word writes them).
TEST(IsWholeDocument, an_in_place_overwrite_is_whole_only_before_it_starts_or_once_done) {
    auto saved = [](const std::string& text, bool stored) {
        return test::build_zip({{"[Content_Types].xml", "<Types/>", stored},
                                {"word/document.xml", "<w:document>" + text + "</w:document>", stored}});
    };
    // Each pair is older first, newer second: equal lengths, then a newer save that is longer,
    // then one that is shorter.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {saved(repeat("ata 1 ", 30), true), saved(repeat("ata 2 ", 30), true)},
        {saved(repeat("primeira versão ", 30), false), saved(repeat("segunda, mais longa: ", 60), false)},
        {saved(repeat("segunda, mais longa: ", 60), false), saved(repeat("primeira versão ", 30), false)},
    };
    for (const auto& [older, newer] : pairs) {
        for (std::size_t written = 0; written <= newer.size(); ++written) {
            std::string copy = newer.substr(0, written);
            // Past the end of the older save nothing of it remains, and `substr` would throw
            // there. When the newer save is the shorter one, the older tail is still present at
            // the last step, so even then the copy isn't whole.
            if (written < older.size()) copy += older.substr(written);
            // The expectation compares bytes instead of looking at `written`, because both saves
            // begin alike: after the first few bytes the copy still equals the older one and must
            // count as whole.
            EXPECT_EQ(is_whole_document(copy), copy == older || copy == newer)
                << written << " of " << newer.size() << " bytes written over " << older.size();
        }
    }
}

TEST(EventoDoModelo, payloads_carry_five_keys_in_order) {
    // Comparing the dumped text pins the key order, and shows that unset values are written as
    // null and not left out.
    EXPECT_EQ(serialize_evento_do_modelo(evento_do_modelo("t1", kAberto)).dump(),
              R"({"templateId":"t1","estado":"aberto","version":null,"codigo":null,"detalhe":null})");
    EventoDoModelo enviado = evento_do_modelo("t1", kEnviado);
    enviado.version = 4;
    EXPECT_EQ(serialize_evento_do_modelo(enviado).dump(),
              R"({"templateId":"t1","estado":"enviado","version":4,"codigo":null,"detalhe":null})");
    struct Case {
        ErroDaAta error;
        const char* estado;
    };
    // Only another editor holding the document and a changed version count as a conflict; the
    // other kinds are reported as "erro".
    const std::vector<Case> cases = {
        {ErroDaAta::outro_editando("Rirod"), "conflito"},
        {ErroDaAta::versao_mudou(), "conflito"},
        {ErroDaAta::sessao_expirada(), "erro"},
        {ErroDaAta::rede(), "erro"},
        {ErroDaAta::disco(), "erro"},
        {ErroDaAta::recusado("500"), "erro"},
    };
    for (const auto& c : cases) {
        auto e = evento_do_modelo_com_erro("t1", c.error);
        EXPECT_EQ(e.estado, c.estado);
        EXPECT_EQ(e.codigo, c.error.code());
        EXPECT_EQ(e.detalhe, c.error.log_text());
        EXPECT_EQ(e.version, std::nullopt);
    }
    EXPECT_EQ(serialize_evento_do_modelo(evento_do_modelo_com_erro("t1", ErroDaAta::versao_mudou())).dump(),
              R"({"templateId":"t1","estado":"conflito","version":null,"codigo":"versao_mudou",)"
              R"("detalhe":"o modelo mudou no servidor depois que você o baixou"})");

    test::TestApp t;
    avisar_ata_template(t.app(), evento_do_modelo("a1", kFechado));
    auto sent = t.events().named("ata:template");
    // Exactly one event per call, checked before the element is read.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(
        nlohmann::json::parse(sent[0].payload),
        nlohmann::json::parse(R"({"templateId":"a1","estado":"fechado","version":null,"codigo":null,"detalhe":null})"));
}

}  // namespace
}  // namespace zub::ata

// The plugin id rule and the suggested file name of a plugin's file.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugins/arquivo/arquivo.hpp"
#include "plugins/dados/dados.hpp"
#include "plugins/plugin_id.hpp"

namespace zub::plugins {
namespace {

// Pins down the plugins' pure input rules with tables of inputs and expected answers: plugin ids,
// storage keys and listing prefixes, suggested file names, and content handed over for saving. The
// tests loop over their rows, call the rule directly and print the row that differs, with no app
// or database behind them. Many rows sit in pairs on both sides of a limit, so a shifted limit
// shows up as a single failing row.
TEST(PluginId, the_rule) {
    struct Case {
        std::string id;
        bool valid;
    };
    // The length limit lies between the 64 and 65 letter rows. An id made of dots alone is refused
    // at any length tried, while one other character, as in "._", is enough to pass.
    const std::vector<Case> cases = {
        {"a", true},
        {"meu-plugin_2.0", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {".", false},
        {"..", false},
        {"...", false},
        {"._", true},
        {"Maiuscula", false},
        {"a:b", false},
        {"a/b", false},
        {"a b", false},
        {"ção", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_plugin_id(c.id), c.valid) << c.id;
}

TEST(PluginData, keys_and_prefixes) {
    struct Case {
        std::string key;
        bool valid;
    };
    // A slash separates non-empty parts, which is why a leading, trailing or doubled slash fails.
    const std::vector<Case> keys = {
        {"a", true},
        {"Config/Tema:escuro/v1.2_-x", true},
        {std::string(200, 'k'), true},
        {std::string(201, 'k'), false},
        {"", false},
        {"a//b", false},
        {"/a", false},
        {"a/", false},
        {"a b", false},
        {"ção", false},
        {"a*b", false},
    };
    for (const auto& c : keys) EXPECT_EQ(valid_data_key(c.key), c.valid) << c.key;
    // A prefix may stop in the middle of a key, so empty text and stray slashes pass here although
    // the key rule refuses them; the characters and the 200 limit stay the same.
    const std::vector<Case> prefixes = {
        {"", true},
        {"a/", true},
        {"/", true},
        {"//", true},
        {std::string(200, 'p'), true},
        {std::string(201, 'p'), false},
        {"a b", false},
        {"é", false},
    };
    for (const auto& c : prefixes) EXPECT_EQ(valid_data_prefix(c.key), c.valid) << c.key;
}

TEST(PluginFile, the_suggested_name_and_its_filter) {
    struct Case {
        std::string nome;
        std::string name;
        std::optional<std::string> extension;
    };
    const std::string long_stem(130, 's');
    // The stem is cut to 120 characters and the extension is added after the cut, so 130 letters
    // plus ".txt" give 124 characters. U+0085 takes two bytes but becomes one underscore. An
    // extension of 11 letters, or one with a hyphen or an accent, stays in the name but is not
    // reported as an extension.
    const std::vector<Case> cases = {
        {"relatorio.pdf", "relatorio.pdf", "pdf"},
        {"rel?atorio.PDF", "rel_atorio.PDF", "PDF"},
        {"a\"b*c/d:e<f>g\\h|i.txt", "a_b_c_d_e_f_g_h_i.txt", "txt"},
        {"tab\there\nnl.csv", "tab_here_nl.csv", "csv"},
        {std::string("ctl\x7f") + "\xc2\x85" + "x.md", "ctl__x.md", "md"},
        {"", "arquivo", std::nullopt},
        {"...", "arquivo", std::nullopt},
        {"  . . ", "arquivo", std::nullopt},
        {".bashrc", "bashrc", std::nullopt},
        {"nome.tar.gz", "nome.tar.gz", "gz"},
        {"a.abcdefghijk", "a.abcdefghijk", std::nullopt},
        {"a.ab-c", "a.ab-c", std::nullopt},
        {"a.é", "a.é", std::nullopt},
        {"  nome final .txt.  ", "nome final.txt", "txt"},
        {long_stem + ".txt", std::string(120, 's') + ".txt", "txt"},
        {long_stem, std::string(120, 's'), std::nullopt},
        {"   \u00a0.txt", "txt", std::nullopt},
        {"x\u00a0\u00a0.txt", "x.txt", "txt"},
        {"\u00a0x.txt", "x.txt", "txt"},
    };
    for (const auto& c : cases) {
        const auto cleaned = clean_file_name(c.nome);
        EXPECT_EQ(cleaned.name, c.name) << c.nome;
        EXPECT_EQ(cleaned.extension, c.extension) << c.nome;
    }
    // A stem left blank once the leading dot went becomes "arquivo".
    EXPECT_EQ(clean_file_name(". .pdf"), (SuggestedName{"arquivo.pdf", "pdf"}));
}

TEST(PluginFile, content_rows) {
    struct Case {
        const char* name;
        std::string conteudo;
        bool base64;
        std::optional<std::string> bytes;  // none: refused
    };
    // In "aGVsbG9=" the last group carries two bytes in 18 bits, and the two spare bits must be
    // zero: "8" is 60 (111100) and passes, "9" is 61 (111101) and is refused.
    const std::vector<Case> cases = {
        {"plain text", "olá", false, std::string("olá")},
        {"base64", "aGVsbG8=", true, std::string("hello")},
        {"surrounding spaces", "  aGVsbG8=  ", true, std::string("hello")},
        {"final line feed", "aGVsbG8=\n", true, std::string("hello")},
        {"inner line break", "aGVs\nbG8=", true, std::nullopt},
        {"missing padding", "aGVsbG8", true, std::nullopt},
        {"non-zero trailing bits", "aGVsbG9=", true, std::nullopt},
        {"url alphabet", "-_-_", true, std::nullopt},
        {"empty", "", true, std::string()},
        {"plain at the cap", std::string(kFileContentMaxBytes, 'a'), false, std::string(kFileContentMaxBytes, 'a')},
        {"plain past the cap", std::string(kFileContentMaxBytes + 1, 'a'), false, std::nullopt},
        {"received past the cap", std::string(kFileContentMaxReceived + 1, 'A'), true, std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = file_content(c.conteudo, c.base64);
        // Stops the test on a mismatch, because the branch below dereferences both optionals.
        ASSERT_EQ(got.has_value(), c.bytes.has_value()) << c.name;
        if (got) {
            // Compared inside EXPECT_TRUE so that a failure prints the row name and not megabytes
            // of content.
            EXPECT_TRUE(*got == *c.bytes) << c.name;
        } else {
            EXPECT_EQ(got.error().code, "parametro_invalido") << c.name;
        }
    }
    // Decoded past 52,428,800 bytes.
    std::string big((kFileContentMaxBytes / 3 + 1) * 4, 'A');
    // 52,428,800 / 3 is 17,476,266, so one group more makes 17,476,267 groups, which decode to
    // 52,428,801 bytes: one past the cap.
    EXPECT_FALSE(file_content(big, true).has_value());
}

}  // namespace
}  // namespace zub::plugins

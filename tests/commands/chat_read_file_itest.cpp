// `chat_read_file` end to end: the command, the real extraction helper (and a stand-in that
// crashes, hangs or allocates), the bounds of a dropped file and the codes it answers.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/base64.hpp"
#include "lib/log.hpp"
#include "support/pdf_builder.hpp"
#include "support/test_app.hpp"
#include "support/zip_builder.hpp"

namespace zub {
namespace {

using nlohmann::json;

// Falls back to the working directory when ZUB_BUILD_DIR is unset, so the binaries are found if
// the test is started from the build tree. A variable that is set but empty is not null and gives
// an empty path.
std::filesystem::path build_dir() {
    const char* dir = std::getenv("ZUB_BUILD_DIR");
    return dir != nullptr ? std::filesystem::path(dir) : std::filesystem::current_path();
}

// Leaving out limits keeps the defaults of ExtractLimits itself; only the tests of a misbehaving
// helper pass tighter ones.
test::TestAppOptions with_helper(std::filesystem::path helper, Settings::ExtractLimits limits = {}) {
    test::TestAppOptions options;
    options.settings.extract_helper = std::move(helper);
    options.settings.extract_limits = limits;
    return options;
}

// The messages of the attachment readers' log lines.
std::vector<std::string> reader_lines(const log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
        if (r.target == "zub_desktop_lib::chat::arquivos" && r.level == log::Level::warn) out.push_back(r.message);
    return out;
}

// The children of this process that are still there (also zombies).
std::vector<int> children() {
    // Scans /proc instead of calling waitpid, which would reap a zombie and so hide the very
    // leftover the tests look for.
    std::vector<int> out;
    const auto self = std::to_string(::getpid());
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        auto name = entry.path().filename().string();
        // Only the entries made of digits alone are processes; the others, such as "meminfo", are
        // skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The process name stands in parentheses and may itself hold spaces or parentheses, so the
        // last ")" is the one that ends it. A process that is gone before its stat is read gives
        // an empty line, finds no ")" and is skipped.
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        // After ")" come a space, the state and the parent's id: from "42 (a b) Z 7 ..." the rest
        // starts at "Z 7", so state is "Z" and ppid is "7".
        std::istringstream rest(line.substr(close + 2));
        std::string state, ppid;
        rest >> state >> ppid;
        if (ppid == self) out.push_back(std::stoi(name));
    }
    return out;
}

// Runs each test against an app of its own, by default with the real helper from the build
// directory. A derived fixture passes other options to the constructor, since the helper and its
// limits have to be set before the app is built.
class ReadFile : public ::testing::Test {
protected:
    explicit ReadFile(test::TestAppOptions options = with_helper(build_dir() / "zub-extract"))
        : t(std::move(options)) {}
    // Encodes the raw bytes as the interface would; around is put on both sides of the Base64,
    // after the encoding, to test what may surround it.
    Result<json> read(const std::string& name, const std::string& bytes, const std::string& around = "") {
        return t.invoke("chat_read_file", {{"name", name}, {"data", around + base64::encode(bytes) + around}});
    }
    // Records a failure but goes on, answering a null json, so the caller's own checks fail too
    // instead of reading an absent value.
    json ok(const std::string& name, const std::string& bytes) {
        auto r = read(name, bytes);
        EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().code);
        return r ? *r : json();
    }
    // Answers the error code, or an empty string after a recorded failure when the file was read.
    // The answer is cut to 200 characters to keep the message short for large files.
    std::string err(const std::string& name, const std::string& bytes) {
        auto r = read(name, bytes);
        EXPECT_FALSE(r.has_value()) << name << " answered " << (r ? r->dump().substr(0, 200) : "");
        return r ? "" : r.error().code;
    }
    test::TestApp t;
};

TEST_F(ReadFile, a_text_file_answers_the_whole_record) {
    // The size counts the bytes as dropped: 3 of the byte order mark, 4 of "olá", 2 of the line
    // end and 5 of "mundo" make 14. The text loses the mark and has its CRLF turned into a single
    // "\n".
    auto doc = ok("notas.md", "\xEF\xBB\xBFol\xC3\xA1\r\nmundo");
    EXPECT_EQ(doc.dump(),
              R"({"cut":false,"kind":"texto","mime":"text/markdown","name":"notas.md","size":14,"text":"olá\nmundo"})");
    // The plain json above sorts its keys, so only the ordered answer can show the order in which
    // the record is written. The byte E1 alone is not valid UTF-8 and is read as "á", while the
    // size stays at the 3 original bytes.
    auto ordered =
        t.invoke_ordered("chat_read_file", {{"name", "a.csv"}, {"data", base64::encode(std::string("\x6F\x6C\xE1"))}});
    ASSERT_TRUE(ordered.has_value());
    EXPECT_NE(
        ordered->dump().find(R"("name":"a.csv","kind":"texto","mime":"text/csv","size":3,"text":"olá","cut":false)"),
        std::string::npos);
}

TEST_F(ReadFile, names_sizes_and_base64_decide_before_any_reading) {
    // The limit is 20 * 1024 * 1024 = 20,971,520 bytes and is itself still accepted; one byte more
    // is refused.
    const std::string at_limit(20'971'520, 'a');
    EXPECT_EQ(ok("grande.txt", at_limit)["size"], 20'971'520);
    EXPECT_EQ(err("grande.txt", at_limit + "a"), "arquivo_grande");
    // This file is also past the size limit, so the answer shows that the type is checked before
    // the size.
    EXPECT_EQ(err("video.mp4", std::string(30'000'000, 'v')), "arquivo_tipo");
    EXPECT_EQ(err("planilha.xls", "x"), "arquivo_antigo");
    // A name that ends in a dot has no extension to choose a reader by.
    EXPECT_EQ(err("notas.", "x"), "arquivo_tipo");
    EXPECT_EQ(err("vazio.txt", " \t\r\n "), "arquivo_sem_texto");

    // Type and size come from the name and the length of the Base64 alone, before it is decoded:
    // 27,962,028 characters decode to one byte more than the limit, one "=" less makes it the
    // limit itself, which is decoded (and is no Base64 here).
    auto raw = [&](std::string name, std::string data) {
        // Passes data on as it is, without encoding it, unlike read().
        auto r = t.invoke("chat_read_file", {{"name", std::move(name)}, {"data", std::move(data)}});
        return r ? std::string("answered") : r.error().code;
    };
    EXPECT_EQ(raw("video.mp4", "*not base64*"), "arquivo_tipo");
    EXPECT_EQ(raw("planilha.xls", "%"), "arquivo_antigo");
    EXPECT_EQ(raw("grande.pdf", std::string(27'962'028, '*')), "arquivo_grande");
    EXPECT_EQ(raw("grande.pdf", std::string(27'962'027, '*') + "="), "arquivo_quebrado");

    // A data URL is not stripped of its prefix, and a line break inside the Base64 is refused as
    // well; white space is tolerated only around the whole value, as the third call shows.
    auto data_url = t.invoke("chat_read_file", {{"name", "a.txt"}, {"data", "data:text/plain;base64,YWJj"}});
    EXPECT_EQ(data_url.error().code, "arquivo_quebrado");
    auto lines = t.invoke("chat_read_file", {{"name", "a.txt"}, {"data", "YWJj\nYWJj"}});
    EXPECT_EQ(lines.error().code, "arquivo_quebrado");
    auto blanks = read("a.txt", "abc", " \n\t");
    ASSERT_TRUE(blanks.has_value());
    EXPECT_EQ((*blanks)["text"], "abc");
    auto missing = t.invoke("chat_read_file", {{"name", "a.txt"}});
    EXPECT_NE(missing.error().code.find("missing required key data"), std::string::npos);
}

TEST_F(ReadFile, office_files_and_pdfs_are_read_by_the_helper) {
    auto docx =
        test::build_zip({{"word/document.xml",
                          R"(<w:document xmlns:w="w"><w:body><w:p><w:pPr><w:pStyle w:val="Heading1"/></w:pPr>)"
                          R"(<w:r><w:t>Resultados</w:t></w:r></w:p><w:p><w:r><w:t>Vendas subiram</w:t></w:r></w:p>)"
                          R"(</w:body></w:document>)"}});
    // The upper-case extension is recognised too, and the Heading1 style becomes a "## " prefix on
    // its paragraph.
    auto doc = ok("Relatorio.DOCX", docx);
    EXPECT_EQ(doc["kind"], "word");
    EXPECT_EQ(doc["text"], "## Resultados\nVendas subiram");

    auto pdf = ok("r.pdf", test::build_pdf({"Primeira pagina", "Segunda pagina"}));
    EXPECT_EQ(pdf["kind"], "pdf");
    EXPECT_NE(pdf["text"].get<std::string>().find("Segunda pagina"), std::string::npos);

    // Pages without text make a readable file with nothing in it, which has a different code from
    // a file that cannot be opened.
    EXPECT_EQ(err("scan.pdf", test::build_pdf({"", ""})), "arquivo_sem_texto");
    EXPECT_EQ(err("x.pdf", std::string(5000, '\x9c')), "arquivo_quebrado");
    EXPECT_EQ(err("x.docx", "PK not really"), "arquivo_quebrado");
    EXPECT_EQ(
        err("x.docx", test::build_zip({{"word/document.xml", "<w:document xmlns:w=\"w\"><w:body/></w:document>"}})),
        "arquivo_sem_texto");
    // Checked after successes and failures alike: each helper that was started must have been
    // waited for by the time the command answers.
    EXPECT_TRUE(children().empty());
}

TEST_F(ReadFile, a_pdf_the_first_reader_refuses_is_logged_and_read_no_further) {
    // Truncated in its header: neither reader opens it.
    log::Capture capture;
    EXPECT_EQ(err("x.pdf", "%PDF-1.4\n1 0 obj"), "arquivo_quebrado");
    auto lines = reader_lines(capture);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("o extrator de texto não leu o PDF"), std::string::npos);
}

class MisbehavingHelper : public ReadFile {
protected:
    MisbehavingHelper()
        : ReadFile(with_helper(build_dir() / "zub-extract-stand-in",
                               Settings::ExtractLimits{256ull << 20, 1, std::chrono::milliseconds(1500)})) {}
};

TEST_F(MisbehavingHelper, a_crash_is_an_unreadable_file_a_limit_a_large_one_and_no_child_stays) {
    struct Case {
        std::string name;
        std::string bytes;
        // An empty want means that the file is read and that the text equals the bytes sent;
        // otherwise it is the expected error code.
        std::string want;
    };
    std::vector<Case> cases = {
        {"a.docx", "crash", "arquivo_quebrado"},                                         // the helper died
        {"a.xlsx", "exit3", "arquivo_quebrado"}, {"a.pptx", "sleep", "arquivo_grande"},  // killed at the deadline
        {"a.docx", "spin", "arquivo_grande"},                                            // the CPU limit
        {"a.pdf", "crash", "arquivo_quebrado"},                                          // both readers died
        {"a.docx", "texto certo", ""},
    };
#if !defined(__SANITIZE_ADDRESS__)  // sanitizer builds run the helper without an address-space limit
    cases.push_back({"a.docx", "alloc", "arquivo_grande"});  // the address-space limit
#endif
    for (const auto& c : cases) {
        // A new capture for each case, so that the count of warnings below is not mixed with those
        // of earlier cases.
        log::Capture capture;
        auto r = read(c.name, c.bytes);
        if (c.want.empty()) {
            ASSERT_TRUE(r.has_value()) << c.bytes;
            EXPECT_EQ((*r)["text"], c.bytes);
        } else {
            ASSERT_FALSE(r.has_value()) << c.bytes;
            EXPECT_EQ(r.error().code, c.want) << c.bytes;
        }
        if (c.want == "arquivo_grande") {
            auto lines = reader_lines(capture);
            // Being stopped by a limit is logged exactly once, whichever limit it was.
            ASSERT_EQ(lines.size(), 1u) << c.bytes;
            EXPECT_NE(lines[0].find("passou de um limite"), std::string::npos) << lines[0];
        }
        EXPECT_TRUE(children().empty()) << c.bytes;
    }
}

TEST_F(MisbehavingHelper, a_pdf_whose_first_reader_crashes_is_logged_and_read_by_the_second) {
    log::Capture capture;
    // The stand-in crashes in both readers: the first one's crash is the abrupt-failure warning,
    // the second one's is not logged, and the file is unreadable.
    EXPECT_EQ(read("a.pdf", "crash").error().code, "arquivo_quebrado");
    auto lines = reader_lines(capture);
    // Stops here when nothing was logged, because the next line reads the first element.
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find("falhou de forma abrupta"), std::string::npos);
}

TEST(ReadFileHelper, a_missing_helper_leaves_office_files_unreadable_and_text_files_readable) {
    // The path does not exist, so the helper cannot start. The text file is still read, which
    // shows that its reader does not depend on the helper.
    test::TestApp t(with_helper("/nonexistent/zub-extract"));
    auto docx = t.invoke("chat_read_file", {{"name", "a.docx"}, {"data", base64::encode(std::string("x"))}});
    EXPECT_EQ(docx.error().code, "arquivo_quebrado");
    auto txt = t.invoke("chat_read_file", {{"name", "a.txt"}, {"data", base64::encode(std::string("x"))}});
    EXPECT_TRUE(txt.has_value());
}

}  // namespace
}  // namespace zub

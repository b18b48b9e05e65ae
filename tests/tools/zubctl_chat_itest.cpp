// A zubctl script over the chat commands: a chat is made, a DOCX is read through the extraction
// helper beside zubctl, and the messages are listed.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base64.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace zub {
namespace {

std::filesystem::path build_dir() {
    const char* build = std::getenv("ZUB_BUILD_DIR");
    return std::filesystem::path(build != nullptr ? build : ".");
}

TEST(ZubctlChat, a_script_creates_a_chat_reads_a_docx_and_lists_messages) {
    test::TempDir data;
    test::TempDir scratch;
    auto docx = test::build_zip(
        {{"word/document.xml", R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Pauta da semana</w:t></w:r></w:p>)"
                               R"(</w:body></w:document>)"}});
    nlohmann::json read = {{"name", "pauta.docx"}, {"data", base64::encode(docx)}};
    std::ofstream(scratch / "script.txt") << "chat_create {}\n"
                                          << "chat_read_file " << read.dump() << "\n"
                                          << "chat_messages {\"chatId\":\"nenhum\"}\n"
                                          << "chat_tree {}\n";
    auto out_path = scratch / "out.txt";
    pid_t pid = fork();
    if (pid == 0) {
        std::string zubctl = (build_dir() / "zubctl").string();
        std::string dir = data.path().string();
        std::string script = (scratch / "script.txt").string();
        FILE* out = std::freopen(out_path.c_str(), "w", stdout);
        (void)out;
        execl(zubctl.c_str(), zubctl.c_str(), "--data-dir", dir.c_str(), "--script", script.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream in(out_path);
    std::vector<nlohmann::json> lines;
    bool changed = false;
    for (std::string line; std::getline(in, line);) {
        auto value = nlohmann::json::parse(line);
        // Events ("chats:changed" after chat_create) come as lines of their own.
        if (value.contains("event")) {
            changed = changed || value["event"] == "chats:changed";
            continue;
        }
        lines.push_back(std::move(value));
    }
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(lines.size(), 4u);
    auto id = lines[0]["answer"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(lines[1]["answer"]["kind"], "word");
    EXPECT_EQ(lines[1]["answer"]["text"], "Pauta da semana");
    EXPECT_EQ(lines[2]["answer"], nlohmann::json::array());
    EXPECT_EQ(lines[3]["answer"]["chats"][0]["id"], id);
    EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace zub

// zubctl scripts over the chat commands: a chat is made, a DOCX is read through the extraction
// helper beside zubctl, and the messages are listed; and a chat turn with a document against the
// fake chat route (signed in through a private keyring, as zubctl keeps its session there).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base64.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_chat_routes.hpp"
#include "support/fake_identity.hpp"
#include "support/private_keyring.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace zub {
namespace {

using namespace std::chrono_literals;

// Drives the zubctl executable with script files and reads its stdout back as one JSON value per
// line, keeping lines with an "event" key apart from the answers. The first test runs zubctl
// directly and needs no session. The chat turn needs a signed-in session, so its parent test
// starts a second process inside a private keyring, and the environment variable passed to it is
// what makes the child test register there. That child makes the chat in one zubctl run and uses
// it in another, so the chat has to survive in the data folder between processes.
std::filesystem::path build_dir() {
    const char* build = std::getenv("ZUB_BUILD_DIR");
    return std::filesystem::path(build != nullptr ? build : ".");
}

TEST(ZubctlChat, a_script_creates_a_chat_reads_a_docx_and_lists_messages) {
    test::TempDir data;
    test::TempDir scratch;
    // The archive holds just the document part, with a single paragraph, so the extracted text can
    // be compared whole.
    auto docx = test::build_zip(
        {{"word/document.xml", R"(<w:document xmlns:w="w"><w:body><w:p><w:r><w:t>Pauta da semana</w:t></w:r></w:p>)"
                               R"(</w:body></w:document>)"}});
    // The archive is binary and a JSON string must be valid UTF-8, so the bytes travel as base64.
    nlohmann::json read = {{"name", "pauta.docx"}, {"data", base64::encode(docx)}};
    // The stream is a temporary that closes at the end of this statement, so the script is
    // completely on disk before zubctl is started.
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
        // Reopening stdout before the exec sends zubctl's output to the file, because the
        // descriptor stays open in the new program.
        FILE* out = std::freopen(out_path.c_str(), "w", stdout);
        (void)out;
        execl(zubctl.c_str(), zubctl.c_str(), "--data-dir", dir.c_str(), "--script", script.c_str(), nullptr);
        // Reached only when execl fails. _exit leaves without running the exit handlers or
        // flushing the buffers copied from the test process, and 127 then fails the status check
        // below.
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
    // One answer for each of the four script lines; the event lines were taken out above, so the
    // indexes below follow the script order.
    ASSERT_EQ(lines.size(), 4u);
    auto id = lines[0]["answer"].get<std::string>();
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(lines[1]["answer"]["kind"], "word");
    EXPECT_EQ(lines[1]["answer"]["text"], "Pauta da semana");
    // A chat id that does not exist lists as an empty array and is not an error.
    EXPECT_EQ(lines[2]["answer"], nlohmann::json::array());
    EXPECT_EQ(lines[3]["answer"]["chats"][0]["id"], id);
    EXPECT_TRUE(changed);
}

constexpr const char* kChildVariable = "ZUB_ZUBCTL_CHAT_SEND_CHILD";

TEST(ZubctlChat, a_script_sends_a_message_with_a_document_and_lists_the_stored_turn) {
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "the child runs its own test";
    ASSERT_TRUE(std::filesystem::exists(test::zubctl_path())) << test::zubctl_path();
    // The filter has to match the suite name given to RegisterTest at the end, otherwise the child
    // process finds no test to run.
    auto child = test::run_in_private_keyring(kChildVariable, "ZubctlChatSendChild.*",
                                              {"ZUB_BUILD_DIR=" + test::zubctl_path().parent_path().string()});
    // A reason not to run, reported by the helper, becomes a skip of this test and not a failure.
    if (child.skip) GTEST_SKIP() << *child.skip;
    EXPECT_TRUE(child.passed_one()) << "exit " << child.code << "\n" << child.log;
}

// The output lines of one zubctl script run: answers and errors, then the events.
struct ScriptRun {
    // Stays -1 when zubctl ends by a signal, so it cannot be mistaken for an exit status.
    int exit_code = -1;
    std::vector<nlohmann::json> answers;
    std::vector<nlohmann::json> events;
};

ScriptRun run_script(const test::TempDir& data, const std::string& backend, const std::string& lines) {
    test::TempDir scratch;
    std::ofstream(scratch / "script.txt") << lines;
    auto out_path = scratch / "out.txt";
    pid_t pid = fork();
    if (pid == 0) {
        std::string zubctl = test::zubctl_path().string();
        std::string dir = data.path().string();
        std::string script = (scratch / "script.txt").string();
        FILE* out = std::freopen(out_path.c_str(), "w", stdout);
        (void)out;
        execl(zubctl.c_str(), zubctl.c_str(), "--data-dir", dir.c_str(), "--backend", backend.c_str(), "--timeout",
              "60", "--script", script.c_str(), nullptr);
        _exit(127);
    }
    int status = 0;
    // Waiting first means the output file is complete before it is read.
    waitpid(pid, &status, 0);
    ScriptRun run;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
    std::ifstream in(out_path);
    for (std::string line; std::getline(in, line);) {
        // A line that is not JSON makes parse throw, which fails the test; diagnostics mixed into
        // stdout would show up here.
        auto value = nlohmann::json::parse(line);
        (value.contains("event") ? run.events : run.answers).push_back(std::move(value));
    }
    return run;
}

// Registered only inside the private session (below), so it is never listed on its own.
void chat_send_with_a_document() {
    test::FakeBackend server;
    test::FakeChatRoutes routes(server);
    // The answer arrives in pieces: "Li a " and "pauta." must join to "Li a pauta.", and the
    // closing event adds no text.
    routes.chat(test::Reply::sse({{{"type", "delta"}, {"text", "Li a "}},
                                  {{"type", "delta"}, {"text", "pauta."}},
                                  {{"type", "done"}, {"text", ""}}}));
    test::TempDir data;
    // The session must be stored before the first run, since each zubctl process looks for it on
    // its own.
    ASSERT_TRUE(test::save_keyring_session(data.path(), server.identity().id_token(3600s)));

    // A run of its own, because the new chat's id is needed to write the next script.
    auto created = run_script(data, server.base_url(), "chat_create {}\n");
    ASSERT_EQ(created.exit_code, 0);
    ASSERT_EQ(created.answers.size(), 1u);
    auto id = created.answers[0]["answer"].get<std::string>();

    // The size is the length of the text: "Pauta da semana" has 15 bytes.
    nlohmann::json document = {
        {"name", "pauta.txt"}, {"kind", "texto"}, {"mime", "text/plain"}, {"size", 15}, {"text", "Pauta da semana"}};
    nlohmann::json send = {{"chatId", id}, {"text", "Resuma o documento"}, {"documents", {document}}};
    auto run =
        run_script(data, server.base_url(),
                   "chat_send " + send.dump() + "\nchat_messages " + nlohmann::json{{"chatId", id}}.dump() + "\n");
    ASSERT_EQ(run.exit_code, 0) << run.answers.size();
    ASSERT_EQ(run.answers.size(), 2u);
    EXPECT_EQ(run.answers[0]["command"], "chat_send");
    EXPECT_EQ(run.answers[0]["answer"]["role"], "assistant");
    EXPECT_EQ(run.answers[0]["answer"]["text"], "Li a pauta.");

    // Stored: the question with its document, then the answer.
    const auto& messages = run.answers[1]["answer"];
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["role"], "user");
    EXPECT_EQ(messages[0]["text"], "Resuma o documento");
    ASSERT_EQ(messages[0]["files"].size(), 1u);
    EXPECT_EQ(messages[0]["files"][0]["name"], "pauta.txt");
    EXPECT_EQ(messages[1]["role"], "assistant");
    EXPECT_EQ(messages[1]["text"], "Li a pauta.");

    // The route received the question and the document's text, with the session's token.
    auto bodies = routes.chat_bodies();
    // Exactly one request for the turn: a repeated send would show here even if the stored
    // messages looked right.
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].dump().find("Resuma o documento"), std::string::npos);
    EXPECT_NE(bodies[0].dump().find("Pauta da semana"), std::string::npos);

    std::vector<std::string> names;
    for (const auto& e : run.events)
        if (e["event"].get<std::string>().starts_with("chat")) names.push_back(e["event"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "chat:done"), names.end());
    // Counts the second run only, as the event from chat_create went into the first run's result.
    EXPECT_EQ(std::count(names.begin(), names.end(), "chats:changed"), 2);
}

class ChatSendChild : public ::testing::Test {
public:
    // A failed ASSERT returns from the called function, which ends the test since nothing follows
    // it.
    void TestBody() override { chat_send_with_a_document(); }
};

// Runs during static initialization, before main, because tests have to be registered before
// RUN_ALL_TESTS. GoogleTest deletes the object that the factory returns.
const bool kChildRegistered = [] {
    if (!std::getenv(kChildVariable)) return false;
    ::testing::RegisterTest("ZubctlChatSendChild", "chat_send_with_a_document", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new ChatSendChild; });
    return true;
}();

}  // namespace
}  // namespace zub

// Runs the real zubctl executable against temp data folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "storage/meetings.hpp"
#include "storage/store.hpp"
#include "support/temp_dir.hpp"

namespace zub {
namespace {

// Starts the built zubctl as a child process and checks its exit status, its two output streams
// and what it leaves in the data folder. The helper that launches it returns all three results in
// one value, and the fixture gives each test two fresh folders: one for zubctl's data, one for
// captured output and scripts. Every launch is a new process, so state passes from one to the next
// through the data folder. Several tests look up commands in the table linked into this binary and
// skip when they are absent. Where segments are stored, the meeting has to be inserted first.
struct Run {
    // Also the value for a process ended by a signal, so a crash matches none of the statuses
    // expected below.
    int status = -1;
    std::string out;
    std::string err;
};

// Without ZUB_BUILD_DIR the executable is looked for in the current directory.
std::filesystem::path zubctl_path() {
    const char* build = std::getenv("ZUB_BUILD_DIR");
    return std::filesystem::path(build != nullptr ? build : ".") / "zubctl";
}

// Reads until end of file or an error and returns what came so far. A descriptor of -1 therefore
// gives an empty string.
std::string slurp(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    return text;
}

// Runs zubctl with `args` (no shell), stdout and stderr captured through temp files; standard
// input reads `stdin_file` when given, else nothing.
Run zubctl(const std::vector<std::string>& args, const test::TempDir& scratch,
           const std::optional<std::filesystem::path>& stdin_file = std::nullopt) {
    // Numbers the capture files, so calls sharing a scratch folder never overwrite each other's
    // output. It is atomic because one test calls this from two threads.
    static std::atomic<int> counter = 0;
    int n = counter++;
    auto out_path = scratch / ("out" + std::to_string(n));
    auto err_path = scratch / ("err" + std::to_string(n));
    // argv holds pointers into these strings, so the vector must be complete before the pointers
    // are taken and must live until the exec.
    std::vector<std::string> argv_text = {zubctl_path().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    // The argument list is built before the fork because another thread may hold the allocator's
    // lock at that moment; the child then only opens files, duplicates descriptors and execs.
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // /dev/null gives end of file at once, so a command that reads standard input cannot hang
        // on the terminal.
        int in = open(stdin_file ? stdin_file->c_str() : "/dev/null", O_RDONLY);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        // Reached only if execv fails. The parent then sees 127, which no test here expects.
        _exit(127);
    }
    Run run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Opened anew after the child has ended, so reading starts at the beginning of finished files.
    int out = open(out_path.c_str(), O_RDONLY);
    int err = open(err_path.c_str(), O_RDONLY);
    run.out = slurp(out);
    run.err = slurp(err);
    close(out);
    close(err);
    return run;
}

class Zubctl : public ::testing::Test {
protected:
    // A skip in SetUp also keeps the test body from running, so a missing executable is reported
    // once per test and not as a series of failures.
    void SetUp() override {
        if (!std::filesystem::exists(zubctl_path())) GTEST_SKIP() << "zubctl not built at " << zubctl_path();
    }
    test::TempDir data;
    // Kept apart from the data folder, so captures and scripts do not mix with the files whose
    // contents and permissions are checked.
    test::TempDir scratch;
    std::string dir() const { return data.path().string(); }
    /// A meeting in the data folder's database (segments are stored for known meetings only).
    void add_meeting(const std::string& id) {
        auto store = open_store(data.path());
        // A failed ASSERT leaves only this helper; the calling test goes on with its failure
        // already recorded.
        ASSERT_TRUE(store.has_value());
        Meeting m;
        m.id = id;
        ASSERT_TRUE(insert_meeting(**store, m).has_value());
    }
};

TEST_F(Zubctl, answers_app_version_as_one_json_line_and_creates_the_database) {
    auto run = zubctl({"--data-dir", dir(), "invoke", "app_version"}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\"1.0.27\"\n");
    ASSERT_TRUE(std::filesystem::exists(data / "zub.db"));

    // The database was brought up to date by the product's own open.
    sqlite3* db = nullptr;
    // Read-only and without the create flag, so the check itself cannot bring the database into
    // being.
    ASSERT_EQ(sqlite3_open_v2((data / "zub.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'", -1, &stmt, nullptr),
              SQLITE_OK);
    // count(*) gives exactly one row even when it counts nothing, so a missing row would mean an
    // error.
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_GT(sqlite3_column_int(stmt, 0), 0);
    // The statement goes before the connection, since sqlite3_close refuses to close while one is
    // still open.
    sqlite3_finalize(stmt);
    sqlite3_close(db);
}

// The statuses told apart are 0 for an answer, 1 for a command that failed, 2 for a name not in
// the table and 64 for wrong usage.
TEST_F(Zubctl, exit_status_and_output_tell_answer_failure_unknown_name_and_usage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // exact stdout; empty: not checked
    };
    const std::vector<Case> cases = {
        {{"invoke", "app_version", R"({"ignored":[1,2]})"}, 0, "\"1.0.27\"\n"},
        {{"invoke", "open_link", R"({"url":5})"},
         1,
         "\"invalid args `url` for command `open_link`: invalid type: integer `5`, expected a string\"\n"},
        {{"invoke", "open_link", R"x({"url":"javascript:alert(1)"})x"}, 1, "\"parametro_invalido\"\n"},
        {{"invoke", "open_link", R"({"url":"a","url":"b"})"},
         1,
         "\"invalid args `url` for command `open_link`: duplicate field `url`\"\n"},
        {{"invoke", "open_link", "{"}, 1, ""},
        {{"invoke", "App_version"}, 2, "\"Command App_version not found\"\n"},
        {{"invoke", "app_version "}, 2, "\"Command app_version  not found\"\n"},
        {{"invoke"}, 64, ""},
        {{"frobnicate", "app_version"}, 64, ""},
        {{"list", "app_version"}, 64, ""},
        {{"--backend", "http://example.com", "invoke", "app_version"}, 64, ""},
        {{"--backend", "http://127.0.0.1:9", "invoke", "app_version"}, 0, "\"1.0.27\"\n"},
        {{"--backend", "https://backend.example/", "invoke", "app_version"}, 0, "\"1.0.27\"\n"},
    };
    for (const auto& c : cases) {
        // The global option goes in front of each case's own arguments, so the cases list only
        // what differs.
        std::vector<std::string> args = {"--data-dir", dir()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto run = zubctl(args, scratch);
        std::string shown;
        for (const auto& a : c.args) shown += a + " ";
        EXPECT_EQ(run.status, c.status) << shown << "\n" << run.out << run.err;
        if (!c.out.empty()) {
            EXPECT_EQ(run.out, c.out) << shown;
        }
    }
}

TEST_F(Zubctl, list_prints_every_command_of_the_table_with_its_mode) {
    auto run = zubctl({"list"}, scratch);
    ASSERT_EQ(run.status, 0) << run.err;
    // The whole text is compared, so the order of the table counts as well as its names and modes.
    std::string expected;
    for (const auto& entry : all_commands()) {
        const char* mode = entry.mode == Mode::sync ? "sync" : entry.mode == Mode::blocking ? "blocking" : "task";
        expected += std::string(entry.name) + "\t" + mode + "\n";
    }
    EXPECT_EQ(run.out, expected);
}

TEST_F(Zubctl, help_gives_the_usage_and_the_exit_statuses) {
    auto run = zubctl({"--help"}, scratch);
    EXPECT_EQ(run.status, 0);
    for (const char* text : {"usage: zubctl", "zubctl list", "--script", "Exit status:", "124", "143"})
        EXPECT_NE(run.out.find(text), std::string::npos) << text;
}

// "keychain" alone does not say what went wrong with the keyring: the warning logged for it does.
TEST_F(Zubctl, a_failed_command_shows_the_warnings_logged_for_it_on_stderr) {
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // after setenv changes the variable.
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (scratch / "no-bus").string()).c_str(), 1);
    // The child inherits the environment, and the bus address now names a socket that does not
    // exist, so the keyring cannot be reached.
    auto failed = zubctl({"--data-dir", dir(), "invoke", "whoami"}, scratch);
    // Put back before the next run, which needs the usual environment, as do later tests in this
    // process. A variable that was not set is removed and not left empty.
    if (saved) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    EXPECT_EQ(failed.status, 1) << failed.out << failed.err;
    EXPECT_EQ(failed.out, "\"keychain\"\n");
    EXPECT_NE(failed.err.find("zubctl: "), std::string::npos) << failed.err;
    EXPECT_NE(failed.err.find("keychain falhou"), std::string::npos) << failed.err;

    // The other half of the rule: a command that answers keeps stderr empty, so output there can
    // be taken as a sign of failure.
    auto answered = zubctl({"--data-dir", dir(), "invoke", "app_version"}, scratch);
    EXPECT_EQ(answered.status, 0);
    EXPECT_EQ(answered.err, "") << "nothing on stderr when the command answers";
}

TEST_F(Zubctl, events_mode_prints_the_answer_on_stdout_and_keeps_stderr_for_events) {
    // Comparing the whole of stdout shows that no event line got mixed in with the answer.
    auto run = zubctl({"--data-dir", dir(), "events", "app_version", "{}", "--linger", "10"}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "\"1.0.27\"\n");
}

// A time-out that is not a number of seconds a deadline can hold is a usage error, never an
// instant "no answer".
TEST_F(Zubctl, the_timeout_is_range_checked) {
    struct Case {
        std::string timeout;
        int status;
    };
    // The upper limit is inclusive: 86400 passes and 86401 does not. Zero is refused but fractions
    // such as 0.5 are allowed. Since 1e3 is accepted, 1e10 fails for its size and not for its
    // notation.
    const Case cases[] = {
        {"1e10", 64},  {"inf", 64}, {"-inf", 64}, {"nan", 64}, {"-1", 64},   {"0", 64},
        {"86401", 64}, {"abc", 64}, {"", 64},     {"0.5", 0},  {"86400", 0}, {"1e3", 0},
    };
    for (const auto& c : cases) {
        auto run = zubctl({"--data-dir", dir(), "--timeout", c.timeout, "invoke", "app_version"}, scratch);
        EXPECT_EQ(run.status, c.status) << c.timeout << ": " << run.out << run.err;
    }
}

// Every run writes its log lines out before the process ends; each run logs that the file sink
// is on, so the file holds one such line per run.
// zubctl goes through the app's private-files start-up: whatever the caller's umask, what it makes
// in a user's data folder is the user's alone, and a folder left open before is tightened.
TEST_F(Zubctl, what_it_makes_in_a_data_folder_is_the_users_alone) {
    // The mask drops the file type bits, leaving the nine permission bits to compare.
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 0777;
    };
    // With this umask, a folder made with mode 0777 would end up 0755 and a file made with 0666
    // would end up 0644. The stricter modes expected below must therefore come from zubctl itself.
    // The child inherits the umask.
    const mode_t before = ::umask(0022);
    // Neither level exists yet, so zubctl has to create the parent as well.
    const auto fresh = data / "novo" / "dados";
    auto run = zubctl({"--data-dir", fresh.string(), "invoke", "app_version"}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mode(fresh), 0700u);
    EXPECT_EQ(mode(fresh / "zub.db"), 0600u);
    EXPECT_EQ(mode(fresh / "logs"), 0700u);
    // Counted so that an empty logs folder cannot pass the loop without checking anything.
    std::size_t log_files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fresh / "logs")) {
        EXPECT_EQ(mode(entry.path()), 0600u) << entry.path();
        ++log_files;
    }
    EXPECT_GT(log_files, 0u);
    // Covers whatever else lies in the folder, whose names are not fixed here: no bit for group or
    // others may be set, whatever the owner's bits are.
    for (const auto& entry : std::filesystem::directory_iterator(fresh))
        EXPECT_EQ(mode(entry.path()) & 0077, 0u) << entry.path();

    const auto open_before = data / "aberta";
    std::filesystem::create_directories(open_before);
    // chmod is not subject to the umask, so the folder really starts at 0755 and the 0700 below
    // shows that zubctl changed it.
    ASSERT_EQ(::chmod(open_before.c_str(), 0755), 0);
    run = zubctl({"--data-dir", open_before.string(), "invoke", "app_version"}, scratch);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(mode(open_before), 0700u);
    ::umask(before);
}

TEST_F(Zubctl, every_run_leaves_its_log_lines_in_the_file) {
    const int runs = 8;
    for (int i = 0; i < runs; ++i) {
        // Even runs answer and odd ones fail on broken JSON, four of each, so both ways out of the
        // program must write their log lines.
        auto args = i % 2 == 0 ? std::vector<std::string>{"--data-dir", dir(), "invoke", "app_version"}
                               : std::vector<std::string>{"--data-dir", dir(), "invoke", "open_link", "{"};
        zubctl(args, scratch);
    }
    std::string logs;
    // All files in the folder are joined, so the count does not depend on how the lines are spread
    // over them.
    for (const auto& entry : std::filesystem::directory_iterator(data / "logs")) logs += test::read_file(entry.path());
    std::size_t lines = 0;
    // The step past each match keeps find from returning the same place again; the loop ends when
    // find returns npos.
    for (std::size_t at = 0; (at = logs.find("log em arquivo ligado", at)) != std::string::npos; ++at) ++lines;
    EXPECT_EQ(lines, static_cast<std::size_t>(runs)) << logs;
}

// Arguments larger than a command line takes come from a file ("@FILE") or standard input ("-").
TEST_F(Zubctl, arguments_come_from_a_file_or_standard_input) {
    if (find_command("append_transcript_segment") == nullptr || find_command("list_transcript") == nullptr)
        GTEST_SKIP() << "the transcript commands are not in the table";
    add_meeting("m1");
    // 300 KiB is above the 128 KiB that Linux commonly allows for a single argument, so this text
    // could not be given inline. The two texts use different letters so they can be told apart
    // afterwards.
    const std::string from_file(300 * 1024, 'a');
    const std::string from_stdin(300 * 1024, 'b');
    auto args_of = [](const std::string& text) {
        return nlohmann::json{{"meetingId", "m1"}, {"source", "me"}, {"atMs", 1000}, {"text", text}}.dump();
    };
    test::write_file(scratch / "file.json", args_of(from_file));
    test::write_file(scratch / "stdin.json", args_of(from_stdin));

    auto by_file = zubctl(
        {"--data-dir", dir(), "invoke", "append_transcript_segment", "@" + (scratch / "file.json").string()}, scratch);
    EXPECT_EQ(by_file.status, 0) << by_file.out << by_file.err;
    // The dash selects standard input, which the last parameter connects to the file.
    auto by_stdin =
        zubctl({"--data-dir", dir(), "invoke", "append_transcript_segment", "-"}, scratch, scratch / "stdin.json");
    EXPECT_EQ(by_stdin.status, 0) << by_stdin.out << by_stdin.err;

    auto listed = zubctl({"--data-dir", dir(), "invoke", "list_transcript", R"({"meetingId":"m1"})"}, scratch);
    // Checked before parsing so that bad output is a plain failure and not an exception; only the
    // first 200 characters are shown because the full answer is over 600 KiB.
    ASSERT_TRUE(nlohmann::json::accept(listed.out)) << listed.out.substr(0, 200);
    auto segments = nlohmann::json::parse(listed.out);
    ASSERT_EQ(segments.size(), 2u);
    std::vector<std::string> texts = {segments[0]["text"], segments[1]["text"]};
    // Both segments have the same atMs, so their order is not relied on. Sorting puts the text of
    // a's first.
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts, (std::vector<std::string>{from_file, from_stdin}));

    // A missing file is a usage error; a file that is not JSON fails like the same text given inline.
    EXPECT_EQ(
        zubctl({"--data-dir", dir(), "invoke", "list_transcript", "@" + (scratch / "absent").string()}, scratch).status,
        64);
    // Unlike the absent file, this one can be read, so the failure belongs to the command and
    // gives 1 and not 64.
    test::write_file(scratch / "broken.json", "{");
    EXPECT_EQ(
        zubctl({"--data-dir", dir(), "invoke", "list_transcript", "@" + (scratch / "broken.json").string()}, scratch)
            .status,
        1);
}

// A command that writes the database and one that reads it, run as separate processes on the
// same folder: the read sees the write.
TEST_F(Zubctl, a_storage_backed_command_reads_what_an_earlier_run_wrote) {
    if (find_command("append_transcript_segment") == nullptr || find_command("list_transcript") == nullptr)
        GTEST_SKIP() << "the transcript commands are not in the table";
    add_meeting("m1");
    // A meeting without segments answers with an empty array, which also shows that the later
    // segment comes from the append.
    auto empty = zubctl({"--data-dir", dir(), "invoke", "list_transcript", R"({"meetingId":"m1"})"}, scratch);
    EXPECT_EQ(empty.status, 0) << empty.out << empty.err;
    EXPECT_EQ(empty.out, "[]\n");

    auto added = zubctl({"--data-dir", dir(), "invoke", "append_transcript_segment",
                         R"({"meetingId":"m1","source":"me","atMs":1000,"text":"olá, tudo bem?"})"},
                        scratch);
    EXPECT_EQ(added.status, 0) << added.out << added.err;
    ASSERT_TRUE(nlohmann::json::accept(added.out)) << added.out;
    // The append answers with the new segment's id, which must come back unchanged from the
    // listing in another process.
    auto id = nlohmann::json::parse(added.out);

    auto listed = zubctl({"--data-dir", dir(), "invoke", "list_transcript", R"({"meetingId":"m1"})"}, scratch);
    EXPECT_EQ(listed.status, 0) << listed.out << listed.err;
    ASSERT_TRUE(nlohmann::json::accept(listed.out)) << listed.out;
    auto segments = nlohmann::json::parse(listed.out);
    ASSERT_EQ(segments.size(), 1u) << listed.out;
    EXPECT_EQ(segments[0]["id"], id);
    EXPECT_EQ(segments[0]["text"], "olá, tudo bem?");

    auto refused = zubctl({"--data-dir", dir(), "invoke", "append_transcript_segment",
                           R"({"meetingId":"m1","source":"me","atMs":"x","text":"t"})"},
                          scratch);
    EXPECT_EQ(refused.status, 1);
    // The message is itself printed as a JSON string, so the quotes around x appear escaped in the
    // output.
    EXPECT_EQ(refused.out,
              "\"invalid args `atMs` for command `append_transcript_segment`: invalid type: string \\\"x\\\", "
              "expected i64\"\n");
}

// The first read-only storage-backed command of the table answers on a fresh folder, twice (the
// second run reopens the database the first one made).
TEST_F(Zubctl, a_storage_backed_command_answers_on_a_fresh_folder) {
    // Tried in this order, each with the smallest arguments it is given here; the first one found
    // in the table is the one tested.
    const std::vector<std::pair<std::string, std::string>> candidates = {
        {"list_meetings", "{}"},
        {"list_projects", "{}"},
        {"meeting_counts", "{}"},
        {"notebook_tree", "{}"},
        {"whiteboard_file_list", R"({"id":"w1"})"},
        {"list_groups", "{}"},
    };
    for (const auto& [name, args] : candidates) {
        if (find_command(name) == nullptr) continue;
        for (int round = 0; round < 2; ++round) {
            auto run = zubctl({"--data-dir", dir(), "invoke", name, args}, scratch);
            EXPECT_EQ(run.status, 0) << name << ": " << run.out << run.err;
            // Must come before the next check, where size() - 1 would wrap around on empty output.
            ASSERT_TRUE(run.out.ends_with("\n")) << name;
            // The first line break is also the last character, so there is exactly one line.
            EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << run.out;
            EXPECT_TRUE(nlohmann::json::accept(run.out)) << run.out;
        }
        EXPECT_TRUE(std::filesystem::exists(data / "zub.db"));
        // One command is enough to show that a fresh folder works, so the remaining candidates are
        // not tried.
        return;
    }
    GTEST_SKIP() << "no storage-backed command in the table yet";
}

// A script runs its lines in order on one App: answers, failures, malformed lines and events are
// each one JSON line on stdout; a failed line does not stop the script, but makes the status 1.
TEST_F(Zubctl, a_script_prints_one_json_line_per_answer_failure_and_event) {
    if (find_command("clear_transcript") == nullptr) GTEST_SKIP() << "clear_transcript is not in the table";
    // The exact event line, shared by the two cases that clear a transcript. A window of null is
    // part of the printed form.
    const std::string cleared = R"({"event":"transcription:cleared","window":null,"payload":{"meetingId":"m1"}})";
    struct Case {
        std::string name;
        std::string script;
        int status;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"blank lines and comments only", "\n# nothing\n   \n\t# indented comment\n", 0, ""},
        {"one command, arguments absent", "app_version\n", 0,
         R"({"line":1,"command":"app_version","answer":"1.0.27"})"
         "\n"},
        {"blanks around the name and the arguments, CRLF line ends", "  app_version   {\"ignored\":1}  \r\n", 0,
         R"({"line":1,"command":"app_version","answer":"1.0.27"})"
         "\n"},
        {"a failing command prints its code and the script goes on",
         "open_link {\"url\":\"javascript:alert(1)\"}\napp_version\n", 1,
         R"({"line":1,"command":"open_link","error":"parametro_invalido"})"
         "\n"
         R"({"line":2,"command":"app_version","answer":"1.0.27"})"
         "\n"},
        {"unknown command", "no_such_command\n", 1,
         R"({"line":1,"command":"no_such_command","error":"Command no_such_command not found"})"
         "\n"},
        {"arguments that are not JSON", "open_link {\n", 1,
         R"({"line":1,"command":"open_link","error":"invalid args for command `open_link`: )"},
        {"malformed waits",
         "wait\nwait 5\nwait -1s\nwait 1h\nwait 5s more\nwait-event\nwait-event transcription:cleared\n"
         "wait-event bad!name 1s\nwait-event a b 1s\napp_version\n",
         1,
         R"({"line":1,"error":"wait takes one duration such as 500ms or 5s"})"
         "\n"
         R"({"line":2,"error":"wait takes one duration such as 500ms or 5s"})"
         "\n"
         R"({"line":3,"error":"wait takes one duration such as 500ms or 5s"})"
         "\n"
         R"({"line":4,"error":"wait takes one duration such as 500ms or 5s"})"
         "\n"
         R"({"line":5,"error":"wait takes one duration such as 500ms or 5s"})"
         "\n"
         R"({"line":6,"error":"wait-event takes an event name and a duration such as 10s"})"
         "\n"
         R"({"line":7,"error":"wait-event takes an event name and a duration such as 10s"})"
         "\n"
         R"({"line":8,"error":"wait-event takes an event name and a duration such as 10s"})"
         "\n"
         R"({"line":9,"error":"wait-event takes an event name and a duration such as 10s"})"
         "\n"
         R"({"line":10,"command":"app_version","answer":"1.0.27"})"
         "\n"},
        {"an event is printed before the answer of the command that emitted it, and a later "
         "wait-event takes it",
         "clear_transcript {\"meetingId\":\"m1\"}\nwait 10ms\nwait-event transcription:cleared 5s\n", 0,
         cleared + "\n" +
             R"({"line":1,"command":"clear_transcript","answer":0})"
             "\n"},
        {"each wait-event takes one emission",
         "clear_transcript {\"meetingId\":\"m1\"}\nwait-event transcription:cleared 5s\n"
         "wait-event transcription:cleared 30ms\n",
         1,
         cleared + "\n" +
             R"({"line":1,"command":"clear_transcript","answer":0})"
             "\n"
             R"({"line":3,"error":"no transcription:cleared event within the wait"})"
             "\n"},
    };
    for (const auto& c : cases) {
        auto script = scratch / "script.txt";
        test::write_file(script, c.script);
        // The script comes through standard input here; other tests name a script file instead.
        auto run = zubctl({"--data-dir", dir(), "--script", "-"}, scratch, script);
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out << run.err;
        // An expected text without a final line break is only a prefix. It is used for the broken
        // JSON case, where the parser's own wording follows and is not pinned down.
        if (c.out.ends_with("\n") || c.out.empty()) {
            EXPECT_EQ(run.out, c.out) << c.name;
        } else {
            EXPECT_TRUE(run.out.starts_with(c.out)) << c.name << "\n" << run.out;
        }
        std::istringstream lines(run.out);
        // Applies to the prefix case too, so the part of the message left unchecked must still be
        // properly escaped.
        for (std::string line; std::getline(lines, line);) EXPECT_TRUE(nlohmann::json::accept(line)) << line;
    }
}

TEST_F(Zubctl, stop_on_error_ends_the_script_at_the_first_failed_line) {
    test::write_file(scratch / "script.txt", "app_version\nwait nope\napp_version\n");
    auto run = zubctl({"--data-dir", dir(), "--script", (scratch / "script.txt").string(), "--stop-on-error"}, scratch);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, R"({"line":1,"command":"app_version","answer":"1.0.27"})"
                       "\n"
                       R"({"line":2,"error":"wait takes one duration such as 500ms or 5s"})"
                       "\n");
}

// Two processes on one data folder: each opening brings the schema up to date beside the other's
// writes, and every write waits for the other's instead of failing. One side also imports a
// large transcript in one transaction while the other appends.
TEST_F(Zubctl, two_processes_writing_one_folder_all_succeed) {
    if (find_command("append_transcript_segment") == nullptr || find_command("import_vtt") == nullptr)
        GTEST_SKIP() << "the transcript commands are not in the table";
    add_meeting("m1");
    std::string vtt = "WEBVTT\n\n";
    // Pads to two digits, 7 to "07" while 12 stays "12", as the time stamps need.
    auto two = [](int n) { return (n < 10 ? "0" : "") + std::to_string(n); };
    for (int i = 0; i < 20000; ++i) {  // two speakers taking turns: one segment per cue
        // Cues start two seconds apart and last half a second. For i = 1801, s is 3602, giving
        // 01:00:02.000 to 01:00:02.500, spoken by Bruno. The last cue starts at 11:06:38, so hours
        // also fit in two digits.
        int s = i * 2;
        vtt += two(s / 3600) + ":" + two(s / 60 % 60) + ":" + two(s % 60) + ".000 --> " + two(s / 3600) + ":" +
               two(s / 60 % 60) + ":" + two(s % 60) + ".500\n<v " + (i % 2 == 0 ? "Ana" : "Bruno") + ">fala " +
               std::to_string(i) + "\n\n";
    }
    test::write_file(scratch / "import.json", nlohmann::json{{"meetingId", "m1"}, {"content", vtt}}.dump());

    constexpr int kWrites = 100;
    std::atomic<int> failures = 0;
    // Both threads add to this list, so it is guarded by the mutex; the count beside it is atomic
    // and needs no lock.
    std::vector<std::string> failed;
    std::mutex failed_mutex;
    auto writer = [&](int side) {
        for (int i = 0; i < kWrites; ++i) {
            // The qualifier is needed because testing::Test has a member function named Run, which
            // the plain name would find first inside a test body.
            zub::Run run;
            // At its 51st turn, i = 50, side 0 imports the transcript in place of an append, so
            // the long write falls amid the other side's appends.
            if (side == 0 && i == kWrites / 2) {
                run = zubctl({"--data-dir", dir(), "invoke", "import_vtt", "@" + (scratch / "import.json").string()},
                             scratch);
            } else {
                // Side 0 uses the times 0 to 99 and side 1 uses 1000 to 1099, so no two appends
                // share a time or a text.
                auto args = nlohmann::json{{"meetingId", "m1"},
                                           {"source", "me"},
                                           {"atMs", side * 1000 + i},
                                           {"text", "escrita " + std::to_string(side) + "." + std::to_string(i)}};
                run = zubctl({"--data-dir", dir(), "invoke", "append_transcript_segment", args.dump()}, scratch);
            }
            if (run.status != 0) {
                ++failures;
                std::lock_guard lock(failed_mutex);
                // stderr is cut to 300 characters to keep the failure message readable.
                failed.push_back(std::to_string(run.status) + ": " + run.out + run.err.substr(0, 300));
            }
        }
    };
    std::thread a(writer, 0);
    std::thread b(writer, 1);
    // After both joins the list of failures can be read without the lock.
    a.join();
    b.join();
    EXPECT_EQ(failures.load(), 0) << (failed.empty() ? std::string() : failed.front());

    auto listed = zubctl({"--data-dir", dir(), "invoke", "list_transcript", R"({"meetingId":"m1"})"}, scratch);
    ASSERT_EQ(listed.status, 0) << listed.err;
    // 200 turns less the one used for the import leave 199 appends, and with 20000 cues that makes
    // 20199 segments. A write lost without an error status would show here.
    EXPECT_EQ(nlohmann::json::parse(listed.out).size(), static_cast<std::size_t>(2 * kWrites - 1 + 20000));
}

// The lines share one App and one database, and a wait lets time pass.
TEST_F(Zubctl, script_lines_share_one_app_and_wait_lets_time_pass) {
    if (find_command("append_transcript_segment") == nullptr || find_command("list_transcript") == nullptr)
        GTEST_SKIP() << "the transcript commands are not in the table";
    add_meeting("m1");
    test::write_file(scratch / "script.txt",
                     "append_transcript_segment {\"meetingId\":\"m1\",\"source\":\"me\",\"atMs\":5,\"text\":\"oi\"}\n"
                     "wait 0.2s\n"
                     "list_transcript {\"meetingId\":\"m1\"}\n");
    // Taken before the process starts, so start-up time only adds to the measured span. Only the
    // lower bound is checked, which keeps a slow machine from failing the test.
    auto started = std::chrono::steady_clock::now();
    auto run = zubctl({"--data-dir", dir(), "--script", (scratch / "script.txt").string()}, scratch);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::istringstream lines(run.out);
    std::vector<nlohmann::json> outs;
    for (std::string line; std::getline(lines, line);) outs.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(outs.size(), 2u) << run.out;
    EXPECT_EQ(outs[1]["line"], 3);
    ASSERT_EQ(outs[1]["answer"].size(), 1u) << run.out;
    EXPECT_EQ(outs[1]["answer"][0]["id"], outs[0]["answer"]);
    EXPECT_EQ(outs[1]["answer"][0]["text"], "oi");
}

TEST_F(Zubctl, script_usage_errors) {
    // A script cannot be combined with a command or with --linger, and --stop-on-error needs a
    // script. The option also needs a value, and a named file has to exist.
    const std::vector<std::vector<std::string>> cases = {
        {"--script", (scratch / "absent.txt").string()},
        {"--script", "-", "invoke", "app_version"},
        {"--script", "-", "--linger", "5"},
        {"--stop-on-error", "invoke", "app_version"},
        {"--script"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--data-dir", dir()};
        args.insert(args.end(), c.begin(), c.end());
        // No input file is passed, so the cases with a dash would read an empty script; the 64
        // comes from the combination of options and not from the script's content.
        auto run = zubctl(args, scratch);
        EXPECT_EQ(run.status, 64) << c[0] << " " << c.back() << "\n" << run.out << run.err;
    }
}

}  // namespace
}  // namespace zub

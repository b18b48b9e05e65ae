/*
 * Covers the logging library from settings to written line. The first tests check pure functions:
 * which folder is chosen, which file a timestamp belongs to, and which level a filter gives a
 * target. The writer tests push lines into a bounded queue, hold it back with pause, and drain it
 * before reading the day's file. The capture tests log through the public call and inspect the
 * resulting record, whose text line is escaped while its message and fields stay raw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "lib/log.hpp"
#include "support/temp_dir.hpp"

namespace zub::log {
namespace {

// Empty or relative values count as unset, so the folder never follows the directory the
// program was started from; the account's home is the last resort.
TEST(LogFolder, follows_appdata_then_home_then_the_account_home_then_nothing) {
    // A null pointer stands for an unset variable, and an empty expected value means no folder can
    // be chosen.
    struct Case {
        const char* appdata;
        const char* home;
        const char* account_home;
        std::optional<std::string> expected;
    };
    // The application data path takes the identifier directly, while both home paths get
    // .local/share in between. In the row with Roaming and home/u both are relative, so the
    // account's home wins over them.
    const Case cases[] = {
        {"/a/Roaming", "/home/u", "/home/acct", "/a/Roaming/com.orvaneit.zub.desktop/logs"},
        {nullptr, "/home/u", "/home/acct", "/home/u/.local/share/com.orvaneit.zub.desktop/logs"},
        {nullptr, nullptr, nullptr, std::nullopt},
        {"", "/home/u", nullptr, "/home/u/.local/share/com.orvaneit.zub.desktop/logs"},
        {"", "", "/home/acct", "/home/acct/.local/share/com.orvaneit.zub.desktop/logs"},
        {nullptr, nullptr, "/home/acct", "/home/acct/.local/share/com.orvaneit.zub.desktop/logs"},
        {"Roaming", "home/u", "/home/acct", "/home/acct/.local/share/com.orvaneit.zub.desktop/logs"},
        {"", "", nullptr, std::nullopt},
        {"", "", "", std::nullopt},
        {"relative", ".", "acct", std::nullopt},
    };
    for (const auto& c : cases) {
        auto folder = log_folder(c.appdata, c.home, "com.orvaneit.zub.desktop", c.account_home);
        // The null checks are needed because building a std::string from a null pointer is
        // undefined.
        auto label = std::string(c.appdata ? c.appdata : "<unset>") + " | " + (c.home ? c.home : "<unset>") + " | " +
                     (c.account_home ? c.account_home : "<none>");
        // Moves on before the expected path is dereferenced, which would be undefined for an empty
        // optional.
        if (!c.expected) {
            EXPECT_FALSE(folder) << label;
            continue;
        }
        ASSERT_TRUE(folder) << label;
        EXPECT_EQ(folder->string(), *c.expected) << label;
    }
}

TEST(LogFileName, is_the_utc_date_of_the_line) {
    // The argument is milliseconds since the Unix epoch. 1797465600000 is exactly 20804 days of
    // 86400000 ms, so it is a UTC midnight and one millisecond less is still the day before.
    EXPECT_EQ(log_file_name(0), "zub.log.1970-01-01");
    // 2026-12-16T23:59:59.999Z and one millisecond later.
    EXPECT_EQ(log_file_name(1797465599999), "zub.log.2026-12-16");
    EXPECT_EQ(log_file_name(1797465600000), "zub.log.2026-12-17");
}

TEST(LogFilter, parses_levels_and_targets_and_refuses_garbage) {
    auto f = Filter::parse("warn,zub_desktop_lib::storage=debug");
    ASSERT_TRUE(f);
    // A target without a rule of its own gets the bare level. A rule covers its target and
    // everything below it after a ::, so storage::meetings matches but storagex, which merely
    // starts with the same letters, does not.
    EXPECT_EQ(f->level_for("zub_desktop_lib::auth"), Level::warn);
    EXPECT_EQ(f->level_for("zub_desktop_lib::storage"), Level::debug);
    EXPECT_EQ(f->level_for("zub_desktop_lib::storage::meetings"), Level::debug);
    EXPECT_EQ(f->level_for("zub_desktop_lib::storagex"), Level::warn);
    // Covers empty text, an unknown level with and without a target, a second equals sign, and
    // commas with nothing between them. Level names may be in capitals, as the line below shows.
    for (const char* bad : {"", "loud", "a=b=c", "x=verbose", ",,"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
    ASSERT_TRUE(Filter::parse("INFO"));
}

TEST(FileWriter, drops_new_lines_when_the_queue_is_full_and_writes_the_rest) {
    test::TempDir dir;
    FileWriter writer(dir.path(), 3);
    // Paused before the first push, so nothing leaves the queue meanwhile and the fourth line is
    // sure to meet three waiting ones.
    writer.pause(true);
    const std::int64_t day = 1797465600000;
    EXPECT_TRUE(writer.push("one", day));
    EXPECT_TRUE(writer.push("two", day));
    EXPECT_TRUE(writer.push("three", day));
    EXPECT_FALSE(writer.push("four", day));  // full: the new line goes, the caller never waits
    EXPECT_EQ(writer.dropped(), 1u);
    writer.pause(false);
    // Draining before the files are read is required, since push only queues the line.
    writer.drain();
    EXPECT_TRUE(writer.push("five", day + 86'400'000));  // the next day's file
    writer.drain();
    EXPECT_EQ(test::read_file(dir / "zub.log.2026-12-17"), "one\ntwo\nthree\n");
    EXPECT_EQ(test::read_file(dir / "zub.log.2026-12-18"), "five\n");
}

TEST(FileWriter, appends_to_the_file_of_the_day) {
    test::TempDir dir;
    // The file exists before the writer does, so opening it must append and not truncate.
    test::write_file(dir / "zub.log.2026-12-17", "old\n");
    {
        FileWriter writer(dir.path(), 10);
        writer.push("new", 1797465600000);
        writer.drain();
    }
    EXPECT_EQ(test::read_file(dir / "zub.log.2026-12-17"), "old\nnew\n");
}

// The bounded wait used at exit: it gives up on a writer that cannot write instead of hanging.
TEST(FileWriter, a_bounded_drain_writes_the_queue_or_gives_up_in_time) {
    test::TempDir dir;
    FileWriter writer(dir.path(), 10);
    writer.pause(true);
    writer.push("held", 1797465600000);
    // The wait times out because the writer is still paused. Giving up does not discard the line:
    // the same one is written after the pause ends.
    EXPECT_FALSE(writer.drain_for(std::chrono::milliseconds(20)));
    writer.pause(false);
    // Five seconds is only an upper bound, generous so that a slow machine does not fail the test.
    EXPECT_TRUE(writer.drain_for(std::chrono::seconds(5)));
    EXPECT_EQ(test::read_file(dir / "zub.log.2026-12-17"), "held\n");
}

TEST(LogCapture, sees_records_with_target_and_fields_in_order) {
    // The capture must exist before the call it is to see.
    Capture capture;
    warn("zub_desktop_lib::x", "algo falhou", {{"op", "a"}, {"error", "b"}});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::warn);
    EXPECT_NE(records[0].line.find(" WARN zub_desktop_lib::x: algo falhou op=a error=b"), std::string::npos);
    // The line ends with the last field, so it carries no newline, and the next check shows that
    // it has no colour codes either.
    EXPECT_EQ(records[0].line.back(), 'b');
    EXPECT_EQ(records[0].line.find('\x1b'), std::string::npos);
}

TEST(LogCapture, control_characters_in_messages_and_values_are_written_out) {
    Capture capture;
    // Written raw, the newline would split this record in two, and the second half would read like
    // a genuine ERROR entry.
    const std::string forged = "x\n2026-12-17T00:00:00.000Z ERROR zub_desktop_lib::auth: forjada";
    warn("zub_desktop_lib::x", "linha\tcom\rcontrole", {{"id", forged}, {"tinta", "\x1b[31mvermelho\x7f"}});
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    const std::string& line = records[0].line;
    // The cast matters where char is signed: bytes of 0x80 and up would be negative and count as
    // control characters.
    EXPECT_TRUE(std::ranges::none_of(line, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        << line;
    EXPECT_NE(line.find("linha\\tcom\\rcontrole id=x\\n2026-12-17T00:00:00.000Z ERROR"), std::string::npos) << line;
    EXPECT_NE(line.find("tinta=\\x1b[31mvermelho\\x7f"), std::string::npos) << line;
    // The record keeps the values as they were given; only the written line is escaped.
    EXPECT_EQ(records[0].fields[0].second, forged);
    EXPECT_EQ(records[0].message, "linha\tcom\rcontrole");
}

}  // namespace
}  // namespace zub::log

#pragma once
// Logging: one filter, a console sink (colour unless NO_COLOR) and a daily file "zub.log.YYYY-MM-DD"
// (UTC) written by a dedicated thread fed through a bounded queue that drops new lines when full.
// Lines: "<UTC time with µs>Z LEVEL target: message name=value ...". Process-wide, installed once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zub::log {

enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

struct Field {
    std::string_view name;
    std::string value;
};
using Fields = std::initializer_list<Field>;

/// The log-filter variable's grammar: comma-separated directives, each a bare level
/// ("trace".."error", "off") or "target=level" (target matched as a "::" prefix, longest wins).
class Filter {
public:
    /// None when any directive does not parse.
    static std::optional<Filter> parse(std::string_view text);
    static Filter info() { return Filter(); }
    Level level_for(std::string_view target) const;

private:
    Level default_level_ = Level::info;
    std::vector<std::pair<std::string, Level>> targets_;
};

/// The folder of the daily files: user_data_base(appdata, home, account_home) + identifier +
/// "logs"; none when no absolute base folder is known.
std::optional<std::filesystem::path> log_folder(const char* appdata, const char* home, std::string_view identifier,
                                                const char* account_home = nullptr);

/// "zub.log." + the UTC date (yyyy-mm-dd) of `unix_ms`.
std::string log_file_name(std::int64_t unix_ms);

/// One formatted record as the sinks receive it.
struct Record {
    Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
    std::int64_t unix_us;
    std::string line;  ///< the whole line without colour and without a trailing newline
};

/// The bounded file writer: a queue of lines in front of one thread that appends each to the
/// day's file. A full queue drops the new line; the caller never waits.
class FileWriter {
public:
    /// Starts the writer thread. The folder must exist.
    FileWriter(std::filesystem::path folder, std::size_t capacity);
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    /// Queues one line for the file of `unix_ms`'s UTC day; false (dropped) when the queue is full.
    bool push(std::string line, std::int64_t unix_ms);
    /// Blocks until every queued line is written (tests).
    void drain();
    /// Blocks until every line queued so far is written, at most `limit`; false when the limit
    /// passed first (or the writer is paused).
    bool drain_for(std::chrono::milliseconds limit);
    /// Holds the writer thread back (tests of the full queue).
    void pause(bool paused);
    std::size_t dropped() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

inline constexpr std::size_t kFileQueueLines = 128'000;

struct InstallOptions {
    std::string identifier;
    const char* filter_env = nullptr;  ///< value of ZUB_LOG
    const char* no_color = nullptr;    ///< value of NO_COLOR
    const char* appdata = nullptr;
    const char* home = nullptr;
    const char* account_home = nullptr;  ///< the account's home folder, used when the variables are unset
    bool console = true;
    /// How many of the last WARN and ERROR lines written to the sinks to keep in memory for
    /// problems_since() (zubctl shows them when a command fails); none by default.
    std::size_t kept_problems = 0;
};

/// Installs the pipeline once; a second call changes nothing and answers the first folder.
/// Answers the file sink's folder, or none when the file sink is off.
std::optional<std::filesystem::path> install(const InstallOptions& options);

/// How long flush() waits at most for the file writer.
inline constexpr std::chrono::milliseconds kFlushLimit{2000};

/// Writes out every line logged so far: waits (at most kFlushLimit) until the file writer has
/// put its queue in the file, and flushes the console. Call on every way out of the process
/// (the app's end, zubctl's exits, a restart): the writer thread is never joined, and the lines
/// still queued at exit, usually the ones that explain a failure, would be lost. Blocks; any
/// thread; a no-op before install().
void flush();

/// A mark in the stream of WARN and ERROR lines, for problems_since(); any thread.
std::uint64_t problems_mark();

/// The kept WARN and ERROR lines written after `mark` (at most InstallOptions::kept_problems,
/// the newest), oldest first; empty when none are kept. Any thread; never blocks on output.
std::vector<std::string> problems_since(std::uint64_t mark);

/// True when a line at `level` for `target` would be written (always while a Capture lives).
bool enabled(std::string_view target, Level level);

/// Writes one record (when enabled). Never blocks on file output.
void write(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view t, std::string_view m, Fields f = {}) {
    write(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, Fields f = {}) {
    write(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, Fields f = {}) {
    write(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, Fields f = {}) {
    write(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, Fields f = {}) {
    write(Level::error, t, m, f);
}

/// Keeps one kind of line that outside input can repeat at will from flooding the log: at most
/// `burst` lines in each `window`; the rest are counted, and the first line let through after
/// them says how many were held back. One owner; not thread-safe; never blocks.
class RepeatLimit {
public:
    RepeatLimit(std::size_t burst, std::chrono::steady_clock::duration window) : burst_(burst), window_(window) {}
    /// Whether a line at `now` may be written; when it may, `held_back` is the number of lines
    /// refused since the last one written.
    bool admit(std::chrono::steady_clock::time_point now, std::size_t& held_back);

private:
    std::size_t burst_;
    std::chrono::steady_clock::duration window_;
    std::optional<std::chrono::steady_clock::time_point> window_start_;
    std::size_t in_window_ = 0;
    std::size_t held_back_ = 0;
};

/// A sink that keeps records in memory (tests): every record written while it lives,
/// whatever the filter says about the console and file.
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    std::vector<Record> records() const;
    /// Every captured line joined with newlines.
    std::string text() const;
    /// Whether a captured line carries exactly this message.
    bool has(std::string_view message) const;
    void clear();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

/// The identifier-based root target.
inline constexpr std::string_view kRoot = "zub_desktop_lib";

}  // namespace zub::log

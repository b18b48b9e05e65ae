// zubctl: builds the same App as the product (settings, database, shared states) and runs one
// command through the dispatcher, printing the answer as one JSON line. The usage text, with the
// exit statuses and the script grammar, is kUsage below (`zubctl --help` prints it).
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "app/startup_hooks.hpp"
#include "config/settings.hpp"
#include "context/app.hpp"
#include "context/events.hpp"
#include "lib/json/strict.hpp"
#include "lib/log.hpp"
#include "lib/url/web_address.hpp"
#include "storage/store.hpp"

namespace {

using namespace zub;

constexpr int kExitFailed = 1;
constexpr int kExitUnknown = 2;
constexpr int kExitSetup = 3;
constexpr int kExitUsage = 64;
constexpr int kExitTimeout = 124;

constexpr std::string_view kUsage =
    "usage: zubctl [--data-dir DIR] [--backend URL] [--timeout SECONDS] [--background [--sync-pause MS]] invoke NAME "
    "[JSON_ARGS]\n"
    "       zubctl [--data-dir DIR] [--backend URL] [--timeout SECONDS] events NAME [JSON_ARGS] [--linger MS]\n"
    "       zubctl [--data-dir DIR] [--backend URL] [--timeout SECONDS] --script FILE|- [--stop-on-error]\n"
    "       zubctl list\n"
    "\n"
    "Runs one of the product's commands on the product's own App and prints its answer as one\n"
    "JSON line. `events` also prints every event emitted meanwhile as JSON lines on stderr.\n"
    "`list` prints every command name with its mode (sync, blocking or task), one a line.\n"
    "JSON_ARGS: the argument object, - to read it from stdin, or @FILE to read it from FILE (for\n"
    "arguments larger than a command line takes).\n"
    "When a command fails, the warnings logged meanwhile (the reason) are copied to stderr; the\n"
    "whole log is in the data folder's logs folder (ZUB_LOG sets its filter).\n"
    "SIGINT and SIGTERM end the process as the app's own exit does: a recording ends in its order\n"
    "(last session point, leave message, socket close) before zubctl exits with 128 + the signal;\n"
    "a recording still starting is cancelled and its room left. zubctl's own end (the end of the\n"
    "script, or of the one command) ends a recording the same way.\n"
    "\n"
    "--script runs the lines of FILE (- for stdin) in order on one App, one line each:\n"
    "  NAME [JSON_ARGS]              run a command (arguments {} when absent)\n"
    "  wait DURATION                 let the App run for DURATION (e.g. 500ms, 5s, 1.5s)\n"
    "  wait-event EVENT DURATION     wait until EVENT is emitted (each wait-event takes one\n"
    "                                emission since the script began), at most DURATION\n"
    "  blank lines and lines starting with # are ignored.\n"
    "Every output line on stdout is one JSON object:\n"
    "  {\"line\":N,\"command\":NAME,\"answer\":VALUE}   the command answered\n"
    "  {\"line\":N,\"command\":NAME,\"error\":CODE}     the command failed (CODE \"timeout\" when\n"
    "                                                 no answer came within --timeout)\n"
    "  {\"line\":N,\"error\":TEXT}                      the line is malformed, or wait-event ran out\n"
    "  {\"event\":NAME,\"window\":LABEL|null,\"payload\":VALUE}   an event emitted meanwhile\n"
    "A failed line does not stop the script unless --stop-on-error is given.\n"
    "\n"
    "Exit status:\n"
    "  0    the command answered a value (stdout: the value); a script: every line ran well\n"
    "  1    the command failed (stdout: its error code as a JSON string); a script: some line failed\n"
    "  2    no command has that name (stdout: the bridge's text as a JSON string)\n"
    "  3    the application could not be built: no data folder, or the database did not open\n"
    "  64   bad usage\n"
    "  124  no answer within --timeout\n"
    "  130  ended by SIGINT, 143 ended by SIGTERM\n";

// The longest --timeout: a day. Longer values (and infinity) would overflow the deadline.
constexpr double kMaxTimeoutSeconds = 86'400;
// The largest argument text read from stdin or a file.
constexpr std::size_t kMaxArgsBytes = std::size_t{256} << 20;

[[noreturn]] void finish(int status) {
    // The log writer's queue holds the last lines, the ones that explain a failure.
    log::flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Like the product, nothing is joined at exit: background tasks end with the process.
    std::_Exit(status);
}

// The exit once the App runs, as the app's own exit: a recording, or a start under way, ends in
// its order first (end of the script's input, the last command answered or timed out).
[[noreturn]] void finish_app(App& app, int status) {
    startup::end_live_work_before_exit(app);
    finish(status);
}

[[noreturn]] void usage_error(std::string_view message) {
    std::fprintf(stderr, "zubctl: %.*s\n\n%.*s", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    finish(kExitUsage);
}

// How many of the last warnings a failed command can show on stderr.
constexpr std::size_t kKeptProblems = 32;

// The warnings logged since `mark`, on stderr: the reason behind a failure whose code alone says
// little ("keychain" for any failure of the keyring).
void print_problems_since(std::uint64_t mark) {
    for (const auto& line : log::problems_since(mark)) std::fprintf(stderr, "zubctl: %s\n", line.c_str());
    std::fflush(stderr);
}

// Every command of the table with its mode, one a line.
[[noreturn]] void list_commands() {
    for (const auto& entry : all_commands()) {
        std::string_view mode = entry.mode == Mode::sync ? "sync" : entry.mode == Mode::blocking ? "blocking" : "task";
        std::printf("%.*s\t%.*s\n", static_cast<int>(entry.name.size()), entry.name.data(),
                    static_cast<int>(mode.size()), mode.data());
    }
    finish(0);
}

struct Options {
    std::optional<std::string> data_dir;
    std::optional<std::string> backend;
    std::optional<double> timeout_s;
    std::string mode;
    std::string name;
    std::string args = "{}";
    int linger_ms = 0;
    std::optional<std::string> script;  ///< --script: the file of lines, "-" for stdin
    bool stop_on_error = false;         ///< --script: stop at the first failed line
    bool background = false;            ///< run start-up's background work (off unless asked)
    std::optional<long> sync_pause_ms;  ///< the sync worker's pause between passes (tests)
};

bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// Reads all of `in`; usage error past kMaxArgsBytes or on a read error.
std::string read_all(std::istream& in, std::string_view what) {
    std::string text;
    char chunk[65536];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        text.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxArgsBytes) usage_error(std::string(what) + " holds more than 256 MiB");
    }
    if (in.bad()) usage_error("cannot read " + std::string(what));
    return text;
}

// The argument text: as given, from stdin for "-", or from the file after "@".
std::string read_args(const std::string& given) {
    if (given == "-") return read_all(std::cin, "standard input");
    if (!given.starts_with("@")) return given;
    std::string path = given.substr(1);
    std::ifstream file(path, std::ios::binary);
    if (!file) usage_error("cannot open the argument file " + path);
    return read_all(file, "the argument file " + path);
}

Options parse_options(int argc, char** argv) {
    Options o;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&](std::string_view flag) -> std::string {
            if (arg.size() > flag.size() && arg.starts_with(flag) && arg[flag.size()] == '=')
                return arg.substr(flag.size() + 1);
            if (i + 1 >= argc) usage_error(std::string(flag) + " needs a value");
            return argv[++i];
        };
        auto is = [&](std::string_view flag) {
            return arg == flag || (arg.starts_with(flag) && arg.size() > flag.size() && arg[flag.size()] == '=');
        };
        if (arg == "-h" || arg == "--help") {
            std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
            finish(0);
        } else if (is("--data-dir")) {
            o.data_dir = value("--data-dir");
        } else if (is("--backend")) {
            o.backend = value("--backend");
        } else if (is("--timeout")) {
            std::string v = value("--timeout");
            char* end = nullptr;
            double s = std::strtod(v.c_str(), &end);
            if (end == v.c_str() || *end != '\0' || !(s > 0) || !(s <= kMaxTimeoutSeconds))
                usage_error("--timeout takes a number of seconds above 0 and at most 86400");
            o.timeout_s = s;
        } else if (is("--script")) {
            o.script = value("--script");
        } else if (arg == "--stop-on-error") {
            o.stop_on_error = true;
        } else if (arg == "--background") {
            o.background = true;
        } else if (is("--sync-pause")) {
            std::string v = value("--sync-pause");
            char* end = nullptr;
            long ms = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || ms < 1 || ms > 600000)
                usage_error("--sync-pause takes 1 to 600000 ms");
            o.sync_pause_ms = ms;
        } else if (is("--linger")) {
            std::string v = value("--linger");
            char* end = nullptr;
            long ms = std::strtol(v.c_str(), &end, 10);
            if (end == v.c_str() || *end != '\0' || ms < 0 || ms > 600000) usage_error("--linger takes 0 to 600000 ms");
            o.linger_ms = static_cast<int>(ms);
        } else if (arg.starts_with("--")) {
            usage_error("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (o.sync_pause_ms && !o.background) usage_error("--sync-pause is for --background");
    if (o.script) {
        if (!positional.empty()) usage_error("--script takes no mode or command name");
        if (o.linger_ms != 0) usage_error("--linger is for the events mode");
        o.mode = "script";
        return o;
    }
    if (o.stop_on_error) usage_error("--stop-on-error is for --script");
    if (positional.empty()) usage_error("missing mode (invoke, events or list)");
    o.mode = positional[0];
    if (o.mode == "list") {
        if (positional.size() > 1) usage_error("list takes no argument");
        return o;
    }
    if (o.mode != "invoke" && o.mode != "events") usage_error("unknown mode " + o.mode);
    if (positional.size() < 2) usage_error("missing command name");
    if (positional.size() > 3) usage_error("too many arguments");
    o.name = positional[1];
    if (positional.size() == 3) o.args = read_args(positional[2]);
    if (o.mode != "events" && o.linger_ms != 0) usage_error("--linger is for the events mode");
    return o;
}

// Events as JSON lines, {"event":..., "window":... or null, "payload":...}, on stderr (events
// mode) or stdout (scripts, beside the answers). Counts each event name for wait-event and calls
// `on_emit` after each line, from whichever thread emitted.
class PrintingEventSink final : public EventSink {
public:
    PrintingEventSink(std::FILE* out, std::mutex& out_mutex) : out_(out), out_mutex_(out_mutex) {}
    void emit(std::string_view event, const nlohmann::json& payload) override { print(event, std::nullopt, payload); }
    void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override {
        print(event, std::string(window), payload);
    }
    /// How many times `event` was emitted so far; any thread.
    std::size_t count(const std::string& event) {
        std::lock_guard lock(out_mutex_);
        auto it = counts_.find(event);
        return it == counts_.end() ? 0 : it->second;
    }
    /// Called after each emission (outside the lock); set before the App runs.
    std::function<void()> on_emit;

private:
    void print(std::string_view event, std::optional<std::string> window, const nlohmann::json& payload) {
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["event"] = std::string(event);
        line["window"] = window ? nlohmann::ordered_json(*window) : nlohmann::ordered_json(nullptr);
        line["payload"] = payload;
        std::string text = json::compact(line);
        {
            std::lock_guard lock(out_mutex_);
            ++counts_[std::string(event)];
            std::fprintf(out_, "%s\n", text.c_str());
            std::fflush(out_);
        }
        if (on_emit) on_emit();
    }
    std::FILE* out_;
    std::mutex& out_mutex_;
    std::map<std::string, std::size_t> counts_;
};

// The main thread's loop: runs what other threads post to the main thread until told to stop,
// or while the main thread waits for a script's next line.
class MainLoop {
public:
    MainLoop() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~MainLoop() {
        if (wake_fd_ >= 0) ::close(wake_fd_);
    }
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    void post(std::function<void()> fn) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(fn));
            wake_.notify_all();
        }
        const std::uint64_t one = 1;
        if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    }
    /// Runs posted work until `fd` can be read (or has hung up or failed: the read tells which).
    /// Work posted meanwhile (the exit on a signal above all) runs at once, not after the read.
    void run_until_readable(int fd) {
        while (true) {
            run_until([] { return true; }, std::nullopt);  // what was posted so far
            pollfd fds[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
            const int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, -1);
            if (ready < 0 && errno != EINTR) return;
            if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd_, &count, sizeof count);
            }
            if (ready > 0 && fds[0].revents != 0) return;
        }
    }
    /// Runs posted work until `done()` holds or `deadline` passes; false on the deadline.
    bool run_until(const std::function<bool()>& done, std::optional<std::chrono::steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex_);
        while (true) {
            while (!tasks_.empty()) {
                auto fn = std::move(tasks_.front());
                tasks_.pop_front();
                lock.unlock();
                fn();
                lock.lock();
            }
            if (done()) return true;
            if (deadline) {
                if (wake_.wait_until(lock, *deadline) == std::cv_status::timeout && tasks_.empty() && !done())
                    return false;
            } else {
                wake_.wait(lock);
            }
        }
    }
    void wake() {
        std::lock_guard lock(mutex_);
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    // Counts posts, so a main thread waiting in poll() for a script line wakes for them.
    int wake_fd_ = -1;
};

// SIGINT and SIGTERM: blocked in every thread (before the App starts its own) and taken by one
// thread, which has the main thread end live work as the app's exit does, then exit.
sigset_t terminate_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

void block_terminate_signals() {
    sigset_t set = terminate_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void watch_terminate_signals(App& app, MainLoop& main_loop) {
    std::thread([&app, &main_loop] {
        sigset_t set = terminate_signals();
        int signal = 0;
        while (sigwait(&set, &signal) != 0) {
        }
        const int status = 128 + signal;
        main_loop.post([&app, status] {
            startup::end_live_work_before_exit(app);
            finish(status);
        });
        // The main thread may be stuck (a synchronous command that does not return): the process
        // ends anyway once the exit would have had its wait.
        std::this_thread::sleep_for(startup::kExitWait + std::chrono::seconds(2));
        finish(status);
    }).detach();
}

// One line of a script, parsed.
struct ScriptLine {
    enum class Kind { command, wait, wait_event, malformed };
    Kind kind = Kind::malformed;
    std::string name;  ///< the command or the awaited event
    std::string args;  ///< the command's argument text
    std::chrono::milliseconds duration{0};
    std::string error;  ///< why the line is malformed
};

constexpr std::string_view kBlanks = " \t\r\v\f";

std::string_view trim(std::string_view text) {
    auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

// Splits off the first blank-separated word of `text` (already trimmed); `text` keeps the rest.
std::string_view next_word(std::string_view& text) {
    auto end = text.find_first_of(kBlanks);
    std::string_view word = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : trim(text.substr(end));
    return word;
}

// "500ms", "5s", "1.5s": a non-negative decimal number and the unit ms or s, at most a day.
std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
    double scale = 0;
    if (text.ends_with("ms")) {
        scale = 1;
        text.remove_suffix(2);
    } else if (text.ends_with("s")) {
        scale = 1000;
        text.remove_suffix(1);
    } else {
        return std::nullopt;
    }
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    std::string number(text);
    char* end = nullptr;
    double value = std::strtod(number.c_str(), &end);
    if (end != number.c_str() + number.size()) return std::nullopt;
    double ms = value * scale;
    if (!(ms >= 0) || ms > kMaxTimeoutSeconds * 1000) return std::nullopt;
    return std::chrono::milliseconds(static_cast<long long>(ms + 0.5));
}

// None for a blank line or a comment.
std::optional<ScriptLine> parse_script_line(std::string_view raw) {
    std::string_view text = trim(raw);
    if (text.empty() || text.starts_with("#")) return std::nullopt;
    ScriptLine line;
    std::string_view word = next_word(text);
    if (word == "wait") {
        std::string_view amount = next_word(text);
        auto duration = parse_duration(amount);
        if (!duration || !text.empty()) {
            line.error = "wait takes one duration such as 500ms or 5s";
            return line;
        }
        line.kind = ScriptLine::Kind::wait;
        line.duration = *duration;
        return line;
    }
    if (word == "wait-event") {
        std::string_view event = next_word(text);
        auto duration = parse_duration(next_word(text));
        if (!valid_event_name(event) || !duration || !text.empty()) {
            line.error = "wait-event takes an event name and a duration such as 10s";
            return line;
        }
        line.kind = ScriptLine::Kind::wait_event;
        line.name = std::string(event);
        line.duration = *duration;
        return line;
    }
    line.kind = ScriptLine::Kind::command;
    line.name = std::string(word);
    line.args = text.empty() ? "{}" : std::string(text);
    return line;
}

// The lines of a script read from a file descriptor. A driver that feeds standard input spends
// most of its time between lines, so the read waits in poll() beside the main loop: work posted
// to the main thread (the exit on SIGTERM or SIGINT) runs while no line is pending.
class ScriptReader {
public:
    explicit ScriptReader(int fd) : fd_(fd) {}
    /// The next line without its "\n" (the last one may lack it); none at the end. Main thread;
    /// blocks until a line is whole, running `main_loop`'s posted work meanwhile. A usage error
    /// past kMaxArgsBytes or on a read error.
    std::optional<std::string> next_line(MainLoop& main_loop) {
        while (true) {
            const auto end = buffer_.find('\n', scanned_);
            if (end != std::string::npos) {
                std::string line = buffer_.substr(start_, end - start_);
                start_ = scanned_ = end + 1;
                if (line.size() > kMaxArgsBytes) usage_error("a script line holds more than 256 MiB");
                return line;
            }
            if (buffer_.size() - start_ > kMaxArgsBytes) usage_error("a script line holds more than 256 MiB");
            if (ended_) {
                if (start_ == buffer_.size()) return std::nullopt;
                std::string line = buffer_.substr(start_);
                start_ = scanned_ = buffer_.size();
                return line;
            }
            buffer_.erase(0, start_);
            start_ = 0;
            scanned_ = buffer_.size();
            main_loop.run_until_readable(fd_);
            char chunk[65536];
            const ssize_t n = ::read(fd_, chunk, sizeof chunk);
            if (n > 0) {
                buffer_.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0) {
                ended_ = true;
            } else if (errno != EINTR && errno != EAGAIN) {
                usage_error("cannot read the script");
            }
        }
    }

private:
    int fd_;
    std::string buffer_;
    std::size_t start_ = 0;    ///< where the next line begins in buffer_
    std::size_t scanned_ = 0;  ///< buffer_ holds no "\n" from start_ up to here
    bool ended_ = false;
};

// Runs the lines of `in` in order on `app`; the answer of each command, the events and the
// failures go to stdout as JSON lines. Answers the exit status.
int run_script(App& app, MainLoop& main_loop, PrintingEventSink& events, std::mutex& out_mutex, ScriptReader& in,
               const Options& options) {
    auto print = [&](const nlohmann::ordered_json& value) {
        std::string text = json::compact(value);
        std::lock_guard lock(out_mutex);
        std::fprintf(stdout, "%s\n", text.c_str());
        std::fflush(stdout);
    };
    auto line_error = [&](std::size_t number, std::string_view text) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["line"] = number;
        out["error"] = std::string(text);
        print(out);
    };
    auto command_line = [](std::size_t number, const std::string& name) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["line"] = number;
        out["command"] = name;
        return out;
    };
    // Emissions of each event name that earlier wait-event lines already took.
    std::map<std::string, std::size_t> taken;
    bool failed = false;
    for (std::size_t number = 1;; ++number) {
        auto raw = in.next_line(main_loop);
        if (!raw) break;
        auto line = parse_script_line(*raw);
        if (!line) continue;
        bool ok = true;
        switch (line->kind) {
            case ScriptLine::Kind::malformed:
                line_error(number, line->error);
                ok = false;
                break;
            case ScriptLine::Kind::wait:
                main_loop.run_until([] { return false; }, std::chrono::steady_clock::now() + line->duration);
                break;
            case ScriptLine::Kind::wait_event: {
                std::size_t wanted = ++taken[line->name];
                bool seen = main_loop.run_until([&] { return events.count(line->name) >= wanted; },
                                                std::chrono::steady_clock::now() + line->duration);
                if (!seen) {
                    line_error(number, "no " + line->name + " event within the wait");
                    ok = false;
                }
                break;
            }
            case ScriptLine::Kind::command: {
                // Each command has its own slot, so an answer that comes after its time-out cannot be
                // taken for the next command's.
                struct Slot {
                    std::mutex mutex;
                    std::optional<Result<Answer>> answer;
                };
                auto slot = std::make_shared<Slot>();
                Reply reply = [slot, &main_loop](Result<Answer> r) {
                    {
                        std::lock_guard lock(slot->mutex);
                        if (!slot->answer) slot->answer = std::move(r);
                    }
                    main_loop.wake();
                };
                auto out = command_line(number, line->name);
                const auto problems = log::problems_mark();
                if (!dispatch_command_text(app, line->name, line->args, "main", std::move(reply))) {
                    out["error"] = command_not_found_text(line->name);
                    print(out);
                    ok = false;
                    break;
                }
                std::optional<std::chrono::steady_clock::time_point> deadline;
                if (options.timeout_s)
                    deadline = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(*options.timeout_s));
                auto answered = [&] {
                    std::lock_guard lock(slot->mutex);
                    return slot->answer.has_value();
                };
                if (!main_loop.run_until(answered, deadline)) {
                    out["error"] = "timeout";
                    print(out);
                    print_problems_since(problems);
                    ok = false;
                    break;
                }
                std::lock_guard lock(slot->mutex);
                if (*slot->answer) {
                    out["answer"] = **slot->answer;
                } else {
                    out["error"] = slot->answer->error().code;
                    ok = false;
                }
                print(out);
                if (!ok) print_problems_since(problems);
                break;
            }
        }
        if (!ok) {
            failed = true;
            if (options.stop_on_error) break;
        }
    }
    return failed ? kExitFailed : 0;
}
}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);
    if (options.mode == "list") list_commands();
    block_terminate_signals();

    Settings settings = Settings::from_build();
    if (options.data_dir) settings.data_dir = std::filesystem::absolute(*options.data_dir);
    if (options.backend) {
        std::string backend = *options.backend;
        while (!backend.empty() && backend.back() == '/') backend.pop_back();
        auto address = url::parse_absolute(backend);
        bool https = address && address->scheme == "https" && address->has_host();
        bool loopback_http = address && address->scheme == "http" && address->host && is_loopback_host(*address->host);
        if (!https && !loopback_http) usage_error("--backend takes an https address (plain http only on loopback)");
        settings.backend_url = backend;
        if (loopback_http) settings.allow_loopback_http = true;
    }

    // The script opens before anything is built, so a missing file is a plain usage error.
    int script_fd = STDIN_FILENO;
    if (options.script && *options.script != "-") {
        script_fd = ::open(options.script->c_str(), O_RDONLY | O_CLOEXEC);
        if (script_fd < 0) usage_error("cannot open the script " + *options.script);
    }

    auto folder = resolve_data_folder(settings);
    if (!folder) {
        std::fprintf(stderr, "zubctl: no data folder (give --data-dir, or set APPDATA or HOME)\n");
        finish(kExitSetup);
    }

    // Log lines go to the data folder's "logs" folder, as the product's go to its own.
    log::InstallOptions log_options;
    std::string parent = folder->parent_path().string();
    log_options.identifier = folder->filename().string();
    log_options.appdata = parent.c_str();
    log_options.filter_env = std::getenv("ZUB_LOG");
    log_options.no_color = "1";
    log_options.console = false;
    log_options.kept_problems = kKeptProblems;
    // The app's own private-files start-up: run on a user's data folder, nothing zubctl makes
    // there is readable by others.
    (void)start_private_logging(log_options);

    if (options.sync_pause_ms) settings.sync_pause = std::chrono::milliseconds(*options.sync_pause_ms);

    const bool scripted = options.mode == "script";
    std::mutex out_mutex;
    std::shared_ptr<PrintingEventSink> event_sink;
    if (options.mode == "events") event_sink = std::make_shared<PrintingEventSink>(stderr, out_mutex);
    if (scripted) event_sink = std::make_shared<PrintingEventSink>(stdout, out_mutex);
    App::Parts parts;
    parts.settings = std::move(settings);
    if (event_sink) parts.events = event_sink;
    if (options.background) parts.background = BackgroundWork::on;
    App app(std::move(parts));
    MainLoop main_loop;
    if (event_sink) event_sink->on_emit = [&main_loop] { main_loop.wake(); };
    app.set_main_poster([&main_loop](std::function<void()> fn) { main_loop.post(std::move(fn)); });
    set_global_app_handle(&app);

    auto store = open_private_store(*folder);
    if (!store) {
        std::fprintf(stderr, "zubctl: the database in %s did not open (%s): %s\n", folder->string().c_str(),
                     std::string(storage_error_code(StorageError::open)).c_str(), store.error().text().c_str());
        finish(kExitSetup);
    }
    app.manage(std::move(*store));
    register_states_after_store(app);
    watch_terminate_signals(app, main_loop);

    if (scripted) {
        ScriptReader in(script_fd);
        finish_app(app, run_script(app, main_loop, *event_sink, out_mutex, in, options));
    }

    std::mutex answer_mutex;
    std::optional<Result<Answer>> answer;
    Reply reply = [&](Result<Answer> r) {
        {
            std::lock_guard lock(answer_mutex);
            if (!answer) answer = std::move(r);
        }
        main_loop.wake();
    };
    const auto problems = log::problems_mark();
    // Synchronous commands run right here, on the thread that plays the main thread.
    if (!dispatch_command_text(app, options.name, options.args, "main", std::move(reply))) {
        std::printf("%s\n", json::compact(nlohmann::json(command_not_found_text(options.name))).c_str());
        finish(kExitUnknown);
    }

    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (options.timeout_s)
        deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                          std::chrono::duration<double>(*options.timeout_s));
    auto answered = [&] {
        std::lock_guard lock(answer_mutex);
        return answer.has_value();
    };
    if (!main_loop.run_until(answered, deadline)) {
        std::fprintf(stderr, "zubctl: no answer within %g s\n", *options.timeout_s);
        print_problems_since(problems);
        finish_app(app, kExitTimeout);
    }

    Result<Answer> result = [&] {
        std::lock_guard lock(answer_mutex);
        return std::move(*answer);
    }();
    if (result) {
        std::printf("%s\n", json::compact(*result).c_str());
    } else {
        std::printf("%s\n", json::compact(nlohmann::json(result.error().code)).c_str());
        std::fflush(stdout);
        print_problems_since(problems);
    }
    if (options.linger_ms > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.linger_ms);
        main_loop.run_until([] { return false; }, until);
    }
    finish_app(app, result ? 0 : kExitFailed);
}

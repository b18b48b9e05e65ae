/*
 * Turns log calls into single-line records and hands them to live captures, the console, a short
 * in-memory tail of WARN and ERROR lines, and a daily file. One process-wide pipeline holds the
 * filter and the sinks. Until install has run it filters at info and has neither console nor file,
 * and later installs change nothing. A record is formatted on the calling thread, but file lines
 * are only queued there; a worker thread owned by FileWriter does the disk writes. Callers that
 * need those lines on disk must drain or flush, since a full queue drops lines instead of
 * blocking.
 */
#include "lib/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "lib/user_data_base.hpp"

namespace zub::log {
namespace {

// Case-insensitive. The lambda takes unsigned char because tolower is undefined for negative
// values, which bytes from 0x80 up would be where char is signed.
std::optional<Level> parse_level(std::string_view s) {
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    return std::all_of(t.begin(), t.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == ':'; });
}

// Names are padded on the left to five characters so that the targets line up from one log line to
// the next.
const char* level_text(Level l) {
    switch (l) {
        case Level::trace:
            return "TRACE";
        case Level::debug:
            return "DEBUG";
        case Level::info:
            return " INFO";
        case Level::warn:
            return " WARN";
        case Level::error:
            return "ERROR";
        default:
            return "  OFF";
    }
}

const char* level_colour(Level l) {
    switch (l) {
        case Level::trace:
            return "\x1b[35m";
        case Level::debug:
            return "\x1b[34m";
        case Level::info:
            return "\x1b[32m";
        case Level::warn:
            return "\x1b[33m";
        case Level::error:
            return "\x1b[31m";
        default:
            return "";
    }
}

std::tm utc_tm(std::int64_t seconds) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

// Division rounded down instead of toward zero, so times before 1970 fall in the right second or
// day. For b > 0 the remainder a - b * result is never negative: floor_div(-1, 1000000) is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// The microseconds are what is left after the floored seconds, so they stay within 0 to 999999.
// For -1 the seconds are -1 and the rest is 999999, giving 1969-12-31T23:59:59.999999Z.
std::string timestamp(std::int64_t unix_us) {
    std::int64_t secs = floor_div(unix_us, 1'000'000);
    auto tm = utc_tm(secs);
    char buf[128];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(unix_us - secs * 1'000'000));
    return buf;
}

// Writers hold `mutex` shared and install holds it exclusively, so many threads can log at once.
// As shared holders do not exclude each other, console output and the kept problem lines each have
// a mutex of their own.
struct Pipeline {
    std::shared_mutex mutex;
    bool installed = false;
    Filter filter = Filter::info();
    bool console = false;
    bool colour = true;
    std::optional<std::filesystem::path> folder;
    std::unique_ptr<FileWriter> file;
    std::mutex console_mutex;
    // The last WARN and ERROR lines, numbered from 1 (problems_mark/problems_since).
    std::size_t kept_problems = 0;
    std::mutex problems_mutex;
    std::deque<std::string> problems;
    // Counts the lines ever kept, not those still held, so it goes on rising after old ones are
    // evicted and can serve as a mark.
    std::uint64_t problems_written = 0;
};

Pipeline& pipeline() {
    static Pipeline* p = new Pipeline();  // never destroyed: threads may log during exit
    return *p;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Filter

std::optional<Filter> Filter::parse(std::string_view text) {
    // Parts are separated by commas: a bare level sets the default, and target=level sets one
    // target. With "warn,net=debug,net::http=trace", target net::http::client gets trace, net::dns
    // gets debug and network gets warn. Empty parts are skipped, but one malformed part rejects
    // the whole text, as does a text with no parts at all. If several bare levels are given, the
    // last one wins.
    Filter f;
    bool any = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto comma = text.find(',', start);
        auto part = trim(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        // One past the end finishes the loop. A start equal to the size is still valid and yields
        // an empty part, as after a trailing comma.
        start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(part);
            if (!level) return std::nullopt;
            f.default_level_ = *level;
        } else {
            auto target = trim(part.substr(0, eq));
            auto level = parse_level(trim(part.substr(eq + 1)));
            if (!level || !valid_target(target)) return std::nullopt;
            f.targets_.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    if (!any) return std::nullopt;
    // Longest prefix first, so that level_for can stop at its first match and still pick the most
    // specific target. The sort is stable, so when a target is given twice the earlier entry wins.
    std::stable_sort(f.targets_.begin(), f.targets_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return f;
}

Level Filter::level_for(std::string_view target) const {
    for (const auto& [prefix, level] : targets_) {
        // A prefix matches only the whole target or up to a "::" boundary; without that test "net"
        // would also catch "network".
        if (target.size() >= prefix.size() && target.substr(0, prefix.size()) == prefix &&
            (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::")) {
            return level;
        }
    }
    return default_level_;
}

// ---------------------------------------------------------------------------------------------
// Names and folders

std::optional<std::filesystem::path> log_folder(const char* appdata, const char* home, std::string_view identifier,
                                                const char* account_home) {
    auto base = user_data_base(appdata, home, account_home);
    if (!base) return std::nullopt;
    return *base / std::string(identifier) / "logs";
}

// The date is in UTC, so a new file begins at midnight UTC and not at local midnight.
std::string log_file_name(std::int64_t unix_ms) {
    auto tm = utc_tm(floor_div(unix_ms, 1000));
    char buf[96];
    std::snprintf(buf, sizeof buf, "zub.log.%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// File writer

struct FileWriter::Impl {
    std::filesystem::path folder;
    std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::pair<std::string, std::int64_t>> queue;
    bool stopping = false;
    bool paused = false;
    // True while the worker writes a batch it has already taken off the queue. Without it an empty
    // queue would look drained although lines were still on their way to disk.
    bool busy = false;
    std::atomic<std::size_t> dropped{0};
    std::thread thread;

    void run() {
        std::string open_name;
        std::ofstream out;
        std::unique_lock lock(mutex);
        for (;;) {
            // Stopping wakes the worker even when paused. What is queued is still written before
            // the thread ends, unless the writer is paused, in which case those lines are
            // abandoned.
            wake.wait(lock, [&] { return stopping || (!paused && !queue.empty()); });
            if (stopping && (queue.empty() || paused)) break;
            // The whole queue is taken in one go and the lock released, so pushing threads do not
            // wait for the disk. Capacity therefore limits only the waiting lines, not the batch
            // being written.
            auto batch = std::move(queue);
            queue.clear();
            busy = true;
            lock.unlock();
            for (auto& [line, ms] : batch) {
                // The file is chosen by each line's own time, so a batch that spans midnight is
                // split between two files. If opening fails, the next line tries again.
                auto name = log_file_name(ms);
                if (name != open_name || !out.is_open()) {
                    out.close();
                    out.clear();
                    out.open(folder / name, std::ios::app | std::ios::binary);
                    open_name = name;
                }
                if (out.is_open()) out << line << '\n';
            }
            if (out.is_open()) out.flush();
            lock.lock();
            busy = false;
            idle.notify_all();
        }
    }
};

FileWriter::FileWriter(std::filesystem::path folder, std::size_t capacity) : impl_(std::make_unique<Impl>()) {
    impl_->folder = std::move(folder);
    impl_->capacity = capacity;
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

FileWriter::~FileWriter() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the mutex so that the worker cannot miss the wake-up between testing its
        // condition and going to sleep. The join must come before Impl is freed, because the
        // thread uses it through a raw pointer.
        impl_->stopping = true;
    }
    impl_->wake.notify_all();
    if (impl_->thread.joinable()) impl_->thread.join();
}

bool FileWriter::push(std::string line, std::int64_t unix_ms) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->queue.size() >= impl_->capacity) {
            impl_->dropped++;
            return false;
        }
        impl_->queue.emplace_back(std::move(line), unix_ms);
    }
    impl_->wake.notify_one();
    return true;
}

void FileWriter::drain() {
    std::unique_lock lock(impl_->mutex);
    // A paused writer counts as drained here, since otherwise the wait might not end until someone
    // resumed it. drain_for differs: while paused it runs to its limit and returns false.
    impl_->idle.wait(lock, [&] { return impl_->paused || (impl_->queue.empty() && !impl_->busy); });
}

bool FileWriter::drain_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->idle.wait_for(lock, limit, [&] { return !impl_->paused && impl_->queue.empty() && !impl_->busy; });
}

void FileWriter::pause(bool paused) {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->paused = paused;
    }
    impl_->wake.notify_all();
    // Pausing can satisfy a waiting drain, so its waiters have to test their condition again.
    impl_->idle.notify_all();
}

std::size_t FileWriter::dropped() const {
    return impl_->dropped.load();
}

// ---------------------------------------------------------------------------------------------
// Capture

struct Capture::Impl {
    mutable std::mutex mutex;
    std::vector<Record> records;
};

namespace {
std::mutex g_captures_mutex;
// Holds weak pointers, so the registry does not keep a Capture's records alive. Guarded by
// g_captures_mutex, which is taken before a capture's own mutex. The vector is never destroyed, so
// it can still be used during exit.
std::vector<std::weak_ptr<Capture::Impl>>& captures() {
    static auto* v = new std::vector<std::weak_ptr<Capture::Impl>>();
    return *v;
}
// Atomic so that each log call can see whether a capture exists without taking the registry's
// mutex.
std::atomic<int> g_capture_count{0};
}  // namespace

Capture::Capture() : impl_(std::make_shared<Impl>()) {
    std::lock_guard lock(g_captures_mutex);
    captures().push_back(impl_);
    g_capture_count++;
}

Capture::~Capture() {
    std::lock_guard lock(g_captures_mutex);
    auto& v = captures();
    // impl_ is still alive in this destructor, so lock() can find this capture's own entry;
    // entries already expired go with it. write holds the same mutex while it delivers, so no
    // record is being added during the removal.
    std::erase_if(v, [&](const auto& w) { return w.expired() || w.lock() == impl_; });
    g_capture_count--;
}

std::vector<Record> Capture::records() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->records;
}

std::string Capture::text() const {
    std::lock_guard lock(impl_->mutex);
    std::string out;
    for (const auto& r : impl_->records) {
        out += r.line;
        out += '\n';
    }
    return out;
}

bool Capture::has(std::string_view message) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& r : impl_->records) {
        // Compares the whole message as it was passed to write, before control characters are
        // escaped and without target or fields.
        if (r.message == message) return true;
    }
    return false;
}

void Capture::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->records.clear();
}

// ---------------------------------------------------------------------------------------------
// Pipeline

std::optional<std::filesystem::path> install(const InstallOptions& options) {
    auto& p = pipeline();
    std::unique_lock lock(p.mutex);
    // A repeated call ignores its options and returns the folder of the first, which is empty if
    // file logging could not be set up.
    if (p.installed) return p.folder;
    p.installed = true;
    // A filter that is missing or does not parse falls back to info instead of failing the
    // install.
    auto filter = options.filter_env != nullptr ? Filter::parse(options.filter_env) : std::nullopt;
    p.filter = filter ? *filter : Filter::info();
    p.console = options.console;
    p.kept_problems = options.kept_problems;
    // An empty no_color value counts as unset; any other text turns colour off.
    p.colour = !(options.no_color != nullptr && options.no_color[0] != '\0');
    auto folder = log_folder(options.appdata, options.home, options.identifier, options.account_home);
    if (folder) {
        // Failure to create the folder is not an error for the caller: the other sinks stay in
        // use, and the empty result tells that there is no file.
        std::error_code ec;
        std::filesystem::create_directories(*folder, ec);
        if (!ec && std::filesystem::is_directory(*folder, ec)) {
            p.folder = *folder;
            p.file = std::make_unique<FileWriter>(*folder, kFileQueueLines);
        }
    }
    auto result = p.folder;
    // Must come before the log call below: enabled and write take this mutex shared, and a thread
    // that already holds it exclusively would deadlock.
    lock.unlock();
    if (result) info(kRoot, "log em arquivo ligado", {{"pasta", result->string()}});
    return result;
}

void flush() {
    auto& p = pipeline();
    FileWriter* file = nullptr;
    {
        std::shared_lock lock(p.mutex);
        file = p.file.get();  // installed once and never replaced or destroyed
        if (p.console) {
            std::lock_guard console(p.console_mutex);
            std::fflush(stdout);
        }
    }
    // Waits with the pipeline unlocked and for kFlushLimit at most, so a stuck disk or a paused
    // writer cannot hang the caller.
    if (file != nullptr) file->drain_for(kFlushLimit);
}

bool enabled(std::string_view target, Level level) {
    if (level == Level::off) return false;
    if (g_capture_count.load() > 0) return true;  // a test's capture takes every line
    auto& p = pipeline();
    std::shared_lock lock(p.mutex);
    // Relies on the Level enumerators rising with severity, as does the WARN test in write.
    return level >= p.filter.level_for(target);
}

namespace {

bool is_control(char c) {
    const auto u = static_cast<unsigned char>(c);
    // Goes through unsigned char because bytes from 0x80 up may be negative as char and would pass
    // as below 0x20, which would escape every byte of non-ASCII UTF-8 text.
    return u < 0x20 || u == 0x7f;
}

// Appends `text` with its control characters written out (\n, \r, \t, \xNN): a value that
// carries a line break or a terminal escape cannot forge a line of its own in the file or on the
// console.
void append_escaped(std::string& out, std::string_view text) {
    if (std::ranges::none_of(text, is_control)) {
        out += text;
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    for (char c : text) {
        if (!is_control(c)) {
            out += c;
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                const auto u = static_cast<unsigned char>(c);
                out += "\\x";
                // High digit first: the escape byte 27 becomes \x1b.
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            }
        }
    }
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message, Fields fields) {
    if (level == Level::off) return;
    bool to_sinks = enabled(target, level);
    bool to_captures = g_capture_count.load() > 0;
    if (!to_sinks && !to_captures) return;

    Record rec;
    rec.level = level;
    rec.target = std::string(target);
    rec.message = std::string(message);
    rec.unix_us =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    // The tail is the part shared by the plain and the coloured line. Message "retry" for target
    // net with field n=2 gives "net: retry n=2". The record's message and fields keep their raw
    // text; escaping applies only to the line.
    std::string tail;
    tail.reserve(message.size() + 32);
    tail += target;
    tail += ": ";
    append_escaped(tail, message);
    for (const auto& f : fields) {
        rec.fields.emplace_back(std::string(f.name), f.value);
        tail += ' ';
        append_escaped(tail, f.name);
        tail += '=';
        append_escaped(tail, f.value);
    }
    std::string stamp = timestamp(rec.unix_us);
    rec.line = stamp + ' ' + level_text(level) + ' ' + tail;

    if (to_captures) {
        std::lock_guard lock(g_captures_mutex);
        for (auto& w : captures()) {
            if (auto c = w.lock()) {
                std::lock_guard clock(c->mutex);
                c->records.push_back(rec);
            }
        }
    }
    if (!to_sinks) return;
    auto& p = pipeline();
    std::shared_lock lock(p.mutex);
    if (p.console) {
        std::lock_guard console(p.console_mutex);
        if (p.colour) {
            std::fprintf(stdout, "\x1b[2m%s\x1b[0m %s%s\x1b[0m %s\n", stamp.c_str(), level_colour(level),
                         level_text(level), tail.c_str());
        } else {
            std::fprintf(stdout, "%s\n", rec.line.c_str());
        }
        std::fflush(stdout);
    }
    if (level >= Level::warn && p.kept_problems > 0) {
        std::lock_guard problems(p.problems_mutex);
        // Appended first and trimmed afterwards, so the deque never holds more than kept_problems
        // lines once the lock is released. With kept_problems at 0 nothing is counted either, and
        // marks stay at 0.
        p.problems.push_back(rec.line);
        ++p.problems_written;
        if (p.problems.size() > p.kept_problems) p.problems.pop_front();
    }
    // Comes last because it moves the line away, after the captures, console and problem list have
    // used it. The result is ignored: a line refused by a full queue shows only in the writer's
    // dropped count.
    if (p.file) p.file->push(std::move(rec.line), rec.unix_us / 1000);
}

std::uint64_t problems_mark() {
    auto& p = pipeline();
    std::lock_guard problems(p.problems_mutex);
    return p.problems_written;
}

std::vector<std::string> problems_since(std::uint64_t mark) {
    auto& p = pipeline();
    std::lock_guard problems(p.problems_mutex);
    std::uint64_t first_kept = p.problems_written - p.problems.size();
    std::size_t skip =
        mark > first_kept ? static_cast<std::size_t>(std::min<std::uint64_t>(mark - first_kept, p.problems.size())) : 0;
    return {p.problems.begin() + static_cast<std::ptrdiff_t>(skip), p.problems.end()};
}

bool RepeatLimit::admit(std::chrono::steady_clock::time_point now, std::size_t& held_back) {
    // The window opens at the first call and restarts at the first call after it has run out, not
    // on a fixed schedule. No lock is taken here, so calls on one object must not overlap.
    if (!window_start_ || now - *window_start_ >= window_) {
        window_start_ = now;
        in_window_ = 0;
    }
    if (in_window_ >= burst_) {
        ++held_back_;
        return false;
    }
    ++in_window_;
    // The count is handed over only with an admitted call and survives a change of window. With a
    // burst of 2 and a window of 10 s, calls at 0, 1, 2 and 3 s give two admitted and two held
    // back; the call at 10 s is admitted and reports 2. A refused call leaves the caller's
    // held_back untouched.
    held_back = held_back_;
    held_back_ = 0;
    return true;
}

}  // namespace zub::log

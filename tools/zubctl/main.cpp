// zubctl: builds the same App as the product (settings, database, shared states) and runs one
// command through the dispatcher, printing the answer as one JSON line.
//
//   zubctl [--data-dir DIR] [--backend URL] [--timeout SECONDS] [--background [--sync-pause MS]]
//          invoke NAME [JSON_ARGS]
//   zubctl [--data-dir DIR] [--backend URL] [--timeout SECONDS] events NAME [JSON_ARGS] [--linger MS]
//
// JSON_ARGS is the argument object itself, "-" to read it from standard input, or "@FILE" to read
// it from a file (for arguments larger than a command line takes).
//
// Exit status: 0 the command answered a value (stdout: the value); 1 the command failed (stdout:
// the error as a JSON string); 2 no command has that name (stdout: the bridge's text as a JSON
// string); 3 the application could not be built (stderr); 64 bad usage (stderr); 124 no answer
// within --timeout.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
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
    "\n"
    "Runs one of the product's commands on the product's own App and prints its answer as one\n"
    "JSON line. `events` also prints every event emitted meanwhile as JSON lines on stderr.\n"
    "JSON_ARGS: the argument object, - to read it from stdin, or @FILE to read it from FILE.\n";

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

[[noreturn]] void usage_error(std::string_view message) {
    std::fprintf(stderr, "zubctl: %.*s\n\n%.*s", static_cast<int>(message.size()), message.data(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    finish(kExitUsage);
}

struct Options {
    std::optional<std::string> data_dir;
    std::optional<std::string> backend;
    std::optional<double> timeout_s;
    std::string mode;
    std::string name;
    std::string args = "{}";
    int linger_ms = 0;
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
    if (positional.empty()) usage_error("missing mode (invoke or events)");
    o.mode = positional[0];
    if (o.mode != "invoke" && o.mode != "events") usage_error("unknown mode " + o.mode);
    if (positional.size() < 2) usage_error("missing command name");
    if (positional.size() > 3) usage_error("too many arguments");
    o.name = positional[1];
    if (positional.size() == 3) o.args = read_args(positional[2]);
    if (o.mode != "events" && o.linger_ms != 0) usage_error("--linger is for the events mode");
    if (o.sync_pause_ms && !o.background) usage_error("--sync-pause is for --background");
    return o;
}

// Events as JSON lines on stderr: {"event":..., "window":... or null, "payload":...}.
class StderrEventSink final : public EventSink {
public:
    void emit(std::string_view event, const nlohmann::json& payload) override { print(event, std::nullopt, payload); }
    void emit_to(std::string_view window, std::string_view event, const nlohmann::json& payload) override {
        print(event, std::string(window), payload);
    }

private:
    void print(std::string_view event, std::optional<std::string> window, const nlohmann::json& payload) {
        nlohmann::ordered_json line = nlohmann::ordered_json::object();
        line["event"] = std::string(event);
        line["window"] = window ? nlohmann::ordered_json(*window) : nlohmann::ordered_json(nullptr);
        line["payload"] = payload;
        std::string text = json::compact(line);
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    std::mutex mutex_;
};

// The main thread's loop: runs what other threads post to the main thread until told to stop.
class MainLoop {
public:
    void post(std::function<void()> fn) {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(fn));
        wake_.notify_all();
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
};

}  // namespace

int main(int argc, char** argv) {
    Options options = parse_options(argc, argv);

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
    log::install(log_options);

    if (options.sync_pause_ms) settings.sync_pause = std::chrono::milliseconds(*options.sync_pause_ms);

    const bool print_events = options.mode == "events";
    App::Parts parts;
    parts.settings = std::move(settings);
    if (print_events) parts.events = std::make_shared<StderrEventSink>();
    if (options.background) parts.background = BackgroundWork::on;
    App app(std::move(parts));
    MainLoop main_loop;
    app.set_main_poster([&main_loop](std::function<void()> fn) { main_loop.post(std::move(fn)); });
    set_global_app_handle(&app);

    auto store = open_store(*folder);
    if (!store) {
        std::fprintf(stderr, "zubctl: the database in %s did not open (%s)\n", folder->string().c_str(),
                     std::string(storage_error_code(store.error())).c_str());
        finish(kExitSetup);
    }
    app.manage(std::move(*store));
    register_states_after_store(app);

    std::mutex answer_mutex;
    std::optional<Result<Answer>> answer;
    Reply reply = [&](Result<Answer> r) {
        {
            std::lock_guard lock(answer_mutex);
            if (!answer) answer = std::move(r);
        }
        main_loop.wake();
    };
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
        finish(kExitTimeout);
    }

    Result<Answer> result = [&] {
        std::lock_guard lock(answer_mutex);
        return std::move(*answer);
    }();
    if (result) {
        std::printf("%s\n", json::compact(*result).c_str());
    } else {
        std::printf("%s\n", json::compact(nlohmann::json(result.error().code)).c_str());
    }
    if (options.linger_ms > 0) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.linger_ms);
        main_loop.run_until([] { return false; }, until);
    }
    finish(result ? 0 : kExitFailed);
}

// Whole-app memory at rest: zub-desktop under a private X server (Xvfb), on a fresh data folder,
// against a bare GTK + WebKitGTK window (one webview showing a small page) started by this same
// program, in the same run. Each side runs alone; after ZUB_BENCH_IDLE_SECONDS (default 15) of
// rest the resident memory (RSS, and PSS, which splits shared pages among the processes that
// share them) of the process and every process below it (WebKit's web and network processes)
// is summed. Rounds alternate bare and app (ZUB_BENCH_ROUNDS, default 3); counters are medians:
// `app_mib`, `bare_mib`, `ratio` (RSS, goal at most 1.15), `pss_ratio`, and `web_processes`
// (WebKit web processes below the app). ZUB_APP names another zub-desktop to measure (default: the
// one next to this program); ZUB_BENCH_VERBOSE lists each process's RSS.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/child_process.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

#if __has_include(<webkit2/webkit2.h>)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#define ZUB_BENCH_HAS_WEBKIT 1
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBareMode = "ZUB_BENCH_BARE_WEBVIEW";

#ifdef ZUB_BENCH_HAS_WEBKIT
// The bare side: this program started again with kBareMode set runs one window with one webview
// and never returns to the benchmark.
[[noreturn]] void run_bare_window() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><html><body><h1>bare</h1><p>a page</p></body></html>", nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    std::_Exit(0);
}

[[maybe_unused]] const bool kBareStarted = [] {
    if (std::getenv(kBareMode) != nullptr) run_bare_window();
    return false;
}();
#endif

// A process started with its output thrown away; killed (with its group) when it goes.
class Started {
public:
    Started(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            std::FILE* null = std::fopen("/dev/null", "w");
            if (null != nullptr) {
                ::dup2(fileno(null), 1);
                ::dup2(fileno(null), 2);
            }
            std::vector<char*> args, envp;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
            envp.push_back(nullptr);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(127);
        }
    }
    ~Started() {
        if (pid_ <= 0) return;
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    pid_t pid_ = -1;
};

struct Footprint {
    double rss_mib = 0;
    double pss_mib = 0;
    int web_processes = 0;
};

// The process `root` and every process below it: RSS and PSS summed from smaps_rollup.
Footprint footprint_of(pid_t root) {
    Footprint f;
    const bool verbose = std::getenv("ZUB_BENCH_VERBOSE") != nullptr;
    for (const auto& [pid, name] : zub::test::process_tree(root)) {
        if (zub::test::is_web_process(name)) ++f.web_processes;
        const double rss_before = f.rss_mib;
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string key;
        long kib = 0;
        std::string unit;
        std::string line;
        while (std::getline(rollup, line)) {
            std::istringstream in(line);
            if (!(in >> key >> kib)) continue;
            if (key == "Rss:") f.rss_mib += static_cast<double>(kib) / 1024;
            if (key == "Pss:") f.pss_mib += static_cast<double>(kib) / 1024;
        }
        if (verbose) std::fprintf(stderr, "  %-16s %7.1f MiB\n", name.c_str(), f.rss_mib - rss_before);
    }
    return f;
}

std::optional<Footprint> measure_at_rest(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                         double idle_seconds) {
    Started process(argv, env);
    if (process.pid() <= 0) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    if (!process.running()) return std::nullopt;
    return footprint_of(process.pid());
}

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atof(v) : fallback;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

void BM_app_memory_at_rest(benchmark::State& state) {
#ifndef ZUB_BENCH_HAS_WEBKIT
    state.SkipWithError("built without GTK and WebKitGTK");
    return;
#else
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const char* app_env = std::getenv("ZUB_APP");
    const fs::path app = app_env != nullptr ? fs::path(app_env) : self.parent_path() / "zub-desktop";
    if (!fs::exists(app)) {
        state.SkipWithError("zub-desktop is not built next to this program (or set ZUB_APP)");
        return;
    }
    std::optional<zub::test::Child> xvfb;
    std::string why;
    auto display = zub::test::start_xvfb(xvfb, why);
    if (!display) {
        state.SkipWithError(("no X server: " + why).c_str());
        return;
    }
    const double idle = env_number("ZUB_BENCH_IDLE_SECONDS", 15);
    const int rounds = static_cast<int>(env_number("ZUB_BENCH_ROUNDS", 3));
    std::vector<double> app_rss, bare_rss, app_pss, bare_pss, web;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            zub::test::TempDir home;
            ::chmod(home.path().c_str(), 0700);
            const std::string h = home.path().string();
            std::vector<std::string> env{"DISPLAY=" + *display, "HOME=" + h, "XDG_RUNTIME_DIR=" + h,
                                         "PATH=/usr/bin:/bin", "NO_COLOR=1"};
            // A session bus of the round's own for both sides, gone with the round (the services it
            // starts are in its process group). Without one, GLib autolaunches a bus through X11 for
            // each program, and those daemons outlive the run.
            const std::string bus = "unix:path=" + (home.path() / "bus").string();
            std::optional<Started> daemon;
            if (fs::exists("/usr/bin/dbus-daemon")) {
                daemon.emplace(
                    std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus},
                    std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + h});
                for (int i = 0; i < 500 && !fs::exists(home.path() / "bus"); ++i) std::this_thread::sleep_for(10ms);
                env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus);
            }
            auto bare_env = env;
            bare_env.push_back(std::string(kBareMode) + "=1");
            auto bare = measure_at_rest({self.string()}, bare_env, idle);
            auto product = measure_at_rest({app.string()}, env, idle);
            if (!bare || !product) {
                state.SkipWithError(!bare ? "the bare window did not stay up" : "zub-desktop did not stay up");
                return;
            }
            bare_rss.push_back(bare->rss_mib);
            bare_pss.push_back(bare->pss_mib);
            app_rss.push_back(product->rss_mib);
            app_pss.push_back(product->pss_mib);
            web.push_back(product->web_processes);
        }
    }
    state.counters["app_mib"] = median(app_rss);
    state.counters["bare_mib"] = median(bare_rss);
    state.counters["ratio"] = median(app_rss) / std::max(median(bare_rss), 1e-9);
    state.counters["app_pss_mib"] = median(app_pss);
    state.counters["bare_pss_mib"] = median(bare_pss);
    state.counters["pss_ratio"] = median(app_pss) / std::max(median(bare_pss), 1e-9);
    state.counters["web_processes"] = median(web);
#endif
}
BENCHMARK(BM_app_memory_at_rest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

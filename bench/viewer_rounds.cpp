// Viewer panes opened and closed in rounds, under a private X server (Xvfb), against a page served
// on 127.0.0.1: the memory malloc holds in the process after a warm-up and after the measured
// rounds, and the panes' windows, views and user content managers still alive at the end (goal:
// none). Two sides, each in a process of its own, so that neither inherits what the other left in
// GTK and WebKit:
// - `BM_ViewerRoundsApp`: the desktop shell and the viewer commands (`viewer_open`, `viewer_close`)
//   in this process;
// - `BM_ViewerRoundsBare`: this program started again with kBareMode set, doing the same with GTK
//   and WebKitGTK alone (a main window with a view; each pane a window made for it, transient for
//   the main one, a view in the same web context with its own user content manager and a script
//   at the start of each page, destroyed once its page has loaded). What it keeps is WebKitGTK's.
// - `BM_BareViewsMadeAndDropped`: the same bare program making views alone and dropping them,
//   with no window and no page (`panes` counts the views, `views_left` those not finalized).
// ZUB_BENCH_ROUNDS (default 300) rounds are measured after ZUB_BENCH_WARM_UP (default 30).
// Counters: `malloc_warm_KiB`, `malloc_end_KiB`, `growth_B_per_window`, `panes`, and
// `windows_left`, `views_left`, `managers_left` (panes' pieces not finalized at the end).
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/page_server.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

#if __has_include(<webkit2/webkit2.h>)
#include "commands/visualizador.hpp"
#include "context/states.hpp"
#include "support/shell_page.hpp"
#include "support/watched_windows.hpp"
#include "visualizador/visualizador.hpp"
#define ZUB_BENCH_HAS_WEBKIT 1
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kBareMode = "ZUB_BENCH_BARE_VIEWER_ROUNDS";  // the panes' address, or kViewsAlone
constexpr std::string_view kViewsAlone = "views";
[[maybe_unused]] constexpr const char* kPage = "<!doctype html><html><body>documento</body></html>";

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

struct Rounds {
    int warm_up = env_int("ZUB_BENCH_WARM_UP", 30);
    int measured = env_int("ZUB_BENCH_ROUNDS", 300);
};

// What a side measured; the bare side prints it as one line (`line`, read back by `read`).
struct Measured {
    std::size_t warm = 0;
    std::size_t end = 0;
    int panes = 0;
    int windows_left = 0;
    int views_left = 0;
    int managers_left = 0;

    std::string line() const {
        return "measured " + std::to_string(warm) + " " + std::to_string(end) + " " + std::to_string(panes) + " " +
               std::to_string(windows_left) + " " + std::to_string(views_left) + " " + std::to_string(managers_left);
    }
    bool read(const std::string& output) {
        auto at = output.rfind("measured ");
        return at != std::string::npos && std::sscanf(output.c_str() + at, "measured %zu %zu %d %d %d %d", &warm, &end,
                                                      &panes, &windows_left, &views_left, &managers_left) == 6;
    }
};

[[maybe_unused]] void report(benchmark::State& state, const Measured& m, int measured) {
    state.counters["malloc_warm_KiB"] = static_cast<double>(m.warm) / 1024.0;
    state.counters["malloc_end_KiB"] = static_cast<double>(m.end) / 1024.0;
    state.counters["growth_B_per_window"] =
        (static_cast<double>(m.end) - static_cast<double>(m.warm)) / static_cast<double>(measured);
    state.counters["panes"] = m.panes;
    state.counters["windows_left"] = m.windows_left;
    state.counters["views_left"] = m.views_left;
    state.counters["managers_left"] = m.managers_left;
}

#ifdef ZUB_BENCH_HAS_WEBKIT
void count_left(const zub::test::WatchedWindows& watched, Measured& m) {
    m.panes = watched.watched;
    m.windows_left = watched.watched - watched.windows;
    m.views_left = watched.watched - watched.views;
    m.managers_left = watched.watched - watched.managers;
}

// ---- the bare side: GTK and WebKitGTK only ----
[[noreturn]] void print_and_exit(const Measured& m) {
    std::printf("%s\n", m.line().c_str());
    std::fflush(stdout);
    std::_Exit(0);
}

struct Bare {
    WebKitWebContext* context = nullptr;
    GtkWindow* main = nullptr;
    GtkWidget* pane = nullptr;
    std::string url;
    Rounds rounds;
    int done = 0;
    Measured measured;
    zub::test::WatchedWindows watched;
};

void bare_open_pane(Bare& bare);

gboolean bare_next_round(gpointer data) {
    auto& bare = *static_cast<Bare*>(data);
    (void)zub::test::watch_windows_showing(bare.url, bare.watched);
    gtk_widget_destroy(bare.pane);
    bare.pane = nullptr;
    ++bare.done;
    if (bare.done == bare.rounds.warm_up) bare.measured.warm = mallinfo2().uordblks;
    if (bare.done == bare.rounds.warm_up + bare.rounds.measured) {
        bare.measured.end = mallinfo2().uordblks;
        count_left(bare.watched, bare.measured);
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    bare_open_pane(bare);
    return G_SOURCE_REMOVE;
}

void bare_on_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    auto& bare = *static_cast<Bare*>(data);
    gtk_widget_show(bare.pane);
    g_idle_add(bare_next_round, &bare);
}

void bare_open_pane(Bare& bare) {
    GtkWindow* pane = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(pane, 200, 100);
    gtk_window_set_skip_taskbar_hint(pane, TRUE);
    gtk_window_set_skip_pager_hint(pane, TRUE);
    gtk_window_set_transient_for(pane, bare.main);
    gtk_window_set_destroy_with_parent(pane, TRUE);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(
        "(function () { document.addEventListener('keydown', function () {}); })();",
        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    WebKitSettings* settings = webkit_settings_new();
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bare.context, "settings", settings,
                                              "user-content-manager", content, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    g_signal_connect(view, "load-changed", G_CALLBACK(bare_on_load), &bare);
    gtk_container_add(GTK_CONTAINER(pane), view);
    gtk_widget_show(view);
    bare.pane = GTK_WIDGET(pane);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), bare.url.c_str());
}

// The bare side's whole run; prints its line and never returns to the benchmark.
[[noreturn]] void run_bare_rounds() {
    gtk_init(nullptr, nullptr);
    static Bare bare;  // the panes' weak references count into it until the process ends
    bare.url = std::getenv(kBareMode);
    const char* folder = std::getenv("ZUB_BENCH_BARE_DATA");
    std::string data = folder != nullptr ? folder : "/tmp/zub-bench-bare";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", (data + "/cache").c_str(), nullptr);
    bare.context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    bare.main = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_default_size(bare.main, 1200, 800);
    GtkWidget* main_view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", bare.context, nullptr));
    gtk_container_add(GTK_CONTAINER(bare.main), main_view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(main_view), "<!doctype html><html><body>main</body></html>", nullptr);
    gtk_widget_show_all(GTK_WIDGET(bare.main));
    bare_open_pane(bare);
    gtk_main();
    print_and_exit(bare.measured);
}

// Views alone, made in one web context and dropped with no window and no page: what WebKitGTK
// keeps for each view it has made.
[[noreturn]] void run_bare_views() {
    gtk_init(nullptr, nullptr);
    static zub::test::WatchedWindows watched;  // its views only
    Rounds rounds;
    Measured m;
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    for (m.panes = 0; m.panes < rounds.warm_up + rounds.measured; ++m.panes) {
        if (m.panes == rounds.warm_up) m.warm = mallinfo2().uordblks;
        GObject* view =
            G_OBJECT(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
        g_object_weak_ref(view, zub::test::count_finalized, &watched.views);
        g_object_unref(view);
        for (int turn = 0; turn < 50 && g_main_context_iteration(nullptr, FALSE); ++turn) {
        }
    }
    m.end = mallinfo2().uordblks;
    m.views_left = m.panes - watched.views;
    print_and_exit(m);
}

[[maybe_unused]] const bool kBareStarted = [] {
    const char* mode = std::getenv(kBareMode);
    if (mode != nullptr && std::string_view(mode) == kViewsAlone) run_bare_views();
    if (mode != nullptr) run_bare_rounds();
    return false;
}();

// ---- the app side ----
// One pane opened over "main" and closed once it shows (its page has loaded, or the delayed
// showing came first); its pieces are watched.
bool app_round(zub::App& app, const std::string& url, zub::test::WatchedWindows& watched) {
    using zub::Args;
    auto opened = zub::commands::viewer_open(
        Args(app, "viewer_open", {{"url", url}, {"area", {{"x", 10}, {"y", 10}, {"width", 200}, {"height", 100}}}}));
    if (!opened) return false;
    std::string label = std::string(zub::visualizador::kPrefixo) + opened->dump();
    auto& w = app.windows();
    bool shown = zub::test::eventually([&] { return w.is_visible(label).value_or(false); }, 60s);
    (void)zub::test::watch_windows_from(app, url, watched);
    (void)zub::commands::viewer_close(Args(app, "viewer_close", {{"id", *opened}}));
    return zub::test::eventually([&] { return !w.exists(label); }, 60s) && shown;
}

// The bytes malloc holds once the last pane's delayed showing has passed.
std::size_t settled_malloc() {
    std::this_thread::sleep_for(zub::visualizador::kEsperaParaMostrar + 1s);
    return zub::test::malloced_bytes();
}

// The rounds against a shell whose loop runs on another thread; answers how many failed.
int run_app_rounds(zub::App& app, const std::string& url, Measured& m) {
    static zub::test::WatchedWindows watched;  // counted into until the process ends
    Rounds rounds;
    int failed = 0;
    zub::test::eventually([&] { return app.windows().exists("main"); }, 60s);
    for (int i = 0; i < rounds.warm_up; ++i) failed += app_round(app, url, watched) ? 0 : 1;
    m.warm = settled_malloc();
    for (int i = 0; i < rounds.measured; ++i) failed += app_round(app, url, watched) ? 0 : 1;
    m.end = settled_malloc();
    count_left(watched, m);
    return failed;
}
#endif

// A private X server for this process (and the bare side below it) and the page the panes show.
struct Stage {
    std::optional<zub::test::Child> xvfb;
    zub::test::TempDir dir;
    std::optional<std::string> no_display = zub::test::open_private_display(xvfb, dir.path());
    zub::test::PageServer server{kPage};

    /// False, with the benchmark skipped, when no X server could start.
    bool ready(benchmark::State& state) const {
        if (!no_display) return true;
        state.SkipWithError(("no X server can start here: " + *no_display).c_str());
        return false;
    }
};

enum class BareRun { panes, views_alone };

// The bare side in a process of its own.
void run_bare_side(benchmark::State& state, BareRun run) {
#ifndef ZUB_BENCH_HAS_WEBKIT
    state.SkipWithError("built without WebKitGTK");
#else
    Stage stage;
    if (!stage.ready(state)) return;
    Rounds rounds;
    std::string mode = run == BareRun::views_alone ? std::string(kViewsAlone) : stage.server.url();
    std::vector<std::string> env{std::string(kBareMode) + "=" + mode,
                                 "ZUB_BENCH_BARE_DATA=" + (stage.dir / "webview").string(),
                                 "ZUB_BENCH_WARM_UP=" + std::to_string(rounds.warm_up),
                                 "ZUB_BENCH_ROUNDS=" + std::to_string(rounds.measured),
                                 std::string("DISPLAY=") + std::getenv("DISPLAY"),
                                 "XDG_RUNTIME_DIR=" + stage.dir.path().string(),
                                 "HOME=" + stage.dir.path().string(),
                                 "PATH=/usr/bin:/bin"};
    Measured m;
    for (auto _ : state) {
        zub::test::Child bare({fs::read_symlink("/proc/self/exe").string()}, env);
        bare.wait_exit(3600s);
        if (!m.read(bare.output())) {
            state.SkipWithError(("the bare side did not finish: " + bare.output().substr(0, 400)).c_str());
            return;
        }
    }
    report(state, m, rounds.measured);
#endif
}
void BM_ViewerRoundsBare(benchmark::State& state) {
    run_bare_side(state, BareRun::panes);
}
BENCHMARK(BM_ViewerRoundsBare)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

void BM_BareViewsMadeAndDropped(benchmark::State& state) {
    run_bare_side(state, BareRun::views_alone);
}
BENCHMARK(BM_BareViewsMadeAndDropped)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// The app side: one shell per process, so this benchmark runs once.
void BM_ViewerRoundsApp(benchmark::State& state) {
#ifndef ZUB_BENCH_HAS_WEBKIT
    state.SkipWithError("built without WebKitGTK");
#else
    Stage stage;
    if (!stage.ready(state)) return;
    zub::test::ShellPage page({
        .files = {{"/index.html", kPage}},
        .data_dir = stage.dir / "data",
        .allow_loopback_http = true,
        .setup = [](zub::App& a) -> zub::Result<void> {
            a.manage(std::make_shared<zub::Live>());
            a.manage(std::make_shared<zub::Watcher>());
            a.manage(std::make_shared<zub::Visualizador>());
            return {};
        },
    });
    if (!page.built()) {
        state.SkipWithError("the shell did not start");
        return;
    }
    auto& app = page.app();
    Measured m;
    int failed = 0;
    std::thread driver([&] {
        failed = run_app_rounds(app, stage.server.url(), m);
        page.shell().request_exit(0);
    });
    for (auto _ : state) page.shell().run_loop();
    driver.join();
    app.shutdown();
    if (failed > 0) state.SkipWithError((std::to_string(failed) + " rounds did not open or close").c_str());
    report(state, m, Rounds{}.measured);
#endif
}
BENCHMARK(BM_ViewerRoundsApp)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

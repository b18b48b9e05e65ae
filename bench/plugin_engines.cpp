// Plugin engines: a 200 MiB package hashed and written from loopback (goal: at least 300 MB/s on
// one core, under 4 MiB more memory), engine output to "motor.linha" (goal: at least 200,000
// lines of 100 bytes a second), one 16 MiB line each way, a flooding engine against a page
// that keeps its own pace (goal: flat memory, page calls and the stop answered within a second),
// and engines against the application's page in a real webview (goal: every line of an engine
// that exits at once reaches the page; flat memory under a flooding engine).
//
// The package benchmark serves a signed 200 MiB file that is not gzip: the install downloads,
// hashes and writes all of it, then the unpacking refuses it at its first bytes, so the figure is
// the download path alone.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "auth/session.hpp"
#include "lib/log.hpp"
#include "platform/window_events.hpp"
#include "plugins/execucao/motores.hpp"
#include "plugins/motor/instalar_motor.hpp"
#include "support/child_process.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/minisign_signer.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

#if __has_include(<webkit2/webkit2.h>)
#include "support/shell_page.hpp"
#define ZUB_BENCH_HAS_WEBKIT 1
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zub;
using nlohmann::json;

// The helper program is built beside this one: found from wherever the benchmark is run.
fs::path fake_engine() {
    const char* dir = std::getenv("ZUB_BUILD_DIR");
    return (dir ? fs::path(dir) : fs::read_symlink("/proc/self/exe").parent_path()) / "zub_helper_fake_engine";
}

void BM_PackageHashedAndWritten200MiB(benchmark::State& state) {
    std::string package(std::size_t{200} << 20, '\0');
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= package.size(); i += 8) {
        auto v = random();
        std::memcpy(package.data() + i, &v, 8);
    }
    test::MinisignSigner signer;
    std::string plat(plugins::motor::kPlataforma);
    // The files come from a server in a process of its own (Python's http.server), so the memory
    // and CPU figures are the install's alone.
    test::TempDir served;
    fs::create_directories(served.path() / "pkg" / "1.0");
    {
        std::ofstream(served.path() / "pkg" / "1.0" / (plat + ".tar.gz"), std::ios::binary) << package;
        std::ofstream(served.path() / "pkg" / "1.0" / (plat + ".tar.gz.minisig"))
            << signer.sign(package, "zub-plugin=crm versao=1.0 plataforma=" + plat);
    }
    package = std::string();
    package.shrink_to_fit();
    auto python = test::find_program("python3");
    if (!python) {
        state.SkipWithError("python3 is not installed");
        return;
    }
    test::Child server(
        {*python, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", served.path().string()},
        {"PATH=/usr/bin:/bin"});
    std::smatch port;
    if (!server.wait_for_output(" port ", 10s) || !server.wait_for_output(") ...", 10s)) {
        state.SkipWithError("the file server did not start");
        return;
    }
    std::string said = server.output();
    if (!std::regex_search(said, port, std::regex("port ([0-9]+)"))) {
        state.SkipWithError("the file server gave no port");
        return;
    }
    test::TestAppOptions options;
    options.register_states = false;
    options.settings.allow_loopback_http = true;
    options.settings.plugins_pubkey = signer.public_key_base64();
    test::TestApp app(std::move(options));
    plugins::MotorDoManifesto motor{"1.0", "http://127.0.0.1:" + port[1].str() + "/pkg", "engine"};
    long rss_before = 0;
    long peak_growth = 0;
    long first_growth = -1;
    for (auto _ : state) {
        test::reset_peak_rss();
        rss_before = test::status_kib("VmRSS");
        auto got = test::co_run(app.app().runtime().get_executor(),
                                plugins::motor::instalar_motor(app.app(), "crm", motor, nullptr), 120s);
        long growth = test::status_kib("VmHWM") - rss_before;
        if (first_growth < 0) first_growth = growth;
        peak_growth = growth;
        if (got || got.error() != "motor_indisponivel") state.SkipWithError("the download did not run to its end");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (std::size_t{200} << 20)));
    // The first install also pays for what is made once (pool threads, TLS and curl state).
    state.counters["first_rss_growth_KiB"] = static_cast<double>(first_growth);
    state.counters["rss_growth_KiB"] = static_cast<double>(peak_growth);
}
BENCHMARK(BM_PackageHashedAndWritten200MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Engines {
    Engines() {
        test::TestAppOptions options;
        options.register_states = false;
        app = std::make_unique<test::TestApp>(std::move(options));
    }
    ~Engines() {
        plugins::execucao::matar_todos_os_motores(app->app());
        test::eventually([&] { return plugins::execucao::motores_vivos(app->app()) == 0; });
    }
    std::string start(std::vector<std::string> args) {
        plugins::execucao::PedidoDoMotor pedido;
        pedido.sessao = "b" + std::to_string(next++);
        pedido.args = std::move(args);
        auto canal = plugins::execucao::iniciar_motor(app->app(), "crm", "bench", pedido, fake_engine(), dados.path(),
                                                      plugins::execucao::emissor_do_dono(app->app(), "bench"));
        return canal ? *canal : std::string();
    }
    bool wait_for(std::string_view evento, std::size_t count, std::chrono::seconds limit) {
        return test::eventually(
            [&] {
                std::size_t n = 0;
                for (const auto& e : app->events().named("plugin-motor"))
                    if (e.payload.find(evento) != std::string::npos) ++n;
                return n >= count;
            },
            limit);
    }
    std::unique_ptr<test::TestApp> app;
    test::TempDir dados;
    int next = 0;
};

void BM_EngineOutputLines100Bytes(benchmark::State& state) {
    constexpr std::size_t kLines = 200'000;
    Engines engines;
    for (auto _ : state) {
        engines.app->events().clear();
        auto canal = engines.start({"lines:" + std::to_string(kLines) + ":100"});
        // The table empties right before "motor.fechou"; polling it costs nothing, while reading
        // the recorded events back would copy them all on every poll.
        bool ended = !canal.empty() &&
                     test::eventually([&] { return plugins::execucao::motores_vivos(engines.app->app()) == 0; }, 60s);
        if (!ended) state.SkipWithError("the engine did not end");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLines));
}
BENCHMARK(BM_EngineOutputLines100Bytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OneLineOf16MiBEachWay(benchmark::State& state) {
    Engines engines;
    std::string line(plugins::execucao::kMaxLinhaEnviada, 'q');
    for (auto _ : state) {
        engines.app->events().clear();
        auto canal = engines.start({"echo"});
        auto sent = test::co_run(engines.app->app().runtime().get_executor(),
                                 plugins::execucao::enviar_linha(engines.app->app(), "bench", canal, line), 60s);
        if (!sent || !engines.wait_for("motor.linha", 1, 60s)) state.SkipWithError("the line did not come back");
        (void)plugins::execucao::fechar_motor(engines.app->app(), "bench", canal);
        engines.wait_for("motor.fechou", 1, 60s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size() * 2));
}
BENCHMARK(BM_OneLineOf16MiBEachWay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// A flooding engine (`yes`: output without end) against a page, shaped as in the product: the
// shell's event bus posts every delivery to the main loop, which also answers the page's calls;
// the page (a thread of its own, as the web process is) takes about 20 µs per event, and its
// answer comes back through the main loop. Figures: the memory the process grows by while the
// engine floods (in all, and over the last two of the three seconds), the slowest page call
// (main loop → runtime → main loop), the page's `plugin_motor_fechar` call, and the time from it
// to "motor.fechou" on the page (the engine ignores its closed input, so it is killed after 2 s).
void BM_FloodingEngineAgainstAPage(benchmark::State& state) {
    namespace asio = boost::asio;
    auto yes = test::find_program("yes");
    if (!yes) {
        state.SkipWithError("yes is not installed");
        return;
    }
    asio::io_context main_loop;
    asio::io_context web_process;
    auto main_work = asio::make_work_guard(main_loop);
    auto web_work = asio::make_work_guard(web_process);
    std::thread main_thread([&] { main_loop.run(); });
    std::thread web_thread([&] { web_process.run(); });
    auto bus = std::make_shared<platform::WindowEventBus>();
    bus->set_poster([&](std::function<void()> fn) { asio::post(main_loop, std::move(fn)); });
    std::atomic<std::uint64_t> lines{0};
    std::atomic<bool> closed{false};
    bus->attach("plugin",
                [&](const std::string&, const std::string& payload, platform::WindowEventBus::Receipt receipt) {
                    asio::post(web_process, [&, payload, receipt = std::move(receipt)]() mutable {
                        // A page slower than the engine: each event costs it about 20 µs (a
                        // webview's script call, its parse and its listeners), besides the parse.
                        auto until = std::chrono::steady_clock::now() + 20us;
                        while (std::chrono::steady_clock::now() < until) {
                        }
                        auto event = json::parse(payload, nullptr, false);
                        if (event.is_object() && event.value("evento", "") == "motor.linha") lines.fetch_add(1);
                        if (event.is_object() && event.value("evento", "") == "motor.fechou") closed = true;
                        asio::post(main_loop, [receipt = std::move(receipt)] {});
                    });
                });
    bus->listen("plugin", "plugin-motor");
    {
        test::TestAppOptions options;
        options.register_states = false;
        options.events = bus;
        test::TestApp app(std::move(options));
        test::TempDir dados;
        // A call of the page: to the main loop, on to the runtime, and the answer back.
        auto page_call = [&](std::function<void()> body) {
            auto start = std::chrono::steady_clock::now();
            std::promise<void> answered;
            asio::post(main_loop, [&] {
                asio::post(app.app().runtime(), [&] {
                    body();
                    asio::post(main_loop, [&] { answered.set_value(); });
                });
            });
            answered.get_future().wait();
            return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        int next = 0;
        double worst_call_ms = 0, stop_call_ms = 0, stop_to_fechou_ms = 0, lines_per_s = 0;
        long growth = 0, late_growth = 0;
        for (auto _ : state) {
            lines = 0;
            closed = false;
            test::reset_peak_rss();
            long rss_before = test::status_kib("VmRSS");
            plugins::execucao::PedidoDoMotor pedido;
            pedido.sessao = "flood" + std::to_string(next++);
            auto canal = plugins::execucao::iniciar_motor(app.app(), "crm", "bench", pedido, *yes, dados.path(),
                                                          plugins::execucao::emissor_do_dono(app.app(), "bench"));
            if (!canal) {
                state.SkipWithError("the engine did not start");
                break;
            }
            auto began = std::chrono::steady_clock::now();
            long rss_after_1s = -1;
            worst_call_ms = 0;
            while (std::chrono::steady_clock::now() - began < 3s) {
                worst_call_ms = std::max(worst_call_ms, page_call([] {}));
                if (rss_after_1s < 0 && std::chrono::steady_clock::now() - began >= 1s)
                    rss_after_1s = test::status_kib("VmRSS");
                std::this_thread::sleep_for(20ms);
            }
            lines_per_s = static_cast<double>(lines.load()) / 3.0;
            late_growth = test::status_kib("VmRSS") - rss_after_1s;
            auto stop = std::chrono::steady_clock::now();
            stop_call_ms = page_call([&] { (void)plugins::execucao::fechar_motor(app.app(), "bench", *canal); });
            if (!test::eventually([&] { return closed.load(); }, 30s)) state.SkipWithError("the engine did not stop");
            stop_to_fechou_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop).count();
            growth = test::status_kib("VmHWM") - rss_before;
        }
        state.counters["rss_growth_KiB"] = static_cast<double>(growth);
        state.counters["rss_growth_last_2s_KiB"] = static_cast<double>(late_growth);
        state.counters["worst_page_call_ms"] = worst_call_ms;
        state.counters["stop_call_ms"] = stop_call_ms;
        state.counters["stop_to_fechou_ms"] = stop_to_fechou_ms;
        state.counters["lines_per_s"] = lines_per_s;
        plugins::execucao::matar_todos_os_motores(app.app());
        test::eventually([&] { return plugins::execucao::motores_vivos(app.app()) == 0; });
    }
    main_work.reset();
    web_work.reset();
    main_loop.stop();
    web_process.stop();
    main_thread.join();
    web_thread.join();
}
BENCHMARK(BM_FloodingEngineAgainstAPage)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

#ifdef ZUB_BENCH_HAS_WEBKIT
// The resident memory of the WebKit web processes among this process's descendants, in KiB.
long web_processes_rss_kib() {
    long kib = 0;
    for (pid_t pid : test::web_processes_below()) kib += test::status_kib("VmRSS", pid);
    return kib;
}

// The page counts the lines of each canal and, at its "motor.fechou", reports the count as a call
// to a command that does not exist, "report_fechou_<count>" (the bridge logs the name).
const char* kEnginePageScript = R"JS(
const z = window.__ZUB_INTERNALS__;
const counts = {};
z.listen("plugin-motor", (e) => {
  const m = e.payload;
  if (m.evento === "motor.linha") counts[m.dados.canal] = (counts[m.dados.canal] || 0) + 1;
  else if (m.evento === "motor.fechou") z.invoke("report_fechou_" + (counts[m.dados.canal] || 0)).catch(() => {});
}).then(() => z.invoke("report_listening").catch(() => {}));
)JS";

// Engines against the application's page in a real webview: the desktop shell in this process
// under a private X server (Xvfb). First an engine that writes 50,000 lines and exits at once
// (`seq`: most of its output is still in the pipe when it ends): `lines_reached` counts the lines
// the page got before its "motor.fechou" (goal: all of them).
// Then a flooding engine (`yes`) for ZUB_BENCH_FLOOD_SECONDS (default 20; 300 for the long run)
// and its stop: this process's memory (RSS and the bytes malloc holds) and the web process's RSS,
// 5 s into the flood (after its warm-up) and at its end, in MiB; with ZUB_BENCH_VERBOSE, a line
// every 10 s. One shell per process: this benchmark runs once.
void BM_EnginesAgainstARealPage(benchmark::State& state) {
    std::optional<test::Child> xvfb;
    test::TempDir dir;
    if (auto why = test::open_private_display(xvfb, dir.path())) {
        state.SkipWithError(("no X server can start here: " + *why).c_str());
        return;
    }
    auto yes = test::find_program("yes");
    auto seq = test::find_program("seq");
    if (!yes || !seq) {
        state.SkipWithError("yes or seq is not installed");
        return;
    }
    const char* seconds_text = std::getenv("ZUB_BENCH_FLOOD_SECONDS");
    const auto flood_for = std::chrono::seconds(seconds_text ? std::max(6, std::atoi(seconds_text)) : 20);
    const bool verbose = std::getenv("ZUB_BENCH_VERBOSE") != nullptr;

    log::Capture capture;
    // What follows `prefix` in the first report named "report_<prefix>…", once there is one.
    auto report = [&](const std::string& prefix) -> std::optional<std::string> {
        for (const auto& r : capture.records())
            for (const auto& [name, value] : r.fields)
                if (name == "comando" && value.starts_with("report_" + prefix)) return value.substr(7 + prefix.size());
        return std::nullopt;
    };
    test::ShellPage page({
        .files = {{"/index.html", test::page_loading("/assets/page.js")}, {"/assets/page.js", kEnginePageScript}},
        .data_dir = dir / "data",
        .csp = "default-src 'self'; script-src 'self'",
    });
    if (!page.built()) {
        state.SkipWithError("the shell did not start");
        return;
    }
    auto& shell = page.shell();
    auto& app = page.app();

    test::TempDir dados;
    auto start = [&](const std::string& sessao, const fs::path& program, std::vector<std::string> args) {
        plugins::execucao::PedidoDoMotor pedido;
        pedido.sessao = sessao;
        pedido.args = std::move(args);
        return plugins::execucao::iniciar_motor(app, "crm", "bench", pedido, program, dados.path(),
                                                plugins::execucao::emissor_do_dono(app, "bench"));
    };
    auto mib = [](double kib) { return kib / 1024.0; };
    std::string failure;
    double lines_reached = 0, lines_per_s = 0;
    double app_rss_start = 0, app_rss_end = 0, app_malloc_start = 0, app_malloc_end = 0;
    double web_rss_start = 0, web_rss_end = 0;
    std::thread driver([&] {
        auto wait_for = [&](const std::string& prefix, std::chrono::seconds limit) {
            std::optional<std::string> got;
            test::eventually([&] { return (got = report(prefix)).has_value(); }, limit);
            return got;
        };
        if (!wait_for("listening", 90s)) {
            failure = "the page never listened";
        } else if (!start("todas", *seq, {"1", "50000"})) {
            failure = "the engine did not start";
        } else if (auto count = wait_for("fechou_", 300s); !count) {
            failure = "the engine that exits at once never closed";
        } else {
            lines_reached = std::stod(*count);
            capture.clear();
            auto flood = start("enchente", *yes, {});
            if (!flood) {
                failure = "the flooding engine did not start";
            } else {
                auto began = std::chrono::steady_clock::now();
                bool warm = false;
                auto next_line = began;
                for (auto now = began; now - began < flood_for; now = std::chrono::steady_clock::now()) {
                    if (!warm && now - began >= 5s) {
                        warm = true;
                        app_rss_start = mib(test::status_kib("VmRSS"));
                        app_malloc_start = mib(static_cast<double>(test::malloced_bytes()) / 1024.0);
                        web_rss_start = mib(web_processes_rss_kib());
                    }
                    if (verbose && now >= next_line) {
                        next_line += 10s;
                        std::fprintf(stderr, "%4.0f s: app RSS %.1f MiB, malloc'd %.1f MiB; web process RSS %.1f MiB\n",
                                     std::chrono::duration<double>(now - began).count(), mib(test::status_kib("VmRSS")),
                                     mib(static_cast<double>(test::malloced_bytes()) / 1024.0),
                                     mib(web_processes_rss_kib()));
                    }
                    std::this_thread::sleep_for(100ms);
                }
                app_rss_end = mib(test::status_kib("VmRSS"));
                app_malloc_end = mib(static_cast<double>(test::malloced_bytes()) / 1024.0);
                web_rss_end = mib(web_processes_rss_kib());
                (void)plugins::execucao::fechar_motor(app, "bench", *flood);
                if (auto count = wait_for("fechou_", 60s))
                    lines_per_s = std::stod(*count) / std::chrono::duration<double>(flood_for).count();
                else
                    failure = "the flooding engine never closed";
            }
        }
        plugins::execucao::matar_todos_os_motores(app);
        test::eventually([&] { return plugins::execucao::motores_vivos(app) == 0; });
        shell.request_exit(0);
    });
    for (auto _ : state) shell.run_loop();
    driver.join();
    app.shutdown();
    if (failure.empty() && lines_reached != 50'000)
        failure =
            fmt::format("only {} of the 50,000 lines of the engine that exits at once reached the page", lines_reached);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
    state.counters["lines_reached"] = lines_reached;
    state.counters["flood_lines_per_s"] = lines_per_s;
    state.counters["app_rss_start_MiB"] = app_rss_start;
    state.counters["app_rss_end_MiB"] = app_rss_end;
    state.counters["app_malloc_start_MiB"] = app_malloc_start;
    state.counters["app_malloc_end_MiB"] = app_malloc_end;
    state.counters["web_rss_start_MiB"] = web_rss_start;
    state.counters["web_rss_end_MiB"] = web_rss_end;
}
BENCHMARK(BM_EnginesAgainstARealPage)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
#endif

}  // namespace

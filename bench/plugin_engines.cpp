// Plugin engines: a 200 MiB package hashed and written from loopback (goal: at least 300 MB/s on
// one core, under 4 MiB more memory), engine output to "motor.linha" (goal: at least 200,000
// lines of 100 bytes a second), one 16 MiB line each way, and a flooding engine against a page
// that keeps its own pace (goal: flat memory, page calls and the stop answered within a second).
//
// The package benchmark serves a signed 200 MiB file that is not gzip: the install downloads,
// hashes and writes all of it, then the unpacking refuses it at its first bytes, so the figure is
// the download path alone.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "auth/session.hpp"
#include "platform/window_events.hpp"
#include "plugins/execucao/motores.hpp"
#include "plugins/motor/instalar_motor.hpp"
#include "support/child_process.hpp"
#include "support/co_run.hpp"
#include "support/eventually.hpp"
#include "support/fake_backend.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zub;
using nlohmann::json;

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(name + ":", 0) == 0) return std::stol(line.substr(name.size() + 1));
    return 0;
}

// Starts a new peak-memory window (writing 5 to clear_refs resets VmHWM to the current RSS).
void reset_peak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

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
        reset_peak();
        rss_before = status_kib("VmRSS");
        auto got = test::co_run(app.app().runtime().get_executor(),
                                plugins::motor::instalar_motor(app.app(), "crm", motor, nullptr), 120s);
        long growth = status_kib("VmHWM") - rss_before;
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
            reset_peak();
            long rss_before = status_kib("VmRSS");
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
                    rss_after_1s = status_kib("VmRSS");
                std::this_thread::sleep_for(20ms);
            }
            lines_per_s = static_cast<double>(lines.load()) / 3.0;
            late_growth = status_kib("VmRSS") - rss_after_1s;
            auto stop = std::chrono::steady_clock::now();
            stop_call_ms = page_call([&] { (void)plugins::execucao::fechar_motor(app.app(), "bench", *canal); });
            if (!test::eventually([&] { return closed.load(); }, 30s)) state.SkipWithError("the engine did not stop");
            stop_to_fechou_ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop).count();
            growth = status_kib("VmHWM") - rss_before;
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

}  // namespace
